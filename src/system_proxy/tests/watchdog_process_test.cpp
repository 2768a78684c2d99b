// The watchdog and the owner as real processes of this binary, over the fake networksetup and
// route. The test process is their subreaper, so it reaps an orphaned watchdog itself.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "owner_process.hpp"
#include "process_support.hpp"
#include "tamberlow/platform/process.hpp"
#include "tamberlow/platform/testing/fake_mac_tools.hpp"
#include "tamberlow/system_proxy/manager.hpp"

namespace tamberlow::system_proxy {
namespace {

using platform::testing::FakeMacTools;
using namespace std::chrono_literals;
using testing::make_state;
using testing::wait_for;

constexpr auto kLimit = 120s;

std::shared_ptr<const platform::SystemProxy> fake_platform() {
  return std::make_shared<platform::MacSystemProxy>(
      std::make_shared<platform::SystemCommandRunner>(), FakeMacTools::tools());
}

// The fake's settings with Wi-Fi pointed at the endpoint, as enable leaves them.
nlohmann::json applied_settings(std::uint16_t port) {
  auto settings = FakeMacTools::default_settings();
  auto& wifi = settings["services"][1];
  for (const char* kind : {"web", "secure"}) {
    wifi[kind]["enabled"] = true;
    wifi[kind]["server"] = "127.0.0.1";
    wifi[kind]["port"] = port;
  }
  wifi["bypass"].push_back(std::string(common::web_service_host()));
  return settings;
}

std::uint32_t gone_pid() {
  auto child = platform::spawn_process("/bin/true", {});
  (void)platform::wait_for_process(*child);
  return static_cast<std::uint32_t>(*child);
}

class WatchdogProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::become_subreaper(); }

