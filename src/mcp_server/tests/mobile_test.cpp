#include "tamberlow/mcp_server/mobile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "tamberlow/common/json.hpp"
#include "tamberlow/mcp_server/stdio.hpp"
#include "temp_root.hpp"

namespace tamberlow::mcp_server::mobile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNote =
    "Read-only discovery. To route booted simulators/emulators through Tamberlow, keep capture "
    "running and approve configure_capture_devices from the MCP approvals page.";

constexpr std::string_view kSimctlListing = R"({"devices": {
  "com.apple.CoreSimulator.SimRuntime.iOS-17-2": [
    {"udid": "U-ALPHA", "name": "alpha", "state": "Booted", "isAvailable": true},
    {"udid": "U-TWIN-17", "name": "Twin", "state": "Booted"},
    {"udid": "U-OFF", "name": "Off", "state": "Shutdown", "isAvailable": true},
    {"udid": "U-GONE", "name": "Gone", "state": "Booted", "isAvailable": false},
    {"udid": "U-NONAME", "state": "Booted", "name": 7},
    {"udid": 12, "name": "No udid", "state": "Booted"},
    {"udid": "U-LOWER", "name": "Lower", "state": "booted"},
    "not a device"
  ],
  "com.apple.CoreSimulator.SimRuntime.iOS-16-4": [
    {"udid": "U-ZETA", "name": "Zeta", "state": "Booted", "isAvailable": "yes"},
    {"udid": "U-TWIN-16", "name": "Twin", "state": "Booted"}
  ],
  "com.apple.CoreSimulator.SimRuntime.watchOS-10-0": {"udid": "U-ODD"}
}})";

Json simulator(std::string udid, std::string name, std::string runtime) {
  return Json{{"udid", std::move(udid)},
              {"name", std::move(name)},
              {"runtime", std::move(runtime)},
              {"state", "Booted"}};
}

const Json kSimulators = Json::array({
    simulator("U-TWIN-16", "Twin", "iOS 16.4"),
    simulator("U-TWIN-17", "Twin", "iOS 17.2"),
    simulator("U-NONAME", "U-NONAME", "iOS 17.2"),
    simulator("U-ZETA", "Zeta", "iOS 16.4"),
    simulator("U-ALPHA", "alpha", "iOS 17.2"),
});

constexpr std::string_view kAdbListing =
    "* daemon not running; starting now at tcp:5037\n"
    "* daemon started successfully\n"
    "List of devices attached\r\n"
    "emulator-5554          device product:sdk_gphone64_arm64 model:sdk_gphone64_arm64 "
    "device:emu64a transport_id:1\r\n"
    "emulator-5556\toffline transport_id:2\n"
    "emulator-5558          unauthorized transport_id:3\n"
    "R58M12345AB            device usb:1-1 product:x model:Pixel_7 transport_id:4\n"
    "emulator-5560          device transport_id:5\n"
    "emulator-5562 device model:first model:second_one\n"
    "adb server version (41) doesn't match this client (40); killing...\n"
    "emulator-\tdevice\n"
    "emulator-5564\n"
    "\n";

Json emulator(std::string serial, std::string name) {
  return Json{{"serial", std::move(serial)}, {"name", std::move(name)}, {"state", "device"}};
}

const Json kEmulators = Json::array({
    emulator("emulator-5554", "sdk gphone64 arm64"),
    emulator("emulator-5560", "emulator-5560"),
    emulator("emulator-5562", "second one"),
    emulator("emulator-", "emulator-"),
});

TEST(MobileParsers, BootedSimulatorsAreAvailableOnesSortedByNameInRuntimeOrder) {
  EXPECT_EQ(parse_booted_simulators(kSimctlListing), kSimulators);
  for (const std::string_view odd : {"", "not json", "[]", R"({"devices": []})", R"({"x": {}})",
                                     R"({"devices": {"a": [1, null]}})"}) {
    EXPECT_EQ(parse_booted_simulators(odd), Json::array()) << odd;
  }
}

TEST(MobileParsers, RuntimeLabels) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"com.apple.CoreSimulator.SimRuntime.iOS-17-2", "iOS 17.2"},
      {"com.apple.CoreSimulator.SimRuntime.watchOS-10-0-1", "watchOS 10.0.1"},
      {"com.apple.CoreSimulator.SimRuntime.xrOS", "xrOS"},
      {"iOS-18", "iOS 18"},
      {"trailing.", ""},
  };
  for (const auto& [identifier, label] : cases) {
    EXPECT_EQ(simulator_runtime_label(identifier), label) << identifier;
  }
}

