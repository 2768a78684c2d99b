#include "tamberlow/commands/settings.hpp"

#include <signal.h>

#include <functional>
#include <thread>

#include "live_command_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"
#include "test_support/command.hpp"

namespace tamberlow::commands {
namespace {

using namespace std::chrono_literals;
using desktop::AppState;
using shared_types::AppSettings;
using json = nlohmann::ordered_json;

TEST(RequiresRestart, ComparesTheFieldsARunningEngineHasConsumed) {
  AppSettings base = AppSettings::defaults();
  base.proxy.bypass_hosts = {"a.test", "b.test"};
  base.tls.excluded_hosts = {"c.test"};
  base.capture.excluded_hosts = {"d.test"};
  struct Case {
    const char* field;
    std::function<void(AppSettings&)> change;
    bool restart;
  };
  const Case cases[] = {
      {"listenHost with a leading blank", [](auto& s) { s.proxy.listen_host = " 127.0.0.1"; },
       true},
      {"listenPort", [](auto& s) { s.proxy.listen_port = 9091; }, true},
      {"maxConnections", [](auto& s) { s.proxy.max_connections = 501; }, true},
      {"idleTimeoutSecs", [](auto& s) { s.proxy.idle_timeout_secs = 61; }, true},
      {"requestTimeoutSecs", [](auto& s) { s.proxy.request_timeout_secs = 121; }, true},
      {"upstreamConnectTimeoutSecs", [](auto& s) { s.proxy.upstream_connect_timeout_secs = 16; },
       true},
      {"bypassHosts swapped",
       [](auto& s) {
         s.proxy.bypass_hosts = {"b.test", "a.test"};
       },
       true},
      {"bypassHosts longer", [](auto& s) { s.proxy.bypass_hosts.push_back("e.test"); }, true},
      {"interceptHttps", [](auto& s) { s.tls.intercept_https = true; }, true},
      {"tls excludedHosts", [](auto& s) { s.tls.excluded_hosts.clear(); }, true},
      {"bodyLimitBytes", [](auto& s) { s.capture.body_limit_bytes = 1; }, true},
      {"metadataOnly", [](auto& s) { s.capture.metadata_only = true; }, true},
      {"capture excludedHosts", [](auto& s) { s.capture.excluded_hosts = {"D.test"}; }, true},
      {"version", [](auto& s) { s.version = 2; }, false},
      {"onboardingCompleted", [](auto& s) { s.onboarding_completed = true; }, false},
      {"general", [](auto& s) { s.general.theme = shared_types::Theme::Light; }, false},
      {"retentionDays", [](auto& s) { s.capture.retention_days = 30; }, false},
      {"storageLimitBytes", [](auto& s) { s.capture.storage_limit_bytes = 1; }, false},
      {"eventQueueCapacity", [](auto& s) { s.capture.event_queue_capacity = 5; }, false},
      {"integrations", [](auto& s) { s.integrations.auto_start_capture = false; }, false},
      {"network", [](auto& s) { s.network.latency_ms = 300; }, false},
  };
  EXPECT_FALSE(requires_restart(base, base));
  for (const auto& c : cases) {
    AppSettings changed = base;
    c.change(changed);
    EXPECT_EQ(requires_restart(base, changed), c.restart) << c.field;
    EXPECT_EQ(requires_restart(changed, base), c.restart) << c.field;
  }
}

class SettingsCommandsTest : public desktop::testing::LiveCommandTest {
 protected:
  AppState& make(AppSettings settings = with_free_port()) {
    return make_commands([](ipc::CommandRegistry& registry) { register_all_commands(registry); },
                         std::move(settings));
  }

  ipc::Answer save(const AppSettings& settings) {
    return invoker().call("save_settings",
                          R"({"settings":)" + shared_types::serialize_app_settings(settings) + "}");
  }

  AppSettings in_memory() {
    return wait([](AppState& state) -> boost::asio::awaitable<AppSettings> {
      auto current = co_await state.settings.read();
      co_return *current;
    }(*state_));
  }