  std::expected<platform::ProcessResult, std::error_code> run_watchdog() {
    return platform::run_process("/proc/self/exe", {"--proxy-watchdog", state_.string()});
  }
  std::unique_ptr<SystemProxyManager> new_manager(bool watchdog = true) {
    return std::make_unique<SystemProxyManager>(ManagerParts{
        .state_path = state_,
        .proxy = fake_platform(),
        .pool = &pool_,
        .clock = std::make_shared<common::SystemClock>(),
        .watchdog = {.enabled = watchdog},
    });
  }
  OwnershipState read_state() { return **read_state_file(state_); }
  std::vector<pid_t> watchdogs() const {
    std::vector<pid_t> pids;
    std::ifstream in(fake_.folder() / "watchdogs");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  FakeMacTools fake_;
  testing::TempFolder folder_;
  std::filesystem::path state_ = folder_.path() / "system-proxy-state.json";
  common::BlockingPool pool_{1};
};

TEST_F(WatchdogProcessTest, EndsByItselfWithTheOutcomeInTheFile) {
  const std::string original = fake_.settings_text();
  struct Case {
    const char* name;
    std::optional<OwnershipState> state;  // none: no file
    nlohmann::json settings;
    int code;
    std::optional<OwnershipStatus> after;  // none: file unchanged or absent
    std::optional<std::string> last_error;
    bool settings_restored;
  };
  auto user = FakeMacTools::default_settings();
  user["services"][1]["web"] = {
      {"enabled", true}, {"server", "user.proxy.test"}, {"port", 8080}, {"authenticated", false}};
  auto unreadable = applied_settings(9090);
  unreadable["services"][1]["name"] = "Renamed";
  const Case cases[] = {
      {"no file", std::nullopt, applied_settings(9090), 0, std::nullopt, std::nullopt, false},
      {"pid 0 is gone at once", make_state(0, OwnershipStatus::Active), applied_settings(9090), 0,
       OwnershipStatus::Restored, std::nullopt, true},
      {"recovery_failed with a gone owner is tried again",
       make_state(gone_pid(), OwnershipStatus::RecoveryFailed), applied_settings(9090), 0,
       OwnershipStatus::Restored, std::nullopt, true},
      {"a finished state", make_state(0, OwnershipStatus::ExternalChange), applied_settings(9090),
       0, std::nullopt, std::nullopt, false},
      {"changed by the user", make_state(0, OwnershipStatus::Active), user, 0,
       OwnershipStatus::ExternalChange,
       "proxy changed externally after Tamberlow exited; original settings were not restored",
       false},
      {"applied service unreadable", make_state(0, OwnershipStatus::Applying), unreadable, 1,
       OwnershipStatus::RecoveryFailed, "could not read system proxy state", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(state_);
    if (c.state) {
      ASSERT_TRUE(write_state_file(state_, *c.state).has_value());
    }
    fake_.set_settings(c.settings);
    const auto before = common::Timestamp::clock::now();
    auto result = run_watchdog();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(WIFEXITED(result->wait_status));
    EXPECT_EQ(WEXITSTATUS(result->wait_status), c.code);
    if (c.after) {
      const auto state = read_state();
      EXPECT_EQ(state.status, *c.after);
      EXPECT_EQ(state.last_error, c.last_error);
      EXPECT_GE(state.updated_at, before);
    } else if (c.state) {
      EXPECT_EQ(read_state(), *c.state);
    }
    if (c.settings_restored) {
      EXPECT_EQ(fake_.settings_text(), original);
    }
  }
}

TEST_F(WatchdogProcessTest, InvalidStateIsReportedAndLeftAlone) {
  std::ofstream(state_) << "{\"version\":";
  auto result = run_watchdog();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(WIFEXITED(result->wait_status));
  EXPECT_EQ(WEXITSTATUS(result->wait_status), 1);
  EXPECT_TRUE(result->stderr_bytes.starts_with(
      "proxy watchdog state error: system proxy state is invalid: EOF while parsing"))
      << result->stderr_bytes;
  EXPECT_TRUE(result->stderr_bytes.ends_with("\n"));
  std::ifstream in(state_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"version\":");
}

TEST_F(WatchdogProcessTest, ALiveOwnerKeepsItPolling) {
  ASSERT_TRUE(write_state_file(state_, make_state(static_cast<std::uint32_t>(::getpid()),
                                                  OwnershipStatus::Active))
                  .has_value());
  auto watchdog = testing::start_self({"--proxy-watchdog", state_.string()}, false);
  ASSERT_GT(watchdog.pid, 0);
  EXPECT_FALSE(testing::wait_exit(watchdog.pid, 1500ms).has_value());
  // The file gone: the watchdog ends within a period.
  std::filesystem::remove(state_);
  auto status = testing::wait_exit(watchdog.pid, kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(WatchdogProcessTest, AnOwnerOfAnotherUserCountsAsAlive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the watchdog as another user";
  if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
  std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
  ASSERT_TRUE(write_state_file(state_, make_state(static_cast<std::uint32_t>(::getpid()),
                                                  OwnershipStatus::Active))
                  .has_value());
  std::filesystem::permissions(state_, std::filesystem::perms(0644));
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = platform::spawn_process("/usr/bin/setpriv",
                                       {"--reuid=65534", "--regid=65534", "--clear-groups", self,
                                        "--proxy-watchdog", state_.string()});
  ASSERT_TRUE(child.has_value());
  // As nobody, signal 0 to this root process fails with EPERM: still an owner.
  EXPECT_FALSE(testing::wait_exit(*child, 1500ms).has_value());
  EXPECT_EQ(read_state().status, OwnershipStatus::Active);
  ::kill(*child, SIGKILL);
  (void)testing::wait_exit(*child, kLimit);
}

// ---------------------------------------------------------------------------------------------
// The owner killed

class OwnerKillTest : public WatchdogProcessTest {
 protected:
  // Starts an owner that enables and then waits; answers its pid and the endpoint's port.
  std::pair<pid_t, std::uint16_t> start_owner() {
    auto owner = testing::start_self({testing::kOwnerMode, state_.string()}, true);
    auto line = testing::read_line(owner.stdout_fd, kLimit);
    ::close(owner.stdout_fd);
    EXPECT_TRUE(line && line->starts_with("enabled ")) << line.value_or("(no line)");
    const auto port = line ? static_cast<std::uint16_t>(std::stoi(line->substr(8))) : 0;
    return {owner.pid, port};
  }
};

TEST_F(OwnerKillTest, TheWatchdogPutsTheSettingsBackAfterSIGKILL) {
  const std::string original = fake_.settings_text();
  auto [owner, port] = start_owner();
  EXPECT_NE(fake_.settings_text(), original);
  const auto killed_at = common::Timestamp::clock::now();
  ::kill(owner, SIGKILL);
  ASSERT_TRUE(testing::wait_exit(owner, kLimit).has_value());
  const auto watchdog = read_state().watchdog_pid;
  ASSERT_TRUE(watchdog.has_value());
  auto status = testing::wait_exit(static_cast<pid_t>(*watchdog), kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  EXPECT_EQ(fake_.settings_text(), original);
  const auto state = read_state();
  EXPECT_EQ(state.status, OwnershipStatus::Restored);
  EXPECT_FALSE(state.last_error.has_value());
  EXPECT_GT(state.updated_at, killed_at);

  auto recovered = wait_for(new_manager()->recover_on_startup());
  ASSERT_TRUE(recovered.has_value());
  EXPECT_FALSE(recovered->has_value());
  EXPECT_FALSE(std::filesystem::exists(state_));
}

TEST_F(OwnerKillTest, SettingsTheUserChangedAreLeftAlone) {
  auto [owner, port] = start_owner();
  auto user = FakeMacTools::default_settings();
  user["services"][1]["web"] = {
      {"enabled", true}, {"server", "user.proxy.test"}, {"port", 8080}, {"authenticated", false}};
  fake_.set_settings(user);
  const std::string theirs = fake_.settings_text();
  ::kill(owner, SIGKILL);
  ASSERT_TRUE(testing::wait_exit(owner, kLimit).has_value());
  auto status = testing::wait_exit(static_cast<pid_t>(*read_state().watchdog_pid), kLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(fake_.settings_text(), theirs);
  const auto state = read_state();
  EXPECT_EQ(state.status, OwnershipStatus::ExternalChange);
  EXPECT_EQ(state.last_error,
            "proxy changed externally after Tamberlow exited; original settings were not restored");
}

TEST_F(OwnerKillTest, RecoveryWaitsForTheOldWatchdogToFinish) {
  const std::string original = fake_.settings_text();
  auto [owner, port] = start_owner();
  ::kill(owner, SIGKILL);
  ASSERT_TRUE(testing::wait_exit(owner, kLimit).has_value());
  const auto watchdog = static_cast<pid_t>(*read_state().watchdog_pid);

  // Recovery starts while the old watchdog works, and its waits move only when told.
  auto clock = std::make_shared<common::ManualClock>();
  SystemProxyManager manager(ManagerParts{.state_path = state_,
                                          .proxy = fake_platform(),
                                          .pool = &pool_,
                                          .clock = clock,
                                          .watchdog = {.enabled = false}});
  boost::asio::io_context io;
  auto recovering =
      boost::asio::co_spawn(io, manager.recover_on_startup(), boost::asio::use_future);
  std::thread runner([&io] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (clock->sleeper_count() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(testing::wait_exit(watchdog, kLimit).has_value());
  clock->advance(100ms);
  auto recovered = recovering.get();
  runner.join();
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(*recovered, "watchdog restored the system proxy after an unexpected exit");
  EXPECT_EQ(fake_.settings_text(), original);
  EXPECT_EQ(read_state().status, OwnershipStatus::Restored);
}

TEST_F(OwnerKillTest, TheWatchdogHoldsNoDescriptorOfTheOwner) {
  auto manager = new_manager();
  // This process holds a listener without close-on-exec while it starts the watchdog.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(write_state_file(state_, make_state(static_cast<std::uint32_t>(::getpid()),
                                                  OwnershipStatus::Active))
                  .has_value());
  struct stat socket_info {};
  ASSERT_EQ(::fstat(listener, &socket_info), 0);
  const std::string socket_link = fmt::format("socket:[{}]", socket_info.st_ino);
  auto first = manager->spawn_watchdog();
  auto second = manager->spawn_watchdog();
  ASSERT_TRUE(first.has_value() && second.has_value() && first->has_value() && second->has_value());
  // The first was killed and reaped: it is no child any more.
  EXPECT_FALSE(platform::process_is_alive(static_cast<std::uint32_t>(**first)));
  // Its standard streams are the null device and nothing of this process reaches it. While it
  // starts, or reads its state file, it holds a descriptor of its own for a moment: look until
  // it holds only the three.
  const auto fd_folder = std::filesystem::path("/proc") / std::to_string(**second) / "fd";
  std::vector<std::string> fds;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    fds.clear();
    for (const auto& entry : std::filesystem::directory_iterator(fd_folder)) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
      EXPECT_NE(target, socket_link);
      if (std::stoi(entry.path().filename().string()) <= 2) {
        EXPECT_EQ(target, "/dev/null");
      }
      fds.push_back(entry.path().filename().string());
    }
    std::sort(fds.begin(), fds.end());
  } while (fds.size() != 3 && std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(10ms), true));
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  ::close(listener);
  manager->stop_watchdog();
  EXPECT_FALSE(platform::process_is_alive(static_cast<std::uint32_t>(**second)));
  // Nothing left to stop.
  manager->stop_watchdog();
}

}  // namespace
}  // namespace tamberlow::system_proxy