TEST(MobileParsers, EmulatorsInTheDeviceStateOnly) {
  EXPECT_EQ(parse_adb_emulators(kAdbListing), kEmulators);
  EXPECT_EQ(parse_adb_emulators(""), Json::array());
  EXPECT_EQ(parse_adb_emulators("List of devices attached\n\n"), Json::array());
}

// A folder of fake tools and folders for the environment discovery reads; every fake appends
// its name and arguments to `runs` so a test sees what ran.
class DiscoveryTest : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) {
    const fs::path path = root_.path() / name;
    fs::create_directories(path);
    return path;
  }

  // A shell script that records its run, refuses any argv but `expected` and then runs `body`.
  void tool(const fs::path& path, std::string_view expected, std::string_view body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"" << path.string() << " $*\" >> '" << runs_file().string()
                        << "'\n"
                        << "if [ \"$*\" != '" << expected << "' ]; then\n"
                        << "  echo \"unexpected arguments: $*\" >&2; exit 64\nfi\n"
                        << body << "\n";
    fs::permissions(path, fs::perms(0755));
  }

  void xcrun(const fs::path& dir, std::string_view body) {
    tool(dir / "xcrun", "simctl list devices booted --json", body);
  }
  void adb(const fs::path& path, std::string_view body) { tool(path, "devices -l", body); }

  static std::string printing(std::string_view text) {
    return "cat <<'FIXTURE'\n" + std::string(text) + "\nFIXTURE";
  }

  void state_file(std::string_view text) {
    std::ofstream(root_.path() / "capture-devices-state.json", std::ios::binary) << text;
  }

  fs::path runs_file() const { return root_.path() / "runs.txt"; }

  std::string runs() const {
    std::ifstream in(runs_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Json discover(std::chrono::milliseconds limit = kToolTimeLimit) {
    DiscoveryOptions options{
        .environment = [this](const char* name) -> std::optional<std::string> {
          auto found = env_.find(name);
          if (found == env_.end()) return std::nullopt;
          return found->second;
        },
        .time_limit = limit,
    };
    return discover_devices(root_.path(), Json{{"listenPort", 9090}}, options);
  }

  traffic_storage::testing::TempRoot root_;
  std::map<std::string, std::string> env_;
};

TEST_F(DiscoveryTest, JoinsTheListingsWithTheSavedRecords) {
  const fs::path bin = folder("bin");
  const fs::path sdk = folder("sdk");
  xcrun(bin, printing(kSimctlListing));
  adb(sdk / "platform-tools" / "adb", printing(kAdbListing));
  // Found on the search path too, but the SDK's comes first.
  adb(bin / "adb", "echo 'path adb ran'");
  env_ = {{"PATH", bin.string()}, {"ANDROID_SDK_ROOT", sdk.string()}};
  state_file(R"({"version": 1, "other": true,
    "ios": {
      "U-ALPHA": {"name": "alpha", "fingerprintSha256": "ab12", "installedAt": "2026-01-02T03:04:05Z",
                  "appliedProxy": null, "appliedInterposer": "/data/helpers/lib.dylib"},
      "U-ZETA": 5,
      "U-TWIN-16": {"name": 3, "appliedProxy": "127.0.0.1:9090"}
    },
    "android": {
      "emulator-5554": {"name": "Pixel", "fingerprintSha256": "cd34", "originalProxy": null,
                        "appliedProxy": "10.0.2.2:9090", "relay": {"tlsPort": 1, "httpPort": 2}},
      "emulator-5560": {"name": "Other", "appliedProxy": null,
                        "appliedInterposer": "x", "relay": null},
      "emulator-5562": [1, 2]
    }})");

  const Json unrecorded{{"recorded", false}, {"proxyConfigured", false}};
  Json simulators = kSimulators;
  simulators[0]["setup"] =
      Json{{"recorded", true},       {"name", nullptr},         {"caFingerprintSha256", nullptr},
           {"installedAt", nullptr}, {"proxyConfigured", true}, {"interposerApplied", false}};
  simulators[1]["setup"] = unrecorded;
  simulators[2]["setup"] = unrecorded;
  simulators[3]["setup"] =
      Json{{"recorded", true},       {"name", nullptr},          {"caFingerprintSha256", nullptr},
           {"installedAt", nullptr}, {"proxyConfigured", false}, {"interposerApplied", false}};
  simulators[4]["setup"] = Json{{"recorded", true},
                                {"name", "alpha"},
                                {"caFingerprintSha256", "ab12"},
                                {"installedAt", "2026-01-02T03:04:05Z"},
                                {"proxyConfigured", true},
                                {"interposerApplied", true}};
  Json emulators = kEmulators;
  emulators[0]["setup"] = Json{{"recorded", true},
                               {"name", "Pixel"},
                               {"appliedProxy", "10.0.2.2:9090"},
                               {"originalProxy", nullptr},
                               {"caFingerprintSha256", "cd34"},
                               {"proxyConfigured", true},
                               {"transparentRoutingConfigured", true}};
  emulators[1]["setup"] = Json{{"recorded", true},
                               {"name", "Other"},
                               {"appliedProxy", nullptr},
                               {"originalProxy", nullptr},
                               {"caFingerprintSha256", nullptr},
                               {"proxyConfigured", false},
                               {"transparentRoutingConfigured", false}};
  emulators[2]["setup"] = Json{{"recorded", true},
                               {"name", nullptr},
                               {"appliedProxy", nullptr},
                               {"originalProxy", nullptr},
                               {"caFingerprintSha256", nullptr},
                               {"proxyConfigured", false},
                               {"transparentRoutingConfigured", false}};
  emulators[3]["setup"] = unrecorded;

  const Json found = discover();
  EXPECT_EQ(found, (Json{{"androidEmulators", emulators},
                         {"androidSupported", true},
                         {"captureSettings", {{"listenPort", 9090}}},
                         {"iosSimulators", simulators},
                         {"iosSupported", true},
                         {"note", kNote},
                         {"warnings", Json::array()}}));
  EXPECT_EQ(runs(),
            fmt::format("{} simctl list devices booted --json\n{} devices -l\n",
                        (bin / "xcrun").string(), (sdk / "platform-tools" / "adb").string()));

  // A state file that does not read leaves every device unrecorded, without a warning.
  for (const std::string_view text : {"{not json", "[1, 2]", R"({"ios": [], "android": 3})"}) {
    state_file(text);
    const Json again = discover();
    EXPECT_EQ(again["warnings"], Json::array());
    for (const auto& list : {again["iosSimulators"], again["androidEmulators"]}) {
      for (const auto& device : list) EXPECT_EQ(device["setup"], unrecorded) << text;
    }
  }
}

