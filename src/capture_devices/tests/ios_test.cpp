#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/capture_devices/simulator_helper.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::capture_devices {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::FakeXcrun;
using ::testing::IsEmpty;
using Argv = std::vector<std::string>;

constexpr const char* kUdid = "A1B2C3D4-0000-1111-2222-333344445555";
const std::vector<std::string> kVariables = {
    "http_proxy", "https_proxy",           "HTTP_PROXY",          "HTTPS_PROXY", "no_proxy",
    "NO_PROXY",   "DYLD_INSERT_LIBRARIES", "TAMBERLOW_SIM_PROXY",
};

json simulator(std::string name = "iPhone 15", json env = json::object()) {
  return {{"name", std::move(name)}, {"env", std::move(env)}};
}

class IosSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::fresh_folder("tamberlow-ios");
    manager_ = std::make_shared<DeviceManager>(state_path(), DeviceTools{.xcrun = xcrun_.path()},
                                               std::make_shared<DeviceToolRunner>());
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path state_path() const { return folder_ / kDeviceStateFile; }
  fs::path helper_path() const { return folder_ / "helpers" / kSimulatorHelperName; }
  DeviceSetupState state() const {
    return load_device_state(state_path()).value_or(DeviceSetupState{});
  }
  void add(const std::string& udid, json device) {
    auto whole = xcrun_.state();
    whole["simulators"][udid] = std::move(device);
    xcrun_.set_state(whole);
  }
  CaptureDeviceSetupResult set_up(std::uint16_t port = 8080) {
    return manager_->configure_ios_simulators({"127.0.0.1", port}, ca_);
  }
  json env(const std::string& udid = kUdid) { return xcrun_.device(udid)["env"]; }

  // What the set-up writes for the proxy on `port` with the helper.
  json applied_env(std::uint16_t port, std::string libraries = "") {
    const std::string proxy = "127.0.0.1:" + std::to_string(port);
    const std::string helper = helper_path().string();
    return {{"http_proxy", proxy},
            {"https_proxy", proxy},
            {"HTTP_PROXY", proxy},
            {"HTTPS_PROXY", proxy},
            {"no_proxy", "localhost,127.0.0.1,::1"},
            {"NO_PROXY", "localhost,127.0.0.1,::1"},
            {"DYLD_INSERT_LIBRARIES", libraries.empty() ? helper : libraries + ":" + helper},
            {"TAMBERLOW_SIM_PROXY", proxy}};
  }

  FakeXcrun xcrun_;
  fs::path folder_;
  std::shared_ptr<DeviceManager> manager_;
  LocalCa ca_ = LocalCa::of(testing::test_ca());
};

TEST_F(IosSetupTest, FirstSetUpAndRestoreRunEveryStepInOrder) {
  auto device = simulator("iPhone 15", {{"http_proxy", "corp:3128"}});
  device["jobs"] = {"123\t0\tUIKitApplication:com.example.app[0x1a2b][456]",
                    "124\t0\tUIKitApplication:com.example.app[0x1a2c][457]",
                    "77\t0\tUIKitApplication:com.apple.mobilesafari[0x1][1]",
                    "-\t0\tcom.apple.backboardd", "9\t0\tUIKitApplication:bad/name[0x1]"};
  add(kUdid, device);
  const auto result = set_up();
  EXPECT_THAT(result.warnings, IsEmpty());
  EXPECT_THAT(result.ios_configured, ElementsAre("iPhone 15"));
  EXPECT_THAT(result.ios_apps_restarted, ElementsAre("com.example.app"));
  EXPECT_THAT(result.android_configured, IsEmpty());

  std::vector<Argv> expected = {
      {"simctl", "list", "devices", "booted", "--json"},
      {"simctl", "keychain", kUdid, "add-root-cert", ca_.certificate_path.string()}};
  for (const auto& name : kVariables) {
    expected.push_back({"simctl", "spawn", kUdid, "launchctl", "getenv", name});
  }
  const auto desired = applied_env(8080);
  for (const auto& name : kVariables) {
    expected.push_back(
        {"simctl", "spawn", kUdid, "launchctl", "setenv", name, desired[name].get<std::string>()});
  }
  expected.push_back({"simctl", "spawn", kUdid, "launchctl", "list"});
  expected.push_back({"simctl", "launch", "--terminate-running-process", kUdid, "com.example.app"});
  EXPECT_EQ(xcrun_.log(), expected);
  EXPECT_EQ(env(), desired);
  EXPECT_THAT(xcrun_.device(kUdid)["keychain"], ElementsAre(ca_.certificate_path.string()));

  const auto record = state().ios.at(kUdid);
  EXPECT_EQ(record.name, "iPhone 15");
  EXPECT_EQ(record.fingerprint_sha256, ca_.fingerprint_sha256);
  EXPECT_EQ(record.applied_proxy, "127.0.0.1:8080");
  EXPECT_EQ(record.applied_interposer, helper_path().string());
  PreviousProxyEnv previous;
  for (const auto& name : kVariables) previous[name] = std::nullopt;
  previous["http_proxy"] = "corp:3128";
  EXPECT_EQ(record.previous_proxy_env, previous);

  xcrun_.clear_log();
  EXPECT_THAT(manager_->restore_ios_simulators(), IsEmpty());
  std::vector<Argv> restored;
  for (const auto& [name, value] : previous) {
    restored.push_back(value ? Argv{"simctl", "spawn", kUdid, "launchctl", "setenv", name, *value}
                             : Argv{"simctl", "spawn", kUdid, "launchctl", "unsetenv", name});
  }
  restored.push_back({"simctl", "spawn", kUdid, "launchctl", "list"});
  restored.push_back({"simctl", "launch", "--terminate-running-process", kUdid, "com.example.app"});
  EXPECT_EQ(xcrun_.log(), restored);
  EXPECT_EQ(env(), (json{{"http_proxy", "corp:3128"}}));
  const auto after = state().ios.at(kUdid);
  EXPECT_EQ(after.fingerprint_sha256, ca_.fingerprint_sha256);
  EXPECT_EQ(after.applied_proxy, std::nullopt);
  EXPECT_EQ(after.applied_interposer, std::nullopt);
  EXPECT_THAT(after.previous_proxy_env, IsEmpty());
}

