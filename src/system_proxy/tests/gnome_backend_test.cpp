// The manager and its watchdog over the desktop session's proxy settings: the real gsettings on
// a keyfile store, the watchdog a real process of this binary.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "owner_process.hpp"
#include "process_support.hpp"
#include "tamberlow/platform/testing/desktop_settings.hpp"
#include "tamberlow/system_proxy/manager.hpp"

namespace tamberlow::system_proxy {
namespace {

using namespace std::chrono_literals;
using platform::testing::KeyfileDesktopSettings;
using platform::testing::ScopedEnv;
using testing::wait_for;

constexpr auto kLimit = 120s;

class GnomeBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::become_subreaper();
    desktop_.set("org.gnome.system.proxy.https", "host", "'secure.corp.test'");
    desktop_.set("org.gnome.system.proxy.https", "port", "3129");
    desktop_.set("org.gnome.system.proxy", "ignore-hosts", "['*.local']");
  }
  std::unique_ptr<SystemProxyManager> new_manager(bool watchdog) {
    return std::make_unique<SystemProxyManager>(ManagerParts{
        .state_path = state_,
        .proxy = testing::fake_platform(),
        .pool = &pool_,
        .clock = std::make_shared<common::SystemClock>(),
        .watchdog = {.enabled = watchdog},
    });
  }

  KeyfileDesktopSettings desktop_;
  testing::TempFolder folder_;
  std::filesystem::path state_ = folder_.path() / "system-proxy-state.json";
  common::BlockingPool pool_{1};
};

TEST_F(GnomeBackendTest, TheWatchdogPutsTheSettingsBackAfterSIGKILL) {
  const std::string original = desktop_.dump();
  auto owner = testing::start_self({testing::kOwnerMode, state_.string()}, true);
  ASSERT_GT(owner.pid, 0);
  const auto line = testing::read_line(owner.stdout_fd, kLimit);
  ::close(owner.stdout_fd);
  ASSERT_TRUE(line && line->starts_with("enabled ")) << line.value_or("(no line)");
  EXPECT_EQ(desktop_.get("org.gnome.system.proxy", "mode"), "'manual'\n");

  ::kill(owner.pid, SIGKILL);
  ASSERT_TRUE(testing::wait_exit(owner.pid, kLimit).has_value());
  auto state = read_state_file(state_);
  ASSERT_TRUE(state && *state && (*state)->watchdog_pid);
  auto status = testing::wait_exit(static_cast<pid_t>(*(*state)->watchdog_pid), kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(desktop_.dump(), original);
  EXPECT_EQ((**read_state_file(state_)).status, OwnershipStatus::Restored);

  auto recovered = wait_for(new_manager(false)->recover_on_startup());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
  EXPECT_FALSE(recovered->has_value());
  EXPECT_FALSE(std::filesystem::exists(state_));
}

TEST_F(GnomeBackendTest, TheStatusSaysWhetherTheSessionHasProxySettings) {
  auto manager = new_manager(false);
  auto status = to_json(wait_for(manager->status()));
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["activeService"], "org.gnome.system.proxy");
  EXPECT_EQ(status["current"]["https"]["host"], "secure.corp.test");
  EXPECT_EQ(status["current"]["platformData"], (nlohmann::ordered_json{{"tool", "gsettings"}}));
  EXPECT_EQ(status["error"], nullptr);
  EXPECT_EQ(status["details"], nullptr);

  // Without the schema gsettings says "No schemas installed".
  ScopedEnv env;
  env.set("XDG_DATA_DIRS", (folder_.path() / "no-schemas").string());
  env.unset("GSETTINGS_SCHEMA_DIR");
  std::filesystem::create_directories(folder_.path() / "no-schemas");
  status = to_json(wait_for(manager->status()));
  EXPECT_EQ(status["supported"], false);
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["activeService"], nullptr);
  EXPECT_EQ(status["current"], nullptr);
  EXPECT_EQ(status["error"], "unsupported operation: no desktop proxy settings in this session");
  auto enabled = wait_for(manager->enable({"127.0.0.1", 9090}));
  ASSERT_FALSE(enabled.has_value());
  ASSERT_TRUE(enabled.error().platform_error().has_value());
  EXPECT_EQ(enabled.error().platform_error()->kind(), platform::PlatformErrorKind::Unsupported);
  EXPECT_FALSE(std::filesystem::exists(state_));
}

}  // namespace
}  // namespace tamberlow::system_proxy