TEST_F(DiscoveryTest, FailedAndMissingToolsBecomeWarnings) {
  const fs::path bin = folder("bin");
  const fs::path home = folder("home");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Json warnings;
    bool android_supported;
  };
  const fs::path home_adb = home / "Android/Sdk/platform-tools/adb";
  const Case cases[] = {
      {"no tools", [] {},
       Json::array({"iOS Simulator discovery unavailable (xcrun): No such file or directory",
                    "Android Emulator discovery unavailable (adb was not found)."}),
       false},
      {"both fail",
       [&] {
         xcrun(bin, "echo '  simctl broke \n' >&2; exit 1");
         adb(home_adb, "printf '\\tno server\\n' >&2; exit 2");
       },
       Json::array({"iOS Simulator discovery failed: simctl broke",
                    "Android Emulator discovery failed: no server"}),
       true},
      {"adb only on the search path",
       [&] {
         fs::remove(bin / "xcrun");
         fs::remove(home_adb);
         // Refusing "version" still shows that it starts.
         tool(bin / "adb", "devices -l", "exit 0");
       },
       Json::array({"iOS Simulator discovery unavailable (xcrun): No such file or directory"}),
       true},
  };
  env_ = {{"PATH", bin.string()}, {"HOME", home.string()}};
  for (const auto& c : cases) {
    c.arrange();
    const Json found = discover();
    EXPECT_EQ(found["warnings"], c.warnings) << c.name;
    EXPECT_EQ(found["androidSupported"], c.android_supported) << c.name;
    EXPECT_EQ(found["iosSupported"], true) << c.name;
    EXPECT_EQ(found["iosSimulators"], Json::array()) << c.name;
    EXPECT_EQ(found["androidEmulators"], Json::array()) << c.name;
  }
}

TEST_F(DiscoveryTest, AToolThatNeverEndsIsCutAtTheBoundWithItsChildren) {
  const fs::path bin = folder("bin");
  const fs::path sdk = folder("sdk");
  // The sleeping child keeps standard output open: only killing the group ends the run.
  adb(sdk / "platform-tools" / "adb", "sleep 1000 & wait");
  env_ = {{"PATH", bin.string()}, {"ANDROID_HOME", sdk.string()}};
  Json found = discover(std::chrono::milliseconds(300));
  EXPECT_EQ(found["warnings"],
            Json::array({"iOS Simulator discovery unavailable (xcrun): No such file or directory",
                         "Android Emulator discovery failed: adb did not finish within 0.3 "
                         "seconds"}));
  EXPECT_EQ(found["androidSupported"], true);

  fs::remove_all(sdk);
  xcrun(bin, "sleep 1000 & wait");
  found = discover(std::chrono::milliseconds(300));
  EXPECT_EQ(found["warnings"],
            Json::array({"iOS Simulator discovery failed: xcrun did not finish within 0.3 seconds",
                         "Android Emulator discovery unavailable (adb was not found)."}));
}