TEST_F(IosSetupTest, SecondSetUpOnTheSamePortReadsOnlyAndANewPortAppliesAgain) {
  add(kUdid, simulator());
  ASSERT_THAT(set_up().warnings, IsEmpty());
  const auto first = state().ios.at(kUdid);
  xcrun_.clear_log();

  const auto again = set_up();
  EXPECT_THAT(again.warnings, IsEmpty());
  EXPECT_THAT(again.ios_configured, IsEmpty());
  EXPECT_THAT(again.ios_apps_restarted, IsEmpty());
  std::vector<Argv> reads = {{"simctl", "list", "devices", "booted", "--json"}};
  for (const auto& name : kVariables)
    reads.push_back({"simctl", "spawn", kUdid, "launchctl", "getenv", name});
  EXPECT_EQ(xcrun_.log(), reads);

  xcrun_.clear_log();
  const auto moved = set_up(9191);
  EXPECT_THAT(moved.ios_configured, ElementsAre("iPhone 15"));
  EXPECT_EQ(env(), applied_env(9191));
  const auto record = state().ios.at(kUdid);
  EXPECT_EQ(record.previous_proxy_env, first.previous_proxy_env);
  EXPECT_EQ(record.applied_proxy, "127.0.0.1:9191");
  const auto log = xcrun_.log();
  EXPECT_EQ(std::ranges::count_if(
                log, [](const Argv& run) { return run.size() > 4 && run[4] == "getenv"; }),
            0);
  EXPECT_EQ(std::ranges::count_if(
                log, [](const Argv& run) { return run.size() > 4 && run[4] == "setenv"; }),
            8);
  EXPECT_EQ(log.back(), (Argv{"simctl", "spawn", kUdid, "launchctl", "list"}));
}

TEST_F(IosSetupTest, LibraryListCompositionsAndTheirRestore) {
  const std::string helper = helper_path().string();
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"another library", "/a.dylib", "/a.dylib:" + helper},
      {"helper already a piece", "/a.dylib:" + helper + ":/b.dylib",
       "/a.dylib:" + helper + ":/b.dylib"},
      {"blank", "   ", helper},
      {"unset", std::nullopt, helper},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_path());
    xcrun_.set_state({{"simulators", json::object()}});
    json before = json::object();
    if (c.before) before["DYLD_INSERT_LIBRARIES"] = *c.before;
    add(kUdid, simulator("iPhone 15", before));
    ASSERT_THAT(set_up().warnings, IsEmpty());
    EXPECT_EQ(env()["DYLD_INSERT_LIBRARIES"], c.after);
    ASSERT_THAT(manager_->restore_ios_simulators(), IsEmpty());
    // A blank value read back as unset (launchctl's empty answer), so it is removed.
    const bool kept = c.before && !common::trim_unicode_whitespace(*c.before).empty();
    const json restored = kept ? json{{"DYLD_INSERT_LIBRARIES", *c.before}} : json::object();
    EXPECT_EQ(env(), restored);
  }
}