  // The stored row as the sqlite3 tool reads it.
  std::string stored_row() {
    auto out = test_support::run_command({"sqlite3", state_->paths.database_file().string(),
                                          "SELECT value FROM settings WHERE key = 'app_settings'"},
                                         30s);
    EXPECT_EQ(out.exit_code, 0);
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  std::size_t cleanup_events() {
    return invoker().transport().payloads("traffic://cleanup").size();
  }
};

TEST_F(SettingsCommandsTest, WhileCaptureRunsOnlyChangesTheEngineHasNotConsumedAreAccepted) {
  auto initial = with_free_port();
  initial.proxy.bypass_hosts = {"a.test", "b.test"};
  auto& state = make(initial);
  ASSERT_TRUE(save(initial).success);
  ipc::expect_success(invoker().call("start_capture"));

  AppSettings throttled = initial;
  throttled.network = {
      .enabled = true, .bandwidth_kbps = 64, .latency_ms = 250, .packet_loss_percent = 1.5F};
  ASSERT_TRUE(save(throttled).success);
  const auto engine_throttle =
      wait([](AppState& s) -> boost::asio::awaitable<std::shared_ptr<proxy_core::SharedThrottle>> {
        auto slot = co_await s.proxy_engine.lock();
        co_return (*slot)->shared()->throttle;
      }(state));
  EXPECT_EQ(engine_throttle->load(), throttled.network);

  AppSettings kept = throttled;
  kept.capture.retention_days = 3;
  ASSERT_TRUE(save(kept).success);
  ASSERT_TRUE(invoker().transport().wait_for("traffic://cleanup", 1));
  EXPECT_EQ(
      json::parse(invoker().transport().payloads("traffic://cleanup").back())["retentionDays"], 3);

  for (const auto& change : std::vector<std::function<void(AppSettings&)>>{
           [](auto& s) { s.capture.event_queue_capacity = 500; },
           [](auto& s) { s.general.language = "de"; },
           [](auto& s) { s.integrations.auto_enable_system_proxy = false; }}) {
    change(kept);
    const auto answer = save(kept);
    ASSERT_TRUE(answer.success) << answer.json;
    EXPECT_EQ(answer.json, shared_types::serialize_app_settings(kept));
  }
  EXPECT_EQ(in_memory(), kept);

  const std::string row = stored_row();
  for (const auto& change : std::vector<std::function<void(AppSettings&)>>{
           [](auto& s) {
             s.proxy.bypass_hosts = {"b.test", "a.test"};
           },
           [](auto& s) { s.proxy.listen_host = " 127.0.0.1"; }}) {
    AppSettings refused = kept;
    change(refused);
    ipc::expect_command_error(save(refused), "configuration", kRestartRefusal);
    EXPECT_EQ(stored_row(), row);
    EXPECT_EQ(in_memory(), kept);
  }
  ipc::expect_command_error(invoker().call("reset_settings"), "configuration", kResetRefusal);
  EXPECT_EQ(in_memory(), kept);
}

TEST_F(SettingsCommandsTest, ResetIsRefusedWhileCaptureRunsEvenWhenNothingWouldChange) {
  auto defaults = AppSettings::defaults();
  defaults.proxy.listen_port = desktop::testing::free_listen_port();
  make(defaults);
  ipc::expect_success(invoker().call("start_capture"));
  ipc::expect_command_error(invoker().call("reset_settings"), "configuration", kResetRefusal);
}

TEST_F(SettingsCommandsTest, WithCaptureStoppedRecordsAreCheckedStoredAndAnswered) {
  const auto initial = with_free_port();
  make(initial);

  AppSettings low = initial;
  low.proxy.listen_port = 80;
  ipc::expect_command_error(save(low), "configuration",
                            "configuration error: listen port must be 1024 or higher");
  EXPECT_EQ(in_memory(), initial);

  // Missing sections take their defaults.
  const auto partial =
      invoker().call("save_settings", R"({"settings":{"onboardingCompleted":true}})");
  AppSettings expected = AppSettings::defaults();
  expected.onboarding_completed = true;
  ASSERT_TRUE(partial.success) << partial.json;
  EXPECT_EQ(partial.json, shared_types::serialize_app_settings(expected));
  EXPECT_EQ(stored_row(), shared_types::serialize_app_settings(expected));
  EXPECT_EQ(in_memory(), expected);
  // The retention limits were already the defaults: no cleanup.
  ASSERT_TRUE(save(expected).success);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cleanup_events(), 0u);
  EXPECT_FALSE(state_->cleanup->last_result().has_value());