TEST_F(DiscoveryTest, AnAdbOnTheSearchPathThatHangsOnVersionStillCounts) {
  const fs::path bin = folder("bin");
  std::ofstream(bin / "adb") << "#!/bin/sh\nif [ \"$1\" = version ]; then sleep 1000 & wait; fi\n"
                             << "echo 'List of devices attached'\n"
                             << "echo 'emulator-5554 device'\n";
  fs::permissions(bin / "adb", fs::perms(0755));
  env_ = {{"PATH", bin.string()}};
  const Json found = discover(std::chrono::milliseconds(300));
  EXPECT_EQ(found["androidSupported"], true);
  EXPECT_EQ(found["androidEmulators"],
            Json::array({Json{{"serial", "emulator-5554"},
                              {"name", "emulator-5554"},
                              {"state", "device"},
                              {"setup", {{"recorded", false}, {"proxyConfigured", false}}}}}));
}

TEST_F(DiscoveryTest, RelativeSearchPathEntriesAndRootsRunNothing) {
  const fs::path work = folder("work");
  for (const auto& planted :
       {work / "adb", work / "xcrun", work / "platform-tools" / "adb",
        work / "sdk" / "platform-tools" / "adb", work / "Android/Sdk/platform-tools/adb",
        work / "bin" / "adb", work / "bin" / "xcrun"}) {
    tool(planted, "never", "exit 0");
  }
  const fs::path before = fs::current_path();
  fs::current_path(work);
  env_ = {{"PATH", ".::bin:sdk"}, {"ANDROID_HOME", ""}, {"ANDROID_SDK_ROOT", "sdk"}, {"HOME", ""}};
  const Json found = discover();
  env_["HOME"] = ".";
  const Json again = discover();
  fs::current_path(before);
  const Json warnings =
      Json::array({"iOS Simulator discovery unavailable (xcrun): No such file or directory",
                   "Android Emulator discovery unavailable (adb was not found)."});
  EXPECT_EQ(found["warnings"], warnings);
  EXPECT_EQ(again["warnings"], warnings);
  EXPECT_EQ(found["androidSupported"], false);
  EXPECT_EQ(runs(), "");
}

// The server answers one request at a time: an adb that never ends must not stop it for good,
// nor read the agent's messages meant for the server.
TEST_F(DiscoveryTest, TheServerAnswersAgainOnceAHungListingIsCut) {
  const fs::path sdk = folder("sdk");
  const fs::path swallowed = root_.path() / "swallowed.txt";
  adb(sdk / "platform-tools" / "adb", "cat >> '" + swallowed.string() + "'\nsleep 1000 & wait");
  env_ = {{"ANDROID_HOME", sdk.string()}};
  int input[2];
  int output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  stdio::StdioOptions options{
      .data_root = root_.path() / "data",
      .streams = {.input = input[0], .output = output[1]},
      .discovery = {.environment = [this](const char* name) -> std::optional<std::string> {
                      auto found = env_.find(name);
                      if (found == env_.end()) return std::nullopt;
                      return found->second;
                    },
                    .time_limit = std::chrono::milliseconds(500)},
  };
  int code = -1;
  std::thread server([&] {
    code = stdio::run_stdio(options);
    ::close(output[1]);
  });
  auto send = [&](std::string_view line) {
    ASSERT_EQ(::write(input[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_mobile_devices"}})"
       "\n");
  // Once adb runs, the next request waits in the server's input.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (runs().empty() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
       "\n");
  ::close(input[1]);
  std::string replies;
  char block[4096];
  for (ssize_t got; (got = ::read(output[0], block, sizeof block)) > 0;) replies.append(block, got);
  server.join();
  ::close(input[0]);
  ::close(output[0]);

  EXPECT_EQ(code, 0);
  const auto newline = replies.find('\n');
  ASSERT_NE(newline, std::string::npos) << replies;
  auto first = common::json::parse_dynamic(replies.substr(0, newline));
  ASSERT_TRUE(first) << replies;
  auto result =
      common::json::parse_dynamic((*first)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(result) << replies;
  EXPECT_EQ((*result)["warnings"].back(),
            "Android Emulator discovery failed: adb did not finish within 0.5 seconds");
  EXPECT_EQ(replies.substr(newline + 1), R"({"id":2,"jsonrpc":"2.0","result":{}})"
                                         "\n");
  EXPECT_EQ(fs::file_size(swallowed), 0u);
}

}  // namespace
}  // namespace tamberlow::mcp_server::mobile