TEST_F(IosSetupTest, FailuresAndOddSimulators) {
  struct Case {
    std::string name;
    std::map<std::string, json> simulators;
    std::vector<std::string> warnings;
    std::vector<std::string> configured;
    // UDIDs with a record afterwards.
    std::vector<std::string> recorded;
  };
  auto failing = [](json fail) {
    auto device = simulator("iPhone 15", {{"http_proxy", "corp:3128"}});
    device["fail"] = std::move(fail);
    return device;
  };
  const std::string long_udid(129, 'A');
  const std::vector<Case> cases = {
      {"no booted simulator", {}, {}, {}, {}},
      {"UDID with spaces is used trimmed",
       {{" " + std::string(kUdid) + " ", simulator()}},
       {},
       {"iPhone 15"},
       {kUdid}},
      {"UDID with an underscore",
       {{"AB_CD", simulator()}},
       {"Skipped a simulator with an invalid UDID: AB_CD"},
       {},
       {}},
      {"UDID of 129 characters",
       {{long_udid, simulator()}},
       {"Skipped a simulator with an invalid UDID: " + long_udid},
       {},
       {}},
      {"UDID of 128 characters",
       {{std::string(128, 'B'), simulator()}},
       {},
       {"iPhone 15"},
       {std::string(128, 'B')}},
      {"CA refused, variables applied",
       {{kUdid, failing({{"keychain", "  keychain locked  "}})}},
       {"Could not install the CA into iPhone 15: keychain locked"},
       {"iPhone 15"},
       {kUdid}},
      {"apps cannot be listed",
       {{kUdid, failing({{"jobs", "launchctl: no"}})}},
       {"Could not list running simulator apps for " + std::string(kUdid) + ": launchctl: no"},
       {"iPhone 15"},
       {kUdid}},
      {"fifth variable fails: all put back, no record",
       {{kUdid, failing({{"keychain", "no"}, {"setenv:no_proxy", "launchctl: denied"}})}},
       {"Could not install the CA into iPhone 15: no",
        "Could not set no_proxy for iPhone 15: launchctl: denied"},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_path());
    xcrun_.set_state({{"simulators", json::object()}});
    for (const auto& [udid, device] : c.simulators) add(udid, device);
    const auto result = set_up();
    EXPECT_EQ(result.warnings, c.warnings);
    EXPECT_EQ(result.ios_configured, c.configured);
    const auto saved = state();
    std::vector<std::string> recorded;
    for (const auto& [udid, record] : saved.ios) recorded.push_back(udid);
    EXPECT_EQ(recorded, c.recorded);
    EXPECT_TRUE(fs::exists(state_path()));
    EXPECT_TRUE(fs::exists(helper_path()));
  }
  // The rolled-back simulator holds exactly what it held before.
  EXPECT_EQ(env(), (json{{"http_proxy", "corp:3128"}}));
}

TEST_F(IosSetupTest, FailedCaInstallationIsTriedAgainNextTime) {
  auto device = simulator();
  device["fail"] = {{"keychain", "locked"}};
  add(kUdid, device);
  set_up();
  EXPECT_EQ(state().ios.at(kUdid).fingerprint_sha256, "");
  xcrun_.update(kUdid, {{"fail", json::object()}});
  xcrun_.clear_log();
  const auto again = set_up();
  EXPECT_THAT(again.ios_configured, ElementsAre("iPhone 15"));
  EXPECT_EQ(xcrun_.log()[1][1], "keychain");
  EXPECT_EQ(state().ios.at(kUdid).fingerprint_sha256, ca_.fingerprint_sha256);
}

TEST_F(IosSetupTest, RestoreWithAFailingVariableKeepsTheRecordAndRelaunchesNothing) {
  add(kUdid, simulator("iPhone 15", {{"HTTP_PROXY", "corp:1"}}));
  ASSERT_THAT(set_up().warnings, IsEmpty());
  const auto before = state();
  const auto text = testing::read_text(state_path());
  xcrun_.update(kUdid, {{"fail", {{"setenv:HTTP_PROXY", "denied"}}}});
  xcrun_.clear_log();
  const auto warnings = manager_->restore_ios_simulators();
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Could not restore HTTP_PROXY for iPhone 15: denied"});
  EXPECT_EQ(testing::read_text(state_path()), text);
  for (const auto& run : xcrun_.log()) EXPECT_NE(run[1], "launch");
  // The other seven were still put back.
  EXPECT_FALSE(env().contains("http_proxy"));
  EXPECT_EQ(env()["HTTP_PROXY"], "127.0.0.1:8080");
}