  const auto reset = invoker().call("reset_settings");
  ASSERT_TRUE(reset.success) << reset.json;
  EXPECT_EQ(reset.json, shared_types::serialize_app_settings(AppSettings::defaults()));
  EXPECT_TRUE(invoker().transport().wait_for("traffic://cleanup", 1));
  // And again with the defaults already in place.
  ASSERT_TRUE(invoker().call("reset_settings").success);
  EXPECT_TRUE(invoker().transport().wait_for("traffic://cleanup", 2));
}

TEST_F(SettingsCommandsTest, AStoreWriteThatFailsChangesNothing) {
  const auto initial = with_free_port();
  make(initial);
  ASSERT_TRUE(save(initial).success);
  const std::string row = stored_row();
  // Holds the write lock past the store's busy time-out.
  auto [pid, line] = test_support::spawn_reading_first_line(
      {"python3", "-c",
       "import sqlite3, sys, time\n"
       "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
       "c.execute('BEGIN EXCLUSIVE')\n"
       "print('locked', flush=True)\n"
       "time.sleep(8)\n",
       state_->paths.database_file().string()});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(line, "locked");
  AppSettings next = initial;
  next.general.language = "fr";
  const auto answer = save(next);
  ::kill(pid, SIGTERM);
  test_support::wait_command(pid);
  ASSERT_FALSE(answer.success);
  EXPECT_EQ(json::parse(answer.json)["code"], "storage") << answer.json;
  EXPECT_EQ(in_memory(), initial);
  EXPECT_EQ(stored_row(), row);
}

TEST_F(SettingsCommandsTest, ConcurrentSavesLeaveTheStoredRowEqualToTheRecordInMemory) {
  const auto initial = with_free_port();
  make(initial);
  for (int round = 0; round < 10; ++round) {
    std::vector<std::shared_ptr<ipc::RecordingReply::Log>> replies;
    for (int i = 0; i < 20; ++i) {
      AppSettings next = initial;
      next.general.language = "l" + std::to_string(round * 100 + i);
      replies.push_back(invoker().send(
          "save_settings", ipc::Payload::json(R"({"settings":)" +
                                              shared_types::serialize_app_settings(next) + "}")));
    }
    for (const auto& reply : replies) ASSERT_TRUE(reply->wait(60s).has_value());
    ASSERT_EQ(stored_row(), shared_types::serialize_app_settings(in_memory())) << round;
  }
}

TEST_F(SettingsCommandsTest, AListenerChangeRacingAStartNeverLeavesTheOldPortUnderTheNewRecord) {
  const auto initial = with_free_port();
  make(initial);
  ASSERT_TRUE(save(initial).success);
  for (int round = 0; round < 10; ++round) {
    AppSettings moved = initial;
    moved.proxy.listen_port = desktop::testing::free_listen_port();
    auto saved = invoker().send(
        "save_settings",
        ipc::Payload::json(R"({"settings":)" + shared_types::serialize_app_settings(moved) + "}"));
    auto started = invoker().send("start_capture", ipc::Payload::json("{}"));
    const auto save_answer = saved->wait(60s);
    const auto start_answer = started->wait(60s);
    ASSERT_TRUE(save_answer && start_answer);
    ASSERT_TRUE(start_answer->success) << start_answer->json;
    const auto listening = json::parse(start_answer->json)["proxy"]["listenAddress"];
    const auto current = in_memory();
    EXPECT_EQ(listening, "127.0.0.1:" + std::to_string(current.proxy.listen_port)) << round;
    EXPECT_EQ(stored_row(), shared_types::serialize_app_settings(current)) << round;
    if (!save_answer->success) {
      EXPECT_EQ(current, initial) << round;
    }
    ASSERT_TRUE(invoker().call("stop_capture").success);
    ASSERT_TRUE(save(initial).success);
  }
}

}  // namespace
}  // namespace tamberlow::commands
