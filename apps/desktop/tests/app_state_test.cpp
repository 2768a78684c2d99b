#include "tamberlow/desktop/app_state.hpp"

#include <stdexcept>

#include "state_fixture.hpp"

namespace tamberlow::desktop {
namespace {

namespace fs = std::filesystem;
using testing::StateTest;

TEST_F(StateTest, StoppedStatusShowsTheGivenSettingsAddress) {
  auto& state = make_state();
  struct Case {
    const char* host;
    const char* address;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:9090"},
      {"::1", "[::1]:9090"},
      // Not a loopback listener: the settings make no engine configuration.
      {"0.0.0.0", "invalid configuration"},
  };
  for (const auto& c : cases) {
    auto settings = shared_types::AppSettings::defaults();
    settings.proxy.listen_host = c.host;
    const auto status = wait(state.proxy_status(settings));
    EXPECT_EQ(status.state, proxy_core::ProxyState::Stopped) << c.host;
    EXPECT_EQ(status.listen_address, c.address) << c.host;
    EXPECT_EQ(status.note, proxy_core::kNoteReady);
  }
}

TEST_F(StateTest, AReplacedAuthorityLeavesEarlierCopiesWorking) {
  auto& state = make_state();
  auto before = state.certificate_authority();
  ASSERT_TRUE(before.has_value());
  auto next = tls_interceptor::CertificateAuthority::regenerate(state.paths.certificates);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_TRUE(state.replace_certificate_authority(*next).has_value());

  auto after = state.certificate_authority();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->fingerprint_sha256(), next->fingerprint_sha256());
  EXPECT_NE(before->fingerprint_sha256(), after->fingerprint_sha256());
  // The copy taken before still issues leaves under the old CA.
  EXPECT_TRUE(before->issue_certificate("example.test").has_value());
}

TEST_F(StateTest, AHolderLeavingByAnExceptionPoisonsTheAuthorityForGood) {
  auto& state = make_state();
  EXPECT_THROW((void)state.ca->with([](tls_interceptor::CertificateAuthority&) {
    throw std::runtime_error("failed while holding the lock");
  }),
               std::runtime_error);
  for (int i = 0; i < 2; ++i) {
    auto copy = state.certificate_authority();
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error(), "certificate authority lock is poisoned");
  }
  auto replacement = tls_interceptor::CertificateAuthority::load_or_create(root_ / "other");
  ASSERT_TRUE(replacement.has_value());
  auto replaced = state.replace_certificate_authority(*replacement);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error(), "certificate authority lock is poisoned");
  EXPECT_FALSE(state.certificate_authority().has_value());
}

TEST_F(StateTest, AppInfoShowsPathsThatAreNotUtf8WithReplacementCharacters) {
  const fs::path root = root_ / std::string("data-\xff-root");
  auto& state = make_state(shared_types::AppSettings::defaults(), root);
  const std::string shown = root_.string() + "/data-\xef\xbf\xbd-root";
  EXPECT_EQ(state.app_info.data_directory, shown);
  EXPECT_EQ(state.app_info.database_path, shown + "/database/tamberlow.db");
  EXPECT_EQ(state.app_info.log_directory, shown + "/logs");
  EXPECT_EQ(common::json::to_text(state.app_info),
            "{\"name\":\"Tamberlow\",\"version\":\"0.6.0\",\"company\":\"Oxbrindle IT Solutions\","
            "\"tagline\":\"Network debugging, MCP & AI\",\"platform\":\"linux\","
            "\"architecture\":\"x86_64\",\"dataDirectory\":\"" +
                shown + "\",\"databasePath\":\"" + shown +
                "/database/tamberlow.db\",\"logDirectory\":\"" + shown + "/logs\"}");
}

TEST_F(StateTest, TheConsoleStartsEmptyAndKeepsAtMostFiveHundredEntries) {
  auto& state = make_state();
  EXPECT_TRUE(state.script_console->recent(1000).empty());
  for (int i = 0; i < 501; ++i) {
    scripting::ScriptLogEntry entry;
    entry.message = std::to_string(i);
    state.script_console->push(entry);
  }
  const auto kept = state.script_console->recent(1000);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front().message, "1");
}

TEST_F(StateTest, TheNetworkHandleStartsFromTheSettingsAndCleanupsUseTheCurrentLimits) {
  auto settings = shared_types::AppSettings::defaults();
  settings.network.enabled = true;
  settings.network.latency_ms = 250;
  settings.capture.retention_days = 3;
  auto& state = make_state(settings);
  EXPECT_EQ(state.network->load(), settings.network);
  EXPECT_FALSE(state.cleanup->last_result().has_value());
  // The closure lives until wait returns, at the end of the full expression.
  wait([&]() -> boost::asio::awaitable<bool> {
    auto current = co_await state.settings.write();
    current->capture.retention_days = 11;
    co_return true;
  }());
  auto result = wait(state.run_retention_cleanup());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->retention_days, 11u);
  EXPECT_EQ(state.cleanup->last_result(), *result);
}

}  // namespace
}  // namespace tamberlow::desktop
