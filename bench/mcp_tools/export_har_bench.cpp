// mcp_export_har_bench MIB [EXCHANGES]: stores a session of EXCHANGES exchanges (5,000 unless
// given) whose response bodies hold MIB MiB in all, queues an export_har of the session as an
// MCP process would, approves it through the command router and prints how long the action took,
// how it ended and the process's peak resident memory.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app.hpp"
#include "measure.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = tamberlow::traffic_storage;
namespace model = tamberlow::traffic_model;
using bench::Clock;
using bench::peak_rss_mib;
using bench::seconds_since;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: mcp_export_har_bench MIB [EXCHANGES]\n");
    return 2;
  }
  const std::uint64_t total = std::strtoull(argv[1], nullptr, 10) * 1024 * 1024;
  const std::size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5'000;
  const fs::path root =
      fs::temp_directory_path() / fmt::format("tamberlow-har-action-{}", getpid());
  fs::remove_all(root);
  {
    auto storage = ts::Storage::open(ts::DataPaths::make(root));
    if (!storage) {
      fmt::print(stderr, "cannot open the store: {}\n", storage.error().to_string());
      return 1;
    }
    auto session = storage->create_session("bench");
    if (!session) return 1;
    const std::string body = "{\"data\":\"" + std::string(total / count - 11, 'x') + "\"}";
    const auto seed_start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      model::RequestRecord request;
      request.method = "GET";
      request.scheme = "https";
      request.host = "api.bench.test";
      request.port = 443;
      request.path = fmt::format("/items/{}", i);
      request.http_version = "HTTP/1.1";
      auto exchange =
          model::TrafficExchange::create(session->id, i + 1, std::move(request), storage->now());
      model::ResponseRecord response;
      response.status = 200;
      response.http_version = "HTTP/1.1";
      response.content_type = "application/json";
      response.headers.push_back({"Content-Type", "application/json"});
      exchange.response = std::move(response);
      exchange.state = model::ExchangeState::Completed;
      if (!storage->save_exchange(exchange)) return 1;
      auto stored = ts::store_body(*storage, exchange.id, model::BodyKind::Response,
                                   "application/json", body);
      if (!stored) return 1;
      exchange.response->body = *stored;
      if (!storage->save_exchange(exchange)) return 1;
    }
    fmt::print("stored {} exchanges with {} MiB of bodies in {:.1f} s; peak {} MiB\n", count,
               body.size() * count / (1024 * 1024), seconds_since(seed_start), peak_rss_mib());

    // The row as the MCP process queues it.
    const auto now = storage->now();
    const std::string id = tamberlow::common::Uuid::v7().to_string();
    {
      auto connection = storage->connection();
      if (!connection) return 1;
      const std::string insert = fmt::format(
          "INSERT INTO mcp_approval_requests (id, created_at, expires_at, client_name, tool_name, "
          "arguments_json, status) VALUES ('{}', '{}', '{}', 'bench', 'export_har', "
          "'{{\"sessionId\":\"{}\"}}', 'pending')",
          id, tamberlow::common::format_stored_time(now),
          tamberlow::common::format_stored_time(now + std::chrono::seconds(120)),
          session->id.to_string());
      if (!(*connection)->exec(insert)) return 1;
    }
    bench::App app(bench::make_state(root, *storage));
    const auto start = Clock::now();
    auto [ok, text] = app.try_call("resolve_mcp_approval",
                                   fmt::format(R"({{"approvalId":"{}","approved":true}})", id));
    const double took = seconds_since(start);
    if (ok) {
      fmt::print("exported: an answer of {} MiB in {:.2f} s\n", text.size() / (1024 * 1024), took);
    } else {
      fmt::print("refused in {:.2f} s: {}\n", took, text);
    }
    fmt::print("peak resident memory {} MiB\n", peak_rss_mib());
  }
  fs::remove_all(root);
  return 0;
}
