// GnomeSystemProxy against the real gsettings: over a private keyfile store, over the dconf
// service on a private session bus, over dconf without a bus, and without the schema.

#include <stdlib.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tamberlow/common/version.hpp"
#include "tamberlow/platform/gnome_system_proxy.hpp"
#include "tamberlow/platform/process.hpp"
#include "tamberlow/platform/testing/desktop_settings.hpp"

namespace tamberlow::platform {
namespace {

using testing::KeyfileDesktopSettings;
using testing::ScopedEnv;

const std::string kProxy = "org.gnome.system.proxy";
const std::string kHttp = "org.gnome.system.proxy.http";
const std::string kHttps = "org.gnome.system.proxy.https";
const std::string kSocks = "org.gnome.system.proxy.socks";

GnomeSystemProxy real_proxy() {
  return GnomeSystemProxy(std::make_shared<SystemCommandRunner>());
}

std::string web_bypass_entry() {
  return fmt::format("'{}'", common::web_service_host());
}

struct Setting {
  std::string schema;
  std::string key;
  std::string value;
};

TEST(GnomeDesktopKeyfile, EnableThenRestoreLeavesEveryKeyAsItWas) {
  struct Case {
    const char* name;
    std::vector<Setting> session;
    // Keys that must read so while the application owns the proxy.
    std::vector<Setting> owned;
  };
  const Case cases[] = {
      {"off, with stored servers",
       {{kHttp, "host", "'old.proxy.test'"},
        {kHttp, "port", "3128"},
        {kHttps, "host", "\"it's.proxy.test\""},
        {kHttps, "port", "3129"},
        {kProxy, "ignore-hosts", "['*.local', 'h\u00f4te.test']"}},
       {{kProxy, "mode", "'manual'"},
        {kHttp, "host", "'127.0.0.1'"},
        {kHttps, "port", "9090"},
        {kProxy, "ignore-hosts",
         fmt::format("['*.local', 'h\u00f4te.test', {}]", web_bypass_entry())}}},
      {"manual with a SOCKS proxy",
       {{kProxy, "mode", "'manual'"},
        {kSocks, "host", "'socks.test'"},
        {kSocks, "port", "1080"},
        {kProxy, "ignore-hosts", "@as []"}},
       {{kProxy, "mode", "'manual'"},
        {kSocks, "host", "'socks.test'"},
        {kHttp, "port", "9090"},
        {kProxy, "ignore-hosts", fmt::format("[{}]", web_bypass_entry())}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyfileDesktopSettings settings;
    for (const auto& s : c.session) settings.set(s.schema, s.key, s.value);
    const std::string before = settings.dump();
    const auto proxy = real_proxy();
    auto snapshot = proxy.current_config();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();

    auto enabled = proxy.enable({"127.0.0.1", 9090});
    ASSERT_TRUE(enabled.has_value()) << enabled.error().to_string();
    for (const auto& s : c.owned) EXPECT_EQ(settings.get(s.schema, s.key), s.value + "\n");

    auto restored = proxy.restore(*snapshot);
    ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
    EXPECT_EQ(settings.dump(), before);
  }
}

TEST(GnomeDesktopKeyfile, AuthenticatedAndAutomaticSessionsAreRefusedUnchanged) {
  struct Case {
    const char* name;
    std::vector<Setting> session;
    std::string message;
  };
  const std::string authenticated =
      "this network service uses an authenticated proxy and will not be modified";
  const std::string automatic = "automatic proxy configuration is enabled and will not be replaced";
  const Case cases[] = {
      {"authenticated",
       {{kProxy, "mode", "'manual'"},
        {kHttp, "host", "'p.test'"},
        {kHttp, "use-authentication", "true"},
        {kHttp, "authentication-user", "'someone'"}},
       authenticated},
      {"automatic with a URL",
       {{kProxy, "mode", "'auto'"}, {kProxy, "autoconfig-url", "'http://wpad.test/p.pac'"}},
       automatic},
      {"automatic discovery", {{kProxy, "mode", "'auto'"}}, automatic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyfileDesktopSettings settings;
    for (const auto& s : c.session) settings.set(s.schema, s.key, s.value);
    const std::string before = settings.dump();
    auto enabled = real_proxy().enable({"127.0.0.1", 9090});
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error(), PlatformError::unsupported(c.message));
    EXPECT_EQ(settings.dump(), before);
  }
}

// A private runtime and configuration folder for the dconf backend.
class DconfFolders {
 public:
  DconfFolders() {
    env_.unset("GSETTINGS_BACKEND");
    env_.unset("GSETTINGS_SCHEMA_DIR");
    env_.unset("DISPLAY");
    env_.set("XDG_CONFIG_HOME", (settings_.folder() / "dconf-config").string());
    env_.set("XDG_RUNTIME_DIR", settings_.folder().string());
  }
  const KeyfileDesktopSettings& settings() const { return settings_; }
  ScopedEnv& env() { return env_; }

 private:
  KeyfileDesktopSettings settings_;
  ScopedEnv env_;
};

// Without a session bus dconf takes every write with exit 0, warns and keeps nothing: the
// read-back turns that into a failure.
TEST(GnomeDesktopDconf, WithoutABusEnableFailsAndChangesNothing) {
  DconfFolders folders;
  folders.env().unset("DBUS_SESSION_BUS_ADDRESS");
  const std::string before = folders.settings().dump();
  auto enabled = real_proxy().enable({"127.0.0.1", 9090});
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(), PlatformError::command_failed(
                                 "the desktop did not retain the requested proxy configuration"));
  EXPECT_EQ(folders.settings().dump(), before);
}

constexpr const char* kInsideSession = "TAMBERLOW_TEST_DCONF_SESSION";

// Runs the test below again under dbus-run-session, where the bus starts the dconf service.
TEST(GnomeDesktopDconf, OnASessionBusTheSettingsReachOtherProcesses) {
  if (::getenv(kInsideSession) != nullptr) GTEST_SKIP() << "the inner run";
  DconfFolders folders;
  folders.env().set(kInsideSession, "1");
  // The path itself: /proc/self/exe in the child would name dbus-run-session.
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto run = run_process("/usr/bin/dbus-run-session",
                         {"--", self, "--gtest_filter=GnomeDesktopDconf.InsideTheSession"},
                         {.time_limit = std::chrono::minutes(2), .own_process_group = true});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_TRUE(run->exited_successfully()) << run->stdout_bytes << run->stderr_bytes;
  EXPECT_NE(run->stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos) << run->stdout_bytes;
  EXPECT_EQ(run->stdout_bytes.find("SKIPPED"), std::string::npos) << run->stdout_bytes;
}

TEST(GnomeDesktopDconf, InsideTheSession) {
  if (::getenv(kInsideSession) == nullptr) GTEST_SKIP() << "runs on a private bus only";
  auto gsettings = [](std::vector<std::string> arguments) {
    auto done = run_process("/usr/bin/gsettings", arguments);
    return done && done->exited_successfully() ? done->stdout_bytes : "(failed)";
  };
  const std::string before = gsettings({"list-recursively", kProxy});
  const auto proxy = real_proxy();
  auto snapshot = proxy.current_config();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  auto enabled = proxy.enable({"127.0.0.1", 9090});
  ASSERT_TRUE(enabled.has_value()) << enabled.error().to_string();
  EXPECT_EQ(gsettings({"get", kProxy, "mode"}), "'manual'\n");
  EXPECT_EQ(gsettings({"get", kHttps, "host"}), "'127.0.0.1'\n");
  auto restored = proxy.restore(*snapshot);
  ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
  EXPECT_EQ(gsettings({"list-recursively", kProxy}), before);
}

TEST(GnomeDesktopSchema, WithoutTheSchemaThereIsNoServiceAndEnableIsRefused) {
  KeyfileDesktopSettings settings;
  ScopedEnv env;
  env.set("XDG_DATA_DIRS", (settings.folder() / "no-schemas").string());
  env.unset("GSETTINGS_SCHEMA_DIR");
  std::filesystem::create_directories(settings.folder() / "no-schemas");
  const auto proxy = real_proxy();
  auto service = proxy.active_service();
  ASSERT_TRUE(service.has_value()) << service.error().to_string();
  EXPECT_EQ(*service, std::nullopt);
  EXPECT_EQ(proxy.enable({"127.0.0.1", 9090}).error(),
            PlatformError::unsupported("no desktop proxy settings in this session"));
}

}  // namespace
}  // namespace tamberlow::platform
