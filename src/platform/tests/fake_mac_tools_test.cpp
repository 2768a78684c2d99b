// MacSystemProxy through the real runner against the fake networksetup and route on disk.

#include <gtest/gtest.h>

#include "tamberlow/common/version.hpp"
#include "tamberlow/platform/mac_system_proxy.hpp"
#include "tamberlow/platform/testing/fake_mac_tools.hpp"

namespace tamberlow::platform {
namespace {

using testing::FakeMacTools;

class FakeToolsTest : public ::testing::Test {
 protected:
  FakeMacTools fake_;
  MacSystemProxy proxy_{std::make_shared<SystemCommandRunner>(), FakeMacTools::tools()};
};

TEST_F(FakeToolsTest, EnableThenRestoreLeavesTheSettingsByteIdentical) {
  const std::string before = fake_.settings_text();
  auto original = proxy_.current_config();
  ASSERT_TRUE(original.has_value()) << original.error().to_string();
  EXPECT_EQ(original->network_service, "Wi-Fi");
  EXPECT_EQ(original->http, (ProxyServerSetting{false, "proxy.corp.test", 3128}));
  fake_.clear_log();

  auto enabled = proxy_.enable({"127.0.0.1", 9090});
  ASSERT_TRUE(enabled.has_value()) << enabled.error().to_string();
  const auto log = fake_.log();
  ASSERT_EQ(log.size(), 15u);
  EXPECT_EQ(log[0], (std::vector<std::string>{"route", "-n", "get", "default"}));
  for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i][0], "networksetup");
  const auto wifi = fake_.settings()["services"][1];
  EXPECT_EQ(wifi["web"]["server"], "127.0.0.1");
  EXPECT_EQ(wifi["web"]["enabled"], true);
  EXPECT_EQ(wifi["secure"]["port"], 9090);
  EXPECT_EQ(wifi["bypass"].back(), std::string(common::web_service_host()));
  EXPECT_NE(fake_.settings_text(), before);

  auto restored = proxy_.restore(*original);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(fake_.settings_text(), before);
}

TEST_F(FakeToolsTest, WritesThatAreNotKeptAreReportedAndPutBack) {
  const std::string before = fake_.settings_text();
  fake_.set_faults({{"ignoreWrites", true}});
  auto enabled = proxy_.enable({"127.0.0.1", 9090});
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error().message(), "macOS did not retain the requested proxy configuration");
  EXPECT_EQ(fake_.settings_text(), before);
}

TEST_F(FakeToolsTest, ToolFailuresAndMissingRoutes) {
  fake_.set_faults({{"fail", {{"argument", "-setsecurewebproxy"}, {"message", "** Error: busy"}}}});
  auto enabled = proxy_.enable({"127.0.0.1", 9090});
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error().message(),
            FakeMacTools::tools().networksetup +
                " -setsecurewebproxy Wi-Fi 127.0.0.1 9090 off failed: ** Error: busy");
  // The web proxy stays as written; nothing puts it back at this level.
  EXPECT_EQ(fake_.settings()["services"][1]["web"]["enabled"], true);

  auto offline = FakeMacTools::default_settings();
  offline["interface"] = nullptr;
  fake_.set_settings(offline);
  auto current = proxy_.current_config();
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().message(), "no active macOS network service");

  // Debian's own /sbin/route is another program: its usage exit reads as no service too.
  MacSystemProxy missing(
      std::make_shared<SystemCommandRunner>(),
      {.networksetup = FakeMacTools::tools().networksetup, .route = "/nonexistent/route"});
  auto error = missing.active_service();
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message(), "/nonexistent/route could not run: No such file or directory");
}

TEST_F(FakeToolsTest, RestoreOfANeverConfiguredServiceSucceeds) {
  auto bare = FakeMacTools::default_settings();
  bare["services"][1] = FakeMacTools::service("Wi-Fi", "en0");
  fake_.set_settings(bare);
  auto original = proxy_.current_config();
  ASSERT_TRUE(original.has_value());
  ASSERT_TRUE(proxy_.enable({"127.0.0.1", 9090}).has_value());
  auto restored = proxy_.restore(*original);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  const auto wifi = fake_.settings()["services"][1];
  EXPECT_EQ(wifi["web"]["enabled"], false);
  EXPECT_EQ(wifi["secure"]["enabled"], false);
  EXPECT_EQ(wifi["bypass"], nlohmann::json::array());
}

}  // namespace
}  // namespace tamberlow::platform
