// The start-up payload, the runtime health and the proxy status over a real AppState.

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "live_command_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/certificates.hpp"
#include "tamberlow/commands/status.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Nothing trusted, every check answered at once.
class UntrustedCa final : public platform::CertificateTrust {
 public:
  std::expected<void, platform::PlatformError> install(
      const platform::CaTrustTarget&) const override {
    return {};
  }
  std::expected<platform::TrustStatus, platform::PlatformError> status(
      const platform::CaTrustTarget& target) const override {
    return platform::TrustStatus{.installed = false,
                                 .fingerprint_sha256 = target.fingerprint_sha256,
                                 .checked_at = common::SystemClock().now(),
                                 .detail = std::string(platform::kNotTrustedDetail)};
  }
  std::expected<void, platform::PlatformError> remove(
      const platform::CaTrustTarget&) const override {
    return {};
  }
};

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class StatusCommandsTest : public LiveCommandTest {
 protected:
  void SetUp() override {
    LiveCommandTest::SetUp();
    clock_ = clock;
    make_commands(commands::register_all_commands);
    state_->certificate_trust = std::make_shared<UntrustedCa>();
  }
  nlohmann::ordered_json call_ok(const std::string& name) {
    return ipc::expect_success(invoker().call(name));
  }
  std::string database() const { return state_->paths.database_file().string(); }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
};

TEST_F(StatusCommandsTest, TheBootstrapPayloadOfAnEmptyStore) {
  const auto payload = call_ok("get_bootstrap");
  EXPECT_EQ(keys(payload),
            (std::vector<std::string>{"app", "settings", "proxy", "storage", "sessions",
                                      "certificateAuthority", "systemProxy"}));
  EXPECT_EQ(payload["app"]["name"], state_->app_info.name);
  EXPECT_EQ(payload["app"]["dataDirectory"], state_->app_info.data_directory);
  EXPECT_NE(payload["settings"]["proxy"]["listenPort"], 0);
  EXPECT_EQ(payload["proxy"]["state"], "stopped");
  EXPECT_EQ(payload["storage"]["exchanges"], 0);
  EXPECT_EQ(payload["storage"]["sessions"], 0);
  EXPECT_EQ(payload["sessions"], nlohmann::ordered_json::array());
  // An untrusted CA is still a payload.
  EXPECT_EQ(payload["certificateAuthority"]["info"]["trustState"], "not_installed");
  EXPECT_EQ(payload["certificateAuthority"]["info"]["fingerprintSha256"],
            state_->certificate_authority()->fingerprint_sha256());
  EXPECT_EQ(keys(payload["systemProxy"]),
            (std::vector<std::string>{"supported", "platform", "activeService", "current",
                                      "ownership", "externalChange", "activeServiceChanged",
                                      "lastRecovery", "error", "details"}));
}

TEST_F(StatusCommandsTest, TheBootstrapHoldsTheHundredNewestSessions) {
  for (int i = 1; i <= 101; ++i) {
    ASSERT_TRUE(state_->storage.create_session(fmt::format("session {}", i)).has_value());
    clock->advance(1s);
  }
  const auto payload = call_ok("get_bootstrap");
  ASSERT_EQ(payload["sessions"].size(), 100u);
  EXPECT_EQ(payload["sessions"][0]["name"], "session 101");
  EXPECT_EQ(payload["sessions"][99]["name"], "session 2");
  EXPECT_EQ(payload["storage"]["sessions"], 101);
}

// The store's statistics fail (their table is gone behind the store's back): no payload.
TEST_F(StatusCommandsTest, AFailedStatisticsReadFailsTheWholeBootstrap) {
  const std::string line =
      fmt::format("sqlite3 '{}' 'ALTER TABLE traffic_exchanges RENAME TO moved_away;'", database());
  ASSERT_EQ(std::system(line.c_str()), 0);
  const auto answer = invoker().call("get_bootstrap");
  ASSERT_FALSE(answer.success);
  const auto body = nlohmann::json::parse(answer.json);
  EXPECT_EQ(body["code"], "storage") << answer.json;
  EXPECT_NE(body["message"].get<std::string>().find("traffic_exchanges"), std::string::npos)
      << answer.json;
}

TEST_F(StatusCommandsTest, TheProxyStatusBeforeAndAfterAStart) {
  const auto port = call_ok("get_bootstrap")["settings"]["proxy"]["listenPort"];
  const auto stopped = call_ok("get_proxy_status");
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["listenAddress"], fmt::format("127.0.0.1:{}", port.get<int>()));
  EXPECT_EQ(call_ok("get_runtime_health")["proxyState"], "stopped");
  EXPECT_EQ(call_ok("get_bootstrap")["proxy"], stopped);
  ipc::expect_success(invoker().call("start_capture"));
  EXPECT_EQ(call_ok("get_proxy_status")["state"], "running");
  EXPECT_EQ(call_ok("get_runtime_health")["proxyState"], "running");
  EXPECT_EQ(call_ok("get_bootstrap")["proxy"]["state"], "running");
}

TEST_F(StatusCommandsTest, UptimeIsWholeSecondsAndNeverNegative) {
  EXPECT_EQ(call_ok("get_runtime_health"),
            nlohmann::ordered_json::parse(
                R"({"proxyState":"stopped","implemented":true,"uptimeSeconds":0})"));
  clock->advance(2999ms);
  EXPECT_EQ(call_ok("get_runtime_health")["uptimeSeconds"], 2);
  clock->set(state_->started_at - 5s);
  EXPECT_EQ(call_ok("get_runtime_health")["uptimeSeconds"], 0);
}

}  // namespace
}  // namespace tamberlow::desktop::testing