TEST_F(IosSetupTest, RestoreCases) {
  // Nothing recorded: the file is not written.
  EXPECT_THAT(manager_->restore_ios_simulators(), IsEmpty());
  EXPECT_FALSE(fs::exists(state_path()));

  DeviceSetupState saved;
  saved.ios.emplace("BAD_UDID", IosSetupRecord{.name = "Old", .applied_proxy = "127.0.0.1:1"});
  saved.ios.emplace(
      kUdid, IosSetupRecord{
                 .name = "All unset", .applied_proxy = "127.0.0.1:1", .previous_proxy_env = {}});
  for (const auto& name : kVariables) saved.ios.at(kUdid).previous_proxy_env[name] = std::nullopt;
  saved.ios.emplace("C0FFEE", IosSetupRecord{.name = "Only CA", .fingerprint_sha256 = "X"});
  ASSERT_TRUE(save_device_state(state_path(), saved));
  add(kUdid, simulator("All unset", applied_env(1)));
  const auto warnings = manager_->restore_ios_simulators();
  EXPECT_EQ(warnings,
            std::vector<std::string>{"Skipped simulator restore with an invalid UDID: Old"});
  EXPECT_EQ(env(), json::object());
  const auto after = state();
  EXPECT_EQ(after.ios.at("BAD_UDID"), saved.ios.at("BAD_UDID"));
  EXPECT_EQ(after.ios.at("C0FFEE"), saved.ios.at("C0FFEE"));
  EXPECT_EQ(after.ios.at(kUdid).applied_proxy, std::nullopt);
}

TEST_F(IosSetupTest, WithoutXcrunOrOffLoopback) {
  DeviceManager without(state_path(), {}, std::make_shared<DeviceToolRunner>());
  EXPECT_EQ(without.configure_ios_simulators({"127.0.0.1", 8080}, ca_).warnings,
            std::vector<std::string>{"xcrun is not available; iOS Simulator setup is skipped."});
  EXPECT_THAT(without.restore_ios_simulators(), IsEmpty());
  EXPECT_FALSE(fs::exists(state_path()));

  add(kUdid, simulator());
  const auto ipv6 = manager_->configure_ios_simulators({"::1", 8080}, ca_);
  EXPECT_EQ(ipv6.warnings,
            std::vector<std::string>{"iOS Simulators are pointed at 127.0.0.1 only, but the proxy "
                                     "listens on [::1]:8080; iOS Simulator setup is skipped."});
  EXPECT_FALSE(fs::exists(xcrun_.folder() / "xcrun-log.jsonl"));
}

TEST_F(IosSetupTest, HelperFileIsWrittenOnceReplacedWhenChangedAndOptional) {
  add(kUdid, simulator());
  set_up();
  struct stat first {};
  ASSERT_EQ(::stat(helper_path().c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0755u);
  EXPECT_EQ(testing::read_text(helper_path()).size(), simulator_helper_library().size());
  set_up();
  struct stat second {};
  ASSERT_EQ(::stat(helper_path().c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_mtim.tv_sec, first.st_mtim.tv_sec);

  testing::write_text(helper_path(), "changed");
  set_up();
  const auto bytes = testing::read_text(helper_path());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), simulator_helper_library().begin(),
                         simulator_helper_library().end(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));

  // A regular file where the helpers folder belongs: the set-up goes on without the helper.
  fs::remove(state_path());
  fs::remove_all(folder_ / "helpers");
  testing::write_text(folder_ / "helpers", "");
  xcrun_.set_state({{"simulators", json::object()}});
  add(kUdid, simulator("iPhone 15", {{"DYLD_INSERT_LIBRARIES", "/a.dylib"}}));
  const auto result = set_up();
  ASSERT_EQ(result.warnings.size(), 2u);
  EXPECT_THAT(result.warnings[0],
              ::testing::StartsWith("Could not prepare the iOS Simulator routing helper: could "
                                    "not create " +
                                    (folder_ / "helpers").string() + ": "));
  EXPECT_EQ(result.warnings[1],
            "The iOS Simulator routing helper is unavailable in this build; only apps that honor "
            "environment proxies can be captured.");
  EXPECT_EQ(env()["DYLD_INSERT_LIBRARIES"], "/a.dylib");
  EXPECT_FALSE(env().contains("TAMBERLOW_SIM_PROXY"));
  EXPECT_EQ(state().ios.at(kUdid).applied_interposer, std::nullopt);
}

TEST(DeviceTasks, IosWarningsComeBeforeAndroidWarnings) {
  const auto folder = testing::fresh_folder("tamberlow-device-tasks");
  DeviceManager none(folder / kDeviceStateFile, {}, std::make_shared<DeviceToolRunner>());
  const auto result = set_up_capture_devices(
      none, {"127.0.0.1", 8080}, LocalCa::of(testing::test_ca()), std::nullopt, true, true);
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"xcrun is not available; iOS Simulator setup is skipped.",
                                      "adb is not available; Android Emulator setup is skipped."}));
  const auto only_android = set_up_capture_devices(
      none, {"127.0.0.1", 8080}, LocalCa::of(testing::test_ca()), std::nullopt, false, true);
  EXPECT_EQ(only_android.warnings.size(), 1u);
  EXPECT_THAT(restore_capture_devices(none), IsEmpty());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace tamberlow::capture_devices
