#pragma once

// An AppState over a private data root, with managers whose outcomes a test scripts.

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamberlow/desktop/app_state.hpp"

namespace tamberlow::desktop::testing {

// Scripted outcomes only: it never reaches a platform layer, a pool or the state file.
inline common::BlockingPool& unused_pool() {
  static common::BlockingPool pool(1);
  return pool;
}

class ScriptedSystemProxy final : public system_proxy::SystemProxyManager {
 public:
  explicit ScriptedSystemProxy(std::filesystem::path state_file)
      : SystemProxyManager(system_proxy::ManagerParts{.state_path = std::move(state_file),
                                                      .proxy = nullptr,
                                                      .pool = &unused_pool(),
                                                      .clock = nullptr,
                                                      .watchdog = {.enabled = false}}) {}

  boost::asio::awaitable<
      std::expected<std::optional<std::string>, system_proxy::SystemProxyManagerError>>
  recover_on_startup() override {
    co_return recovery;
  }
  boost::asio::awaitable<system_proxy::SystemProxyStatus> status() override {
    co_return status_value;
  }
  boost::asio::awaitable<
      std::expected<system_proxy::RestoreOutcome, system_proxy::SystemProxyManagerError>>
  restore() override {
    ++restores;
    co_return restore_value;
  }

  std::expected<std::optional<std::string>, system_proxy::SystemProxyManagerError> recovery =
      std::nullopt;
  system_proxy::SystemProxyStatus status_value;
  std::expected<system_proxy::RestoreOutcome, system_proxy::SystemProxyManagerError> restore_value =
      system_proxy::RestoreOutcome::NothingToRestore;
  std::atomic<int> restores{0};
};

class ScriptedDevices final : public capture_devices::DeviceManager {
 public:
  explicit ScriptedDevices(std::filesystem::path state_file)
      : DeviceManager(std::move(state_file), {},
                      std::make_shared<capture_devices::DeviceToolRunner>()) {}

  std::vector<std::string> restore_ios_simulators() override {
    ++ios_restores;
    return ios_warnings;
  }
  std::vector<std::string> restore_android_emulators() override {
    ++android_restores;
    return android_warnings;
  }

  std::vector<std::string> ios_warnings;
  std::vector<std::string> android_warnings;
  std::atomic<int> ios_restores{0};
  std::atomic<int> android_restores{0};
};

class RecordingBridge final : public android_bridge::AndroidBridge {
 public:
  boost::asio::awaitable<void> stop() override {
    ++stops;
    co_return;
  }
  std::atomic<int> stops{0};
};

// A private data root under the temporary folder, removed at the end.
inline std::filesystem::path fresh_root(std::string_view name) {
  auto root = std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::remove_all(root);
  return root;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fresh_root("tamberlow-state"); }
  void TearDown() override {
    state_.reset();
    pool_.join();
    std::filesystem::remove_all(root_);
  }

  AppState& make_state(shared_types::AppSettings settings = shared_types::AppSettings::defaults(),
                       std::filesystem::path root = {}) {
    if (root.empty()) root = root_;
    const auto paths = traffic_storage::DataPaths::make(root);
    traffic_storage::StorageOptions store_options;
    store_options.clock = clock_;
    auto storage = traffic_storage::Storage::open(paths, store_options);
    EXPECT_TRUE(storage) << storage.error().to_string();
    auto ca = tls_interceptor::CertificateAuthority::load_or_create(paths.certificates);
    EXPECT_TRUE(ca) << ca.error().message();
    system_proxy_ = std::make_shared<ScriptedSystemProxy>(paths.root / "system-proxy-state.json");
    devices_ = std::make_shared<ScriptedDevices>(paths.root / "capture-devices-state.json");
    state_ = std::make_shared<AppState>(
        StartupResults{
            .storage = std::move(*storage),
            .settings = std::move(settings),
            .paths = paths,
            .log_directory = paths.logs,
            .log_guard = {},
            .ca = std::move(*ca),
            .rules = {},
            .scripts = {},
            .script_shared_state = nlohmann::json::object(),
            .script_pool = script_pool(),
            .breakpoints = breakpoints::BreakpointBroker::with_default_timeout({}, clock_),
            .interceptor = interceptor::InterceptorBroker::with_default_timeout(false, {}, clock_),
            .composer = nullptr,
            .ai_settings = {},
            .system_proxy = system_proxy_,
            .devices = devices_,
        },
        StateServices{std::make_shared<common::BlockingPool>(2), clock_,
                      outbox_ ? std::shared_ptr<common::EventSink>(outbox_) : events_, outbox_});
    bridge_ = std::make_shared<RecordingBridge>();
    state_->android_bridge = bridge_;
    return *state_;
  }

  // A small pool of the state's own, as the application's: the state's stop ends it, so no
  // script task resumes on a loop the test has already taken down.
  static std::shared_ptr<scripting::ScriptPool> script_pool() {
    return std::make_shared<scripting::ScriptPool>(scripting::ScriptPool::Options{.threads = 2});
  }

  // Lets the state's blocking work and the composer's requests finish and hand their results
  // over while the executors they resume on still run: a command's task can outlive the answer
  // it sent (a cleanup, a late delete), and the invoker's executor goes before the state.
  void finish_state_work() {
    if (state_) state_->stop_workers();
  }

  // Runs `task` on the test's thread pool and waits for it.
  template <class T>
  T wait(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(pool_, std::move(task), boost::asio::use_future).get();
  }

  std::filesystem::path root_;
  boost::asio::thread_pool pool_{4};
  // The store's, the brokers' and the state's clock; a test may replace it before make_state.
  std::shared_ptr<common::Clock> clock_ = std::make_shared<common::SystemClock>();
  std::shared_ptr<common::RecordingEventSink> events_ =
      std::make_shared<common::RecordingEventSink>();
  // Set before make_state: the outbox every event then goes to.
  std::shared_ptr<ipc::EventOutbox> outbox_;
  std::shared_ptr<ScriptedSystemProxy> system_proxy_;
  std::shared_ptr<ScriptedDevices> devices_;
  std::shared_ptr<RecordingBridge> bridge_;
  std::shared_ptr<AppState> state_;
};

}  // namespace tamberlow::desktop::testing
