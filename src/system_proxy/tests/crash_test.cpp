// The owner killed at every step of enable and restore: at each of its tool runs (the fake kills
// its parent before, or after, carrying the command out) and at each state-file write (before
// and after the rename), over the fake macOS tools and over the real gsettings with a keyfile
// store. Whatever a crash leaves, the watchdog (when one was running) and then
// start-up recovery must end with the original settings and no state file.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "owner_process.hpp"
#include "process_support.hpp"
#include "tamberlow/platform/testing/desktop_settings.hpp"
#include "tamberlow/platform/testing/fake_mac_tools.hpp"
#include "tamberlow/system_proxy/manager.hpp"

namespace tamberlow::system_proxy {
namespace {

using platform::testing::FakeMacTools;
using namespace std::chrono_literals;

constexpr auto kLimit = 180s;

enum class Point { ToolBefore, ToolAfter, WriteBefore, WriteAfter };
enum class Backend { Mac, Gnome };

struct Crash {
  Point point;
  int n;
  bool watchdog;
  Backend backend = Backend::Mac;
};

std::string crash_name(const ::testing::TestParamInfo<Crash>& info) {
  const char* names[] = {"ToolRunBefore", "ToolRunAfter", "WriteBeforeRename", "WriteAfterRename"};
  return fmt::format("{}{}{}{}", info.param.backend == Backend::Gnome ? "Gsettings" : "",
                     names[static_cast<int>(info.param.point)], info.param.n,
                     info.param.watchdog ? "" : "WithoutWatchdog");
}

class CrashTest : public ::testing::TestWithParam<Crash> {
 protected:
  void SetUp() override {
    testing::become_subreaper();
    if (GetParam().backend == Backend::Gnome) {
      desktop_.emplace();
      // A session that is off with servers and bypass entries of its own.
      desktop_->set("org.gnome.system.proxy.http", "host", "'proxy.corp.test'");
      desktop_->set("org.gnome.system.proxy.http", "port", "3128");
      desktop_->set("org.gnome.system.proxy", "ignore-hosts", "['*.local', '169.254/16']");
    }
  }
  // Every setting the backend holds, as text.
  std::string settings_text() const { return desktop_ ? desktop_->dump() : fake_.settings_text(); }
  void set_faults(const nlohmann::json& faults) {
    if (desktop_) {
      desktop_->set_faults(faults);
    } else {
      fake_.set_faults(faults);
    }
  }
  std::filesystem::path tool_folder() const {
    return desktop_ ? desktop_->folder() : fake_.folder();
  }

  FakeMacTools fake_;
  std::optional<platform::testing::KeyfileDesktopSettings> desktop_;
  testing::TempFolder folder_;
  std::filesystem::path state_ = folder_.path() / "system-proxy-state.json";
};

TEST_P(CrashTest, TheOriginalSettingsComeBack) {
  const Crash crash = GetParam();
  const std::string original = settings_text();
  std::vector<std::string> arguments{testing::kOwnerMode, state_.string(),
                                     crash.watchdog ? "watchdog" : "no-watchdog", "restore"};
  if (crash.point == Point::ToolBefore || crash.point == Point::ToolAfter) {
    set_faults({{"killParentAt", crash.n},
                {"killWhen", crash.point == Point::ToolBefore ? "before" : "after"}});
  } else {
    arguments.insert(arguments.end(), {"kill-at-write", std::to_string(crash.n),
                                       crash.point == Point::WriteBefore ? "before" : "after"});
  }

  auto owner = testing::start_self(arguments, true);
  ASSERT_GT(owner.pid, 0);
  const auto line = testing::read_line(owner.stdout_fd, kLimit);
  ::close(owner.stdout_fd);
  if (line) {
    // The owner got through enable and restore: this step is past its last one.
    EXPECT_EQ(*line, "restored");
    ::kill(owner.pid, SIGKILL);
    ASSERT_TRUE(testing::wait_exit(owner.pid, kLimit).has_value());
    ASSERT_TRUE(testing::reap_all(kLimit).has_value());
    EXPECT_EQ(settings_text(), original);
    EXPECT_FALSE(std::filesystem::exists(state_));
    GTEST_SKIP() << "no crash at this step";
  }
  auto ended = testing::wait_exit(owner.pid, kLimit);
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL);

  // The orphaned watchdog, if one was running, does its work and ends; so do orphaned tools.
  const auto reaped = testing::reap_all(kLimit);
  ASSERT_TRUE(reaped.has_value());
  std::vector<pid_t> watchdogs;
  std::ifstream started(tool_folder() / "watchdogs");
  for (pid_t pid; started >> pid;) watchdogs.push_back(pid);
  if (!crash.watchdog) {
    EXPECT_TRUE(watchdogs.empty());
  }
  set_faults(nlohmann::json::object());

  auto left = read_state_file(state_);
  ASSERT_TRUE(left.has_value()) << left.error();
  for (const pid_t watchdog : watchdogs) {
    const auto found = reaped->find(watchdog);
    ASSERT_NE(found, reaped->end());
    // Killed: the owner stopped it before the crash. Otherwise it was running at the crash and
    // put the settings back itself.
    if (WIFSIGNALED(found->second)) continue;
    ASSERT_TRUE(WIFEXITED(found->second));
    EXPECT_EQ(WEXITSTATUS(found->second), 0);
    EXPECT_EQ(settings_text(), original);
    if (*left) {
      EXPECT_EQ((*left)->status, OwnershipStatus::Restored);
    }
  }

  common::BlockingPool pool(1);
  SystemProxyManager manager(ManagerParts{
      .state_path = state_,
      .proxy = testing::fake_platform(),
      .pool = &pool,
      .clock = std::make_shared<common::SystemClock>(),
      .watchdog = {.enabled = false},
  });
  auto recovered = testing::wait_for(manager.recover_on_startup());
  ASSERT_TRUE(recovered.has_value()) << recovered.error().to_string();
  if (*recovered) {
    EXPECT_EQ(**recovered,
              "Recovered and restored stale system proxy settings after an unexpected exit");
  }
  EXPECT_EQ(settings_text(), original);
  EXPECT_FALSE(std::filesystem::exists(state_));
}

std::vector<Crash> crashes() {
  // With the fake macOS tools enable runs 43 tools (the status it answers with included) and
  // writes the state three times; restore runs 15 more. With gsettings enable runs 59 and
  // restore 22. Steps past the last are skipped.
  std::vector<Crash> all;
  for (const auto& [backend, tool_runs] :
       {std::pair{Backend::Mac, 60}, std::pair{Backend::Gnome, 82}}) {
    for (int n = 1; n <= tool_runs; ++n) {
      all.push_back({Point::ToolBefore, n, true, backend});
      all.push_back({Point::ToolAfter, n, true, backend});
      all.push_back({Point::ToolBefore, n, false, backend});
    }
    for (int n = 1; n <= 3; ++n) {
      for (const bool watchdog : {true, false}) {
        all.push_back({Point::WriteBefore, n, watchdog, backend});
        all.push_back({Point::WriteAfter, n, watchdog, backend});
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CrashTest, ::testing::ValuesIn(crashes()), crash_name);

}  // namespace
}  // namespace tamberlow::system_proxy
