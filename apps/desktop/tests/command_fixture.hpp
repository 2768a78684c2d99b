#pragma once

// The application's commands over a real AppState: a private store, the test invoker as the
// transport, and a small builder for exchanges saved through the store's own save path.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::desktop::testing {

// 2026-12-17T11:00:00Z: fixtures start their exchanges at whole seconds after it.
inline constexpr common::Timestamp kFixtureStart{std::chrono::seconds{1'797'505'200}};

// What a fixture exchange varies; everything else is a plain completed GET.
struct ExchangeSpec {
  std::string scheme = "https";
  std::string host = "api.test";
  std::string path = "/";
  std::string query;
  std::string method = "GET";
  std::optional<std::uint16_t> status = 200;  // none: no response
  std::optional<std::string> content_type;    // of the response
  std::optional<std::string> user_agent;
  traffic_model::ExchangeState state = traffic_model::ExchangeState::Completed;
  bool websocket = false;
  int second = 0;  // start, in seconds after kFixtureStart
};

inline traffic_model::TrafficExchange build_exchange(const common::Uuid& session,
                                                     std::uint64_t sequence,
                                                     const ExchangeSpec& spec) {
  traffic_model::RequestRecord request;
  request.method = spec.method;
  request.scheme = spec.scheme;
  request.host = spec.host;
  request.port = spec.scheme == "https" ? 443 : 80;
  request.path = spec.path;
  request.query_string = spec.query;
  request.http_version = "HTTP/1.1";
  if (spec.user_agent) request.headers.push_back({"User-Agent", *spec.user_agent});
  auto exchange = traffic_model::TrafficExchange::create(
      session, sequence, std::move(request), kFixtureStart + std::chrono::seconds(spec.second));
  exchange.state = spec.state;
  if (spec.status) {
    traffic_model::ResponseRecord response;
    response.status = *spec.status;
    response.http_version = "HTTP/1.1";
    response.content_type = spec.content_type;
    if (spec.content_type) response.headers.push_back({"Content-Type", *spec.content_type});
    exchange.response = std::move(response);
  }
  if (spec.websocket) {
    exchange.protocol = traffic_model::ExchangeProtocol::WebSocket;
    exchange.websocket = traffic_model::WebSocketUpgrade{.requested = true, .accepted = true};
  }
  return exchange;
}

// `unit` written `times` times.
inline std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

struct ToolOutput {
  int status;  // as pclose gives it
  std::string out;
};

// Runs a shell command line and collects its standard output.
inline ToolOutput run_tool(const std::string& line) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (pipe) {
    const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get());
    if (n == 0) break;
    out.append(buffer.data(), n);
  }
  const int status = pipe ? ::pclose(pipe.release()) : -1;
  return {status, std::move(out)};
}

class CommandTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    make_state();
    invoker_ = std::make_unique<ipc::TestInvoker>();
    invoker_->state().manage(state_);
    ipc::CommandRegistry registry;
    commands::register_all_commands(registry);
    invoker_->install(std::move(registry));
  }
  // The invoker holds the state too: it goes first, so the store closes before its root goes.
  void TearDown() override {
    finish_state_work();
    invoker_.reset();
    std::filesystem::remove(root_.string() + ".sql");
    StateTest::TearDown();
  }

  ipc::Answer call(std::string name, std::string json_text = "{}") {
    return invoker_->call(std::move(name), std::move(json_text));
  }
  traffic_storage::Storage& storage() { return state_->storage; }
  std::string database() const { return state_->paths.database_file().string(); }

  // Runs SQL with the sqlite3 tool, behind the store's back; what it prints, without the last
  // line end.
  std::string sqlite(const std::string& sql) {
    const std::filesystem::path script = root_.string() + ".sql";
    std::ofstream(script) << sql;
    const std::string line = "sqlite3 -bail '" + database() + "' < '" + script.string() + "'";
    auto [status, out] = run_tool(line);
    EXPECT_EQ(status, 0) << line;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  common::Uuid new_session(std::string_view name = "fixture") {
    auto session = storage().create_session(name);
    EXPECT_TRUE(session) << session.error().to_string();
    return session ? session->id : common::Uuid{};
  }
  traffic_model::TrafficExchange save(const common::Uuid& session, const ExchangeSpec& spec) {
    auto exchange = build_exchange(session, ++sequence_, spec);
    auto saved = storage().save_exchange(exchange);
    EXPECT_TRUE(saved) << saved.error().to_string();
    return exchange;
  }

  std::unique_ptr<ipc::TestInvoker> invoker_;
  std::uint64_t sequence_ = 0;
};

}  // namespace tamberlow::desktop::testing
