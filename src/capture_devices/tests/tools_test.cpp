#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/capture_devices/runner.hpp"

namespace tamberlow::capture_devices {
namespace {

namespace fs = std::filesystem;
using testing::fresh_folder;
using ::testing::StartsWith;
using testing::write_script;

class ToolDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = fresh_folder("tamberlow-discovery"); }
  void TearDown() override { fs::remove_all(root_); }

  fs::path make_adb(const fs::path& folder) {
    fs::create_directories(folder);
    write_script(folder / "adb", "#!/bin/sh\n");
    return folder / "adb";
  }
  EnvironmentLookup environment(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const char* name) -> std::optional<std::string> {
      auto found = values.find(name);
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }

  fs::path root_;
};

TEST_F(ToolDiscoveryTest, FirstRegularFileAmongTheCandidates) {
  const auto sdk = root_ / "sdk";
  const auto sdk_adb = make_adb(sdk / "platform-tools");
  const auto home = root_ / "home";
  const auto mac_home_adb = make_adb(home / "Library/Android/sdk/platform-tools");
  const auto linux_home = root_ / "linux-home";
  const auto linux_adb = make_adb(linux_home / "Android/Sdk/platform-tools");
  const auto second_path_adb = make_adb(root_ / "bin2");
  fs::create_directories(root_ / "bin1" / "adb");  // a folder named adb
  fs::create_directories(root_ / "links");
  fs::create_symlink(second_path_adb, root_ / "links" / "adb");
  fs::create_directories(root_ / "dangling");
  fs::create_symlink(root_ / "missing", root_ / "dangling" / "adb");

  struct Case {
    std::string name;
    std::map<std::string, std::string> environment;
    std::optional<fs::path> adb;
  };
  const std::string path = (root_ / "bin1").string() + ":" + (root_ / "bin2").string();
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt},
      {"SDK root without adb, valid home variable",
       {{"ANDROID_SDK_ROOT", (root_ / "empty").string()}, {"ANDROID_HOME", sdk.string()}},
       sdk_adb},
      {"SDK root first", {{"ANDROID_SDK_ROOT", sdk.string()}, {"HOME", home.string()}}, sdk_adb},
      {"SDK root not UTF-8",
       {{"ANDROID_SDK_ROOT", "\xff"}, {"HOME", linux_home.string()}},
       linux_adb},
      {"macOS home SDK before Linux home SDK", {{"HOME", home.string()}}, mac_home_adb},
      {"Linux home SDK", {{"HOME", linux_home.string()}}, linux_adb},
      {"second PATH entry, folder named adb skipped", {{"PATH", path}}, root_ / "bin2" / "adb"},
      {"symbolic link followed",
       {{"PATH", (root_ / "dangling").string() + ":" + (root_ / "links").string()}},
       root_ / "links" / "adb"},
      {"empty and relative PATH entries skipped",
       {{"PATH", ":.:bin2:sdk/platform-tools"}},
       std::nullopt},
  };
  // An adb waits in the current folder, for the empty and relative entries.
  const auto previous = fs::current_path();
  fs::current_path(root_);
  make_adb(root_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tools = find_device_tools(environment(c.environment), root_ / "no-xcrun");
    EXPECT_EQ(tools.adb, c.adb);
    EXPECT_EQ(tools.xcrun, std::nullopt);
  }
  fs::current_path(previous);

  write_script(root_ / "xcrun", "#!/bin/sh\n");
  EXPECT_EQ(find_device_tools(environment({}), root_ / "xcrun").xcrun, root_ / "xcrun");
  EXPECT_EQ(find_device_tools(environment({}), root_ / "bin1").xcrun, std::nullopt);
}

// Whether the process is gone (a zombie waiting for its reaper counts as gone).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(ToolDiscoveryTest, RunnerCutsAToolAtItsBoundWithItsWholeGroup) {
  const auto pids = root_ / "pids";
  const auto tool = root_ / "slow-tool";
  write_script(tool,
               "#!/bin/sh\nsleep 600 &\necho $! > " + pids.string() + "\necho started\nwait\n");
  DeviceToolRunner runner({.per_run = std::chrono::milliseconds(500),
                           .wait_for_device = std::chrono::milliseconds(1500)});
  auto run = runner.run(tool.string(), {"-s", "emulator-5554", "push"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), tool.string() + " did not finish within 0.5 seconds");
  auto waited = runner.run(tool.string(), {"-s", "emulator-5554", "wait-for-device"});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), tool.string() + " did not finish within 1.5 seconds");

  pid_t child = 0;
  std::ifstream(pids) >> child;
  ASSERT_GT(child, 0);
  // The kill is sent before the run returns; the reaper may take a moment to collect.
  for (int i = 0; i < 500 && !process_gone(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(process_gone(child));

  DeviceToolRunner defaults;
  EXPECT_EQ(defaults.run(root_ / "missing" / "adb", {"devices"}).error().message(),
            (root_ / "missing" / "adb").string() + " could not run: No such file or directory");
}

TEST_F(ToolDiscoveryTest, RunnerDecodesOutputsAndReportsTheStatus) {
  const auto tool = root_ / "tool";
  write_script(tool, "#!/bin/sh\nprintf 'a\\377b %s' \"$1\"\nprintf 'err\\n' >&2\nexit $2\n");
  DeviceToolRunner runner;
  auto ok = runner.run(tool.string(), {"x y", "0"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stdout_text,
            "a\xEF\xBF\xBD"
            "b x y");
  EXPECT_EQ(ok->stderr_text, "err\n");
  EXPECT_TRUE(ok->success);
  auto failed = runner.run(tool.string(), {"", "3"});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  write_script(tool, "#!/bin/sh\nkill -9 $$\n");
  auto killed = runner.run(tool.string(), {});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success);
}

}  // namespace
}  // namespace tamberlow::capture_devices
