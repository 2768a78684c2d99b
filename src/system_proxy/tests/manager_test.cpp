// The manager's operations over an in-memory platform, one table per operation, built from the
// ownership state table: the file before, what the platform does, and then the file, the
// platform calls, the result and the last message.

#include "tamberlow/system_proxy/manager.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/common/atomic_file.hpp"

namespace tamberlow::system_proxy {
namespace {

using platform::PlatformError;
using platform::ProxyEndpoint;
using platform::SystemProxyConfiguration;
using testing::make_state;
using testing::wait_for;
using testing::wifi_original;

// One live configuration per service; each operation is logged and can be made to fail.
class MemoryProxy final : public platform::SystemProxy {
 public:
  enum class Enable { Apply, ReadBackDiffers, Fail };

  std::string platform() const override { return "macos"; }
  std::expected<SystemProxyConfiguration, PlatformError> current_config() const override {
    log("current_config");
    if (!active)
      return std::unexpected(PlatformError::unsupported("no active macOS network service"));
    return read(*active);
  }
  std::expected<SystemProxyConfiguration, PlatformError> config_for_service(
      const std::string& service) const override {
    log("config_for_service " + service);
    return read(service);
  }
  std::expected<std::optional<std::string>, PlatformError> active_service() const override {
    log("active_service");
    return active;
  }
  std::expected<SystemProxyConfiguration, PlatformError> enable(
      const ProxyEndpoint& endpoint) const override {
    log("enable");
    if (enable_mode == Enable::Fail)
      return std::unexpected(PlatformError::command_failed("networksetup timed out"));
    auto desired = read(*active)->with_endpoint(endpoint, testing::kCreated);
    if (enable_mode == Enable::ReadBackDiffers) desired->bypass.push_back("extra.test");
    std::lock_guard lock(mutex_);
    live[*active] = *desired;
    return *desired;
  }
  std::expected<void, PlatformError> disable() const override { return {}; }
  std::expected<void, PlatformError> restore(
      const SystemProxyConfiguration& snapshot) const override {
    log("restore");
    if (restore_fails)
      return std::unexpected(
          PlatformError::command_failed("macOS did not restore the original proxy configuration"));
    std::lock_guard lock(mutex_);
    live[*snapshot.network_service] = snapshot;
    return {};
  }
  std::expected<platform::ExternalChangeKind, PlatformError> detect_external_changes(
      const SystemProxyConfiguration&) const override {
    return platform::ExternalChangeKind::None;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<std::string> active = "Wi-Fi";
  mutable std::map<std::string, SystemProxyConfiguration> live{{"Wi-Fi", wifi_original()}};
  Enable enable_mode = Enable::Apply;
  bool restore_fails = false;
  // Reads of a service fail; or answer `changed_after` from the nth read on.
  bool unreadable = false;
  int changed_after = 0;

 private:
  std::expected<SystemProxyConfiguration, PlatformError> read(const std::string& service) const {
    std::lock_guard lock(mutex_);
    if (unreadable) return std::unexpected(PlatformError::command_failed("networksetup failed"));
    auto found = live.find(service);
    if (found == live.end())
      return std::unexpected(PlatformError::invalid_configuration("invalid network service"));
    auto config = found->second;
    if (changed_after > 0 && ++reads_ >= changed_after) config.bypass.push_back("moved.test");
    return config;
  }
  void log(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable int reads_ = 0;
};

std::uint32_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

const std::uint32_t kSelf = static_cast<std::uint32_t>(::getpid());

OwnershipState live_owner_state(OwnershipStatus status) {
  // pid 1 is alive; dated now, it was started in this boot.
  auto state = make_state(1, status);
  state.created_at = common::Timestamp::clock::now();
  return state;
}

struct Case {
  const char* name;
  std::optional<OwnershipState> before;
  std::function<void(MemoryProxy&)> setup;
  std::string result;
  std::optional<OwnershipStatus> after;  // none: no file
  std::optional<std::string> last_error;
  std::vector<std::string> calls;
  std::optional<std::string> last_recovery;
};

class ManagerTest : public ::testing::Test {
 protected:
  void prepare(const Case& c) {
    std::filesystem::remove(state_);
    proxy_ = std::make_shared<MemoryProxy>();
    if (c.setup) c.setup(*proxy_);
    if (c.before) {
      ASSERT_TRUE(write_state_file(state_, *c.before).has_value());
    }
    manager_ = std::make_unique<SystemProxyManager>(ManagerParts{
        .state_path = state_,
        .proxy = proxy_,
        .pool = &pool_,
        .clock = clock_,
        .watchdog = {.enabled = false},
    });
  }
  void check(const Case& c, const std::string& result) {
    EXPECT_EQ(result, c.result);
    auto file = read_state_file(state_);
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->has_value(), c.after.has_value());
    if (*file && c.after) {
      EXPECT_EQ((*file)->status, *c.after);
      EXPECT_EQ((*file)->last_error, c.last_error);
    }
    EXPECT_EQ(proxy_->calls(), c.calls);
    EXPECT_EQ(manager_->last_recovery(), c.last_recovery);
  }

  testing::TempFolder folder_;
  std::filesystem::path state_ = folder_.path() / "system-proxy-state.json";
  common::BlockingPool pool_{2};
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<MemoryProxy> proxy_;
  std::unique_ptr<SystemProxyManager> manager_;
};

const std::vector<std::string> kEnableReads{"current_config", "current_config"};
const std::vector<std::string> kStatusCalls{"active_service", "current_config",
                                            "config_for_service Wi-Fi"};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST_F(ManagerTest, Enable) {
  const std::string enabled = "Enabled system proxy for the active network service.";
  const Case cases[] = {
      {"from no state", std::nullopt, nullptr, "active", OwnershipStatus::Active, std::nullopt,
       concat({kEnableReads, {"enable"}, kStatusCalls}), enabled},
      {"over a restored state", make_state(kSelf, OwnershipStatus::Restored), nullptr, "active",
       OwnershipStatus::Active, std::nullopt, concat({kEnableReads, {"enable"}, kStatusCalls}),
       enabled},
      {"over an external change", make_state(kSelf, OwnershipStatus::ExternalChange), nullptr,
       "active", OwnershipStatus::Active, std::nullopt,
       concat({kEnableReads, {"enable"}, kStatusCalls}), enabled},
      {"another live owner",
       live_owner_state(OwnershipStatus::Active),
       nullptr,
       "system proxy ownership error: another Tamberlow instance owns the system proxy",
       OwnershipStatus::Active,
       std::nullopt,
       {},
       std::nullopt},
      {"already enabled here",
       make_state(kSelf, OwnershipStatus::Applying),
       nullptr,
       "system proxy ownership error: the Tamberlow system proxy is already enabled",
       OwnershipStatus::Applying,
       std::nullopt,
       {},
       std::nullopt},
      {"a gone owner",
       make_state(gone_pid(), OwnershipStatus::Active),
       nullptr,
       "system proxy ownership error: the Tamberlow system proxy is already enabled",
       OwnershipStatus::Active,
       std::nullopt,
       {},
       std::nullopt},
      {"recovery failed before",
       make_state(kSelf, OwnershipStatus::RecoveryFailed),
       nullptr,
       "system proxy ownership error: a previous system proxy configuration needs attention; "
       "review the recovery status",
       OwnershipStatus::RecoveryFailed,
       std::nullopt,
       {},
       std::nullopt},
      {"snapshots differ", std::nullopt, [](MemoryProxy& p) { p.changed_after = 2; },
       "system proxy ownership error: system proxy configuration changed before Tamberlow could "
       "apply its settings",
       std::nullopt, std::nullopt, kEnableReads, std::nullopt},
      {"authenticated proxy",
       std::nullopt,
       [](MemoryProxy& p) { p.live["Wi-Fi"].http.authenticated = true; },
       "unsupported operation: this network service uses an authenticated proxy and will not be "
       "modified",
       std::nullopt,
       std::nullopt,
       {"current_config"},
       std::nullopt},
      {"no active service",
       std::nullopt,
       [](MemoryProxy& p) { p.active.reset(); },
       "unsupported operation: no active macOS network service",
       std::nullopt,
       std::nullopt,
       {"current_config"},
       std::nullopt},
      {"platform failure rolled back", std::nullopt,
       [](MemoryProxy& p) { p.enable_mode = MemoryProxy::Enable::Fail; },
       "system command failed: networksetup timed out", std::nullopt, std::nullopt,
       concat({kEnableReads, {"enable", "restore"}}), std::nullopt},
      {"platform failure, rollback failed", std::nullopt,
       [](MemoryProxy& p) {
         p.enable_mode = MemoryProxy::Enable::Fail;
         p.restore_fails = true;
       },
       "system command failed: networksetup timed out", OwnershipStatus::RecoveryFailed,
       "system command failed: networksetup timed out; rollback also failed: system command "
       "failed: macOS did not restore the original proxy configuration",
       concat({kEnableReads, {"enable", "restore"}}), std::nullopt},
      {"not kept, rolled back", std::nullopt,
       [](MemoryProxy& p) { p.enable_mode = MemoryProxy::Enable::ReadBackDiffers; },
       "system proxy ownership error: the operating system did not retain the requested proxy "
       "configuration",
       std::nullopt, std::nullopt, concat({kEnableReads, {"enable", "restore"}}), std::nullopt},
      {"not kept, rollback failed", std::nullopt,
       [](MemoryProxy& p) {
         p.enable_mode = MemoryProxy::Enable::ReadBackDiffers;
         p.restore_fails = true;
       },
       "system proxy ownership error: the operating system did not retain the requested proxy "
       "configuration",
       OwnershipStatus::RecoveryFailed,
       "the operating system did not retain the requested proxy configuration and rollback failed",
       concat({kEnableReads, {"enable", "restore"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c);
    auto result = wait_for(manager_->enable({"127.0.0.1", 9090}));
    check(c, result ? std::string("active") : result.error().to_string());
    if (result) {
      EXPECT_EQ(result->ownership->status, OwnershipStatus::Active);
      EXPECT_FALSE(result->external_change);
      EXPECT_EQ(result->last_recovery, enabled);
      const auto state = **read_state_file(state_);
      EXPECT_EQ(state.applied, proxy_->live["Wi-Fi"]);
      EXPECT_EQ(state.pid, kSelf);
      EXPECT_FALSE(state.watchdog_pid.has_value());
      EXPECT_EQ(state.owner_token.size(), 36u);
    }
    // A failed enable that got as far as the platform has changed nothing.
    if (!c.after && c.calls.size() > 2) {
      EXPECT_EQ(proxy_->live["Wi-Fi"], wifi_original());
    }
  }
}

TEST_F(ManagerTest, EnableRefusesABadEndpointBeforeReadingTheFile) {
  prepare({"", make_state(kSelf, OwnershipStatus::RecoveryFailed)});
  for (const ProxyEndpoint& endpoint :
       {ProxyEndpoint{"localhost", 9090}, ProxyEndpoint{"192.0.2.1", 9090},
        ProxyEndpoint{"127.0.0.1", 1023}}) {
    auto result = wait_for(manager_->enable(endpoint));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ManagerErrorKind::Platform);
  }
  EXPECT_TRUE(proxy_->calls().empty());
}

TEST_F(ManagerTest, AFailedLastStateWriteRollsTheChangeBack) {
  prepare({""});
  auto manager = std::make_unique<SystemProxyManager>(ManagerParts{
      .state_path = state_,
      .proxy = proxy_,
      .pool = &pool_,
      .clock = clock_,
      .watchdog = {.executable = "/proc/self/exe", .enabled = true},
  });
  // Let the first two writes through ("applying", then the watchdog's pid); fail the third.
  int writes = 0;
  common::ScopedAtomicWriteFault fault([&](common::AtomicWriteStep step) {
    if (step == common::AtomicWriteStep::RemoveStale) ++writes;
    return writes == 3 && step == common::AtomicWriteStep::Write
               ? std::make_error_code(std::errc::no_space_on_device)
               : std::error_code{};
  });
  auto result = wait_for(manager->enable({"127.0.0.1", 9090}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "system proxy state error: could not write system proxy state: No space left on "
            "device");
  EXPECT_EQ(proxy_->live["Wi-Fi"], wifi_original());
  EXPECT_FALSE(std::filesystem::exists(state_));
  // The watchdog was stopped and reaped: no child is left.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

TEST_F(ManagerTest, Restore) {
  auto user = [](MemoryProxy& p) {
    p.live["Wi-Fi"].http = {true, "user.proxy.test", 8080};
    p.live["Wi-Fi"].https = {true, "user.proxy.test", 8080};
  };
  auto applied = [](MemoryProxy& p) {
    p.live["Wi-Fi"] = make_state(0, OwnershipStatus::Active).applied;
  };
  const std::string external =
      "system proxy settings changed outside Tamberlow; original settings were not restored";
  const Case cases[] = {
      {"no state", std::nullopt, nullptr, "nothing", std::nullopt, std::nullopt, {}, std::nullopt},
      {"external change kept",
       make_state(kSelf, OwnershipStatus::ExternalChange),
       nullptr,
       "external change",
       OwnershipStatus::ExternalChange,
       std::nullopt,
       {},
       std::nullopt},
      {"restored state removed",
       make_state(kSelf, OwnershipStatus::Restored),
       nullptr,
       "nothing",
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt},
      {"ours, put back",
       make_state(kSelf, OwnershipStatus::Active),
       applied,
       "restored",
       std::nullopt,
       std::nullopt,
       {"config_for_service Wi-Fi", "restore"},
       "Restored the original system proxy configuration."},
      {"another owner's state is restored too",
       live_owner_state(OwnershipStatus::RecoveryFailed),
       applied,
       "restored",
       std::nullopt,
       std::nullopt,
       {"config_for_service Wi-Fi", "restore"},
       "Restored the original system proxy configuration."},
      {"putting back failed",
       make_state(kSelf, OwnershipStatus::Active),
       [&](MemoryProxy& p) {
         applied(p);
         p.restore_fails = true;
       },
       "system command failed: macOS did not restore the original proxy configuration",
       OwnershipStatus::RecoveryFailed,
       "system command failed: macOS did not restore the original proxy configuration",
       {"config_for_service Wi-Fi", "restore"},
       std::nullopt},
      {"changed by the user",
       make_state(kSelf, OwnershipStatus::Active),
       user,
       "external change",
       OwnershipStatus::ExternalChange,
       external,
       {"config_for_service Wi-Fi"},
       external},
      {"applied service unreadable",
       make_state(kSelf, OwnershipStatus::Active),
       [](MemoryProxy& p) { p.unreadable = true; },
       "system command failed: networksetup failed",
       OwnershipStatus::Active,
       "system command failed: networksetup failed",
       {"config_for_service Wi-Fi"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c);
    auto result = wait_for(manager_->restore());
    const char* names[] = {"nothing", "restored", "external change"};
    check(c, result ? names[static_cast<int>(*result)] : result.error().to_string());
  }
  // A second restore after an external change reads nothing.
  prepare(cases[6]);
  ASSERT_EQ(*wait_for(manager_->restore()), RestoreOutcome::ExternalChange);
  ASSERT_EQ(*wait_for(manager_->restore()), RestoreOutcome::ExternalChange);
  EXPECT_EQ(proxy_->calls().size(), 1u);
}

TEST_F(ManagerTest, RecoverOnStartup) {
  auto applied = [](MemoryProxy& p) {
    p.live["Wi-Fi"] = make_state(0, OwnershipStatus::Active).applied;
  };
  // pid 1 is alive now, but the state was written in an earlier boot.
  auto before_boot = make_state(1, OwnershipStatus::Active);
  before_boot.created_at = common::Timestamp(std::chrono::seconds(946'684'800));
  const std::string external =
      "stale Tamberlow settings were found but the current proxy was changed externally; nothing "
      "was overwritten";
  const std::string recovered =
      "Recovered and restored stale system proxy settings after an unexpected exit";
  const Case cases[] = {
      {"no state", std::nullopt, nullptr, "(none)", std::nullopt, std::nullopt, {}, std::nullopt},
      {"restored state removed",
       make_state(gone_pid(), OwnershipStatus::Restored),
       nullptr,
       "(none)",
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt},
      {"another live owner",
       live_owner_state(OwnershipStatus::Active),
       applied,
       "another Tamberlow instance still owns the system proxy",
       OwnershipStatus::Active,
       std::nullopt,
       {},
       "another Tamberlow instance still owns the system proxy"},
      {"an owner pid from before this boot",
       before_boot,
       applied,
       recovered,
       std::nullopt,
       std::nullopt,
       {"config_for_service Wi-Fi", "restore"},
       recovered},
      {"a gone owner, ours",
       make_state(gone_pid(), OwnershipStatus::Active),
       applied,
       recovered,
       std::nullopt,
       std::nullopt,
       {"config_for_service Wi-Fi", "restore"},
       recovered},
      {"this process's own stale state",
       make_state(kSelf, OwnershipStatus::ExternalChange),
       applied,
       recovered,
       std::nullopt,
       std::nullopt,
       {"config_for_service Wi-Fi", "restore"},
       recovered},
      {"putting back failed",
       make_state(gone_pid(), OwnershipStatus::Applying),
       [&](MemoryProxy& p) {
         applied(p);
         p.restore_fails = true;
       },
       "System proxy recovery failed: system command failed: macOS did not restore the original "
       "proxy configuration",
       OwnershipStatus::RecoveryFailed,
       "system command failed: macOS did not restore the original proxy configuration",
       {"config_for_service Wi-Fi", "restore"},
       "System proxy recovery failed: system command failed: macOS did not restore the original "
       "proxy configuration"},
      {"changed by the user",
       make_state(gone_pid(), OwnershipStatus::Active),
       [](MemoryProxy& p) { p.live["Wi-Fi"].bypass = {"user.test"}; },
       external,
       OwnershipStatus::ExternalChange,
       external,
       {"config_for_service Wi-Fi"},
       external},
      {"applied service unreadable",
       make_state(gone_pid(), OwnershipStatus::Active),
       [](MemoryProxy& p) { p.unreadable = true; },
       "system command failed: networksetup failed",
       OwnershipStatus::RecoveryFailed,
       "system command failed: networksetup failed",
       {"config_for_service Wi-Fi"},
       "system command failed: networksetup failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c);
    auto result = wait_for(manager_->recover_on_startup());
    check(c, result ? result->value_or("(none)") : result.error().to_string());
  }
}

TEST_F(ManagerTest, Status) {
  struct StatusCase {
    const char* name;
    std::optional<OwnershipState> state;
    std::function<void(MemoryProxy&)> setup;
    bool external;
    bool service_changed;
    std::optional<std::string> error;
  };
  auto applied = [](MemoryProxy& p) {
    p.live["Wi-Fi"] = make_state(0, OwnershipStatus::Active).applied;
  };
  const StatusCase cases[] = {
      {"no state", std::nullopt, nullptr, false, false, std::nullopt},
      {"no state, nothing readable", std::nullopt, [](MemoryProxy& p) { p.unreadable = true; },
       false, false, "system command failed: networksetup failed"},
      {"as applied", make_state(kSelf, OwnershipStatus::Active), applied, false, false,
       std::nullopt},
      {"active service changed", make_state(kSelf, OwnershipStatus::Active),
       [&](MemoryProxy& p) {
         applied(p);
         p.live["Ethernet"] = wifi_original();
         p.active = "Ethernet";
       },
       true, true, std::nullopt},
      {"applied service edited", make_state(kSelf, OwnershipStatus::Active),
       [](MemoryProxy& p) { p.live["Wi-Fi"].bypass = {"user.test"}; }, true, false, std::nullopt},
      {"external change that matches again", make_state(kSelf, OwnershipStatus::ExternalChange),
       applied, true, false, std::nullopt},
      {"applied service unreadable", make_state(kSelf, OwnershipStatus::Active),
       [](MemoryProxy& p) { p.unreadable = true; }, true, false,
       "system command failed: networksetup failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prepare({c.name, c.state, c.setup});
    const auto status = wait_for(manager_->status());
    EXPECT_TRUE(status.supported);
    EXPECT_EQ(status.platform, "macos");
    EXPECT_EQ(status.ownership.has_value(), c.state.has_value());
    EXPECT_EQ(status.external_change, c.external);
    EXPECT_EQ(status.active_service_changed, c.service_changed);
    EXPECT_EQ(status.error, c.error);
    EXPECT_TRUE(status.details.is_null());
  }

  prepare({"json", make_state(kSelf, OwnershipStatus::Active), applied});
  const auto json = to_json(wait_for(manager_->status()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "platform", "activeService", "current",
                                            "ownership", "externalChange", "activeServiceChanged",
                                            "lastRecovery", "error", "details"}));
  EXPECT_FALSE(json["ownership"].contains("version"));
  EXPECT_EQ(json["ownership"].begin().key(), "ownerToken");
  EXPECT_EQ(json["ownership"]["status"], "active");
  EXPECT_TRUE(json["lastRecovery"].is_null());
}

TEST(ManagerError, TextsPerKind) {
  EXPECT_EQ(SystemProxyManagerError::platform(PlatformError::unsupported("x")).to_string(),
            "unsupported operation: x");
  EXPECT_EQ(SystemProxyManagerError::state("x").to_string(), "system proxy state error: x");
  EXPECT_EQ(SystemProxyManagerError::ownership("x").to_string(), "system proxy ownership error: x");
  EXPECT_EQ(SystemProxyManagerError::watchdog("x").to_string(),
            "could not start the crash-recovery watchdog: x");
}

}  // namespace
}  // namespace tamberlow::system_proxy
