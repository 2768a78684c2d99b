#pragma once

// The fixture every engine suite starts from: a fresh data root with its store, an event loop run
// by a few threads, and an engine started on port 0 with a fresh exchange receiver.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "test_support/engine.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/fixture.hpp"

namespace tamberlow::test_support {

class EngineSuite : public ::testing::Test {
 protected:
  explicit EngineSuite(std::string_view label, int threads = 4) : data_(label), loop_(threads) {}

  void SetUp() override {
    auto storage = data_.open_storage();
    ASSERT_TRUE(storage) << storage.error().to_string();
    storage_ = *storage;
  }

  // Suites that add their own tear-down call this first: the engine stops before anything it
  // may still use goes.
  void TearDown() override {
    stop_engine();
    loop_.stop();
  }

  // Starts the engine with `args` as the suite prepared them, completed with the suite's
  // settings, its store, a fresh exchange broadcast and port 0.
  void launch(proxy_core::EngineStartArgs args = {}) {
    events_ = std::make_shared<proxy_core::ExchangeBroadcast>();
    receiver_ = events_->subscribe();
    args.settings = settings_;
    args.listen_port = 0;
    args.storage = *storage_;
    args.exchange_events = events_;
    auto port = start_into(engine_, loop_.executor(), std::move(args));
    ASSERT_TRUE(port) << port.error().to_string();
    port_ = *port;
  }

  void stop_engine() { test_support::stop_engine(engine_, loop_.executor()); }

  const std::filesystem::path& root() const { return data_.path(); }
  boost::asio::io_context::executor_type executor() { return loop_.executor(); }
  std::string proxy() const { return proxy_url(port_); }

  // The next `count` distinct exchanges announced, each once it left the pending state.
  std::vector<traffic_model::TrafficExchange> finished_exchanges(std::size_t count) {
    return test_support::finished_exchanges(*receiver_, *storage_, count, std::chrono::seconds(60));
  }

  std::string stored_body(const std::optional<traffic_model::BodyReference>& reference) {
    return test_support::stored_body(*storage_, reference);
  }

  // Exchanges recorded in the running engine's session; none before it starts.
  std::uint64_t session_exchange_count() {
    return engine_ ? test_support::session_exchange_count(*storage_, engine_->session_id()) : 0;
  }

  DataRoot data_;
  LoopThreads loop_;
  std::optional<traffic_storage::Storage> storage_;
  shared_types::AppSettings settings_ = shared_types::AppSettings::defaults();
  std::shared_ptr<proxy_core::ExchangeBroadcast> events_;
  std::shared_ptr<proxy_core::ExchangeBroadcast::Channel> receiver_;
  std::optional<proxy_core::ProxyEngine> engine_;
  std::uint16_t port_ = 0;
};

}  // namespace tamberlow::test_support
