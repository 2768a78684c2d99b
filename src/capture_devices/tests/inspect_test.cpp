#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/platform/testing/scripted_runner.hpp"

namespace tamberlow::capture_devices {
namespace {

using platform::testing::ScriptedCommandRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kAdb = "/sdk/platform-tools/adb";
constexpr const char* kXcrun = "/usr/bin/xcrun";
constexpr const char* kFingerprint = "AA:BB:CC";

// What Debian's adb prints with no emulator, the first time, when it starts its server.
constexpr std::string_view kRealEmptyListing = "List of devices attached\n\n";
constexpr std::string_view kRealDaemonStart =
    "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";

std::vector<std::string> get_proxy(const std::string& serial) {
  return {"-s", serial, "shell", "settings", "get", "global", "http_proxy"};
}
std::vector<std::string> get_version(const std::string& serial) {
  return {"-s", serial, "shell", "getprop", "ro.build.version.release"};
}

struct Manager {
  std::shared_ptr<ScriptedCommandRunner> runner = std::make_shared<ScriptedCommandRunner>();
  std::filesystem::path folder = testing::fresh_folder("tamberlow-inspect");
  DeviceManager manager;

  explicit Manager(DeviceTools tools)
      : manager(folder / kDeviceStateFile, std::move(tools), runner) {}
  ~Manager() { std::filesystem::remove_all(folder); }

  void on_adb(std::vector<std::string> arguments, ScriptedCommandRunner::Reply reply) {
    runner->on({kAdb, std::move(arguments)}, std::move(reply));
  }
};

TEST(DeviceInspection, WithoutToolsReportsSupportAndNothingElse) {
  Manager m({});
  const auto status = m.manager.inspect(kFingerprint);
  EXPECT_EQ(status, (CaptureDeviceStatus{.supported = true}));
  EXPECT_THAT(m.runner->calls(), IsEmpty());
  EXPECT_EQ(common::json::to_text(status),
            R"({"supported":true,"iosSupported":false,"androidSupported":false,)"
            R"("iosSimulators":[],"androidEmulators":[],"warnings":[]})");
}

TEST(DeviceInspection, UnreadableStateIsAWarningBeforeTheListsAndToolFailuresFollowInOrder) {
  Manager m({.adb = kAdb, .xcrun = kXcrun});
  testing::write_text(m.folder / kDeviceStateFile, "{");
  m.runner->on({kXcrun, {"simctl", "list", "devices", "booted", "--json"}},
               ScriptedCommandRunner::failed("  CoreSimulator is not running\n"));
  m.on_adb(
      {"devices", "-l"},
      ScriptedCommandRunner::ok("List of devices attached\nemulator-5554\tdevice model:Pixel_8\n"));
  m.on_adb(get_version("emulator-5554"), ScriptedCommandRunner::ok("14\n"));
  m.on_adb(get_proxy("emulator-5554"), ScriptedCommandRunner::ok("null\n"));

  const auto status = m.manager.inspect(kFingerprint);
  ASSERT_EQ(status.warnings.size(), 2u);
  EXPECT_THAT(status.warnings[0], ::testing::StartsWith("capture device state is invalid: "));
  EXPECT_EQ(status.warnings[1],
            "xcrun simctl could not list simulators: CoreSimulator is not running");
  ASSERT_EQ(status.android_emulators.size(), 1u);
  EXPECT_EQ(status.android_emulators[0], (AndroidEmulatorView{.serial = "emulator-5554",
                                                              .name = "Pixel 8",
                                                              .state = "device",
                                                              .android_version = "14"}));
  EXPECT_TRUE(status.ios_supported);
  EXPECT_TRUE(status.android_supported);

  Manager failing({.adb = kAdb});
  failing.on_adb({"devices", "-l"}, ScriptedCommandRunner::failed("error: protocol fault\n"));
  EXPECT_EQ(failing.manager.inspect(kFingerprint).warnings,
            std::vector<std::string>{"adb could not list devices: error: protocol fault"});
}

TEST(DeviceInspection, AdbDeviceLines) {
  struct Case {
    std::string line;
    std::optional<AdbDeviceEntry> entry;
  };
  const std::vector<Case> cases = {
      {"List of devices attached", std::nullopt},
      {"", std::nullopt},
      {"   \t", std::nullopt},
      {"* daemon started successfully", std::nullopt},
      {"adb server version (41) doesn't match this client (39); killing...", std::nullopt},
      {"emulator-5554\tdevice product:sdk_gphone64_arm64 model:sdk_gphone64_arm64 device:emu64a",
       AdbDeviceEntry{"emulator-5554", "sdk gphone64 arm64", "device"}},
      {"  emulator-5556 device  ", AdbDeviceEntry{"emulator-5556", "emulator-5556", "device"}},
      {"emulator-5556 device model:A model:B_c", AdbDeviceEntry{"emulator-5556", "B c", "device"}},
      {"emulator-5556 device model:", AdbDeviceEntry{"emulator-5556", "", "device"}},
      {"emulator-5558\toffline", std::nullopt},
      {"emulator-5558\tunauthorized", std::nullopt},
      {"R58M123ABC\tdevice model:SM_G991B", std::nullopt},
      {"emulator-\tdevice", AdbDeviceEntry{"emulator-", "emulator-", "device"}},
      {"emulator\tdevice", std::nullopt},
      {"emulator-5554", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_adb_device_line(c.line), c.entry);
  }
}

TEST(DeviceInspection, ListingKeepsOnlyRunningEmulatorsAndTheRealEmptyOutputGivesNone) {
  Manager m({.adb = kAdb});
  m.on_adb({"devices", "-l"},
           ScriptedCommandRunner::ok("List of devices attached\n"
                                     "emulator-5554\tdevice product:sdk model:sdk_gphone64_arm64\n"
                                     "emulator-5556\toffline\n"
                                     "0123456789ABCDEF\tdevice model:Pixel_7\n\n"));
  m.on_adb(get_version("emulator-5554"), ScriptedCommandRunner::failed("error: closed"));
  m.on_adb(get_proxy("emulator-5554"), ScriptedCommandRunner::failed("error: closed"));
  auto views = m.manager.inspect_android_emulators(nullptr, kFingerprint);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ((*views)[0],
            (AndroidEmulatorView{
                .serial = "emulator-5554", .name = "sdk gphone64 arm64", .state = "device"}));

  ScriptedCommandRunner::Reply empty = ToolOutput{.stdout_text = std::string(kRealEmptyListing),
                                                  .stderr_text = std::string(kRealDaemonStart),
                                                  .success = true};
  Manager real({.adb = kAdb});
  real.on_adb({"devices", "-l"}, empty);
  auto none = real.manager.inspect_android_emulators(nullptr, kFingerprint);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());

  Manager broken({.adb = kAdb});
  broken.on_adb({"devices", "-l"},
                std::unexpected(platform::PlatformError::command_failed(
                    "/sdk/platform-tools/adb could not run: Permission denied")));
  EXPECT_EQ(broken.manager.inspect_android_emulators(nullptr, kFingerprint).error(),
            "/sdk/platform-tools/adb could not run: Permission denied");
}

TEST(DeviceInspection, EmulatorViewsAndNotesFollowTheRecordAndTheLiveProxy) {
  struct Case {
    std::string name;
    std::string live_proxy;
    std::optional<AndroidSetupRecord> record;
    std::optional<std::string> proxy;
    bool proxy_configured, ca_installed, transparent;
    std::optional<std::string> note;
  };
  const AndroidSetupRecord full{.name = "P",
                                .applied_proxy = "10.0.2.2:8080",
                                .fingerprint_sha256 = kFingerprint,
                                .relay = AndroidRelayPorts{41000, 41001}};
  auto without_relay = full;
  without_relay.relay.reset();
  auto rotated = full;
  rotated.fingerprint_sha256 = "OLD:CA";
  auto with_credentials = without_relay;
  with_credentials.applied_proxy = "user:secret@10.0.2.2:8080";
  with_credentials.fingerprint_sha256.reset();
  const std::string wide =
      "System-wide capture is configured for this boot: global proxy, Android 14+ CA trust and "
      "transparent redirect for apps that ignore the proxy. Restart apps that were already "
      "running before setup.";
  const std::string ca_only =
      "CA is installed for this boot. Restart apps or reboot if HTTPS still fails; Play Store "
      "images without root cannot inject system CAs.";
  const std::string proxy_only =
      "Proxy is configured, but the emulator CA is not installed. Play Store images block "
      "system CA injection.";
  const std::vector<Case> cases = {
      {"no record", "10.0.2.2:8080", std::nullopt, "10.0.2.2:8080", false, false, false, {}},
      {"null proxy", "null", std::nullopt, std::nullopt, false, false, false, {}},
      {"cleared proxy", ":0", full, std::nullopt, false, true, false, ca_only},
      {"empty proxy", "", std::nullopt, std::nullopt, false, false, false, {}},
      {"everything", " 10.0.2.2:8080\n", full, "10.0.2.2:8080", true, true, true, wide},
      {"no relay", "10.0.2.2:8080", without_relay, "10.0.2.2:8080", true, true, false, ca_only},
      {"rotated CA", "10.0.2.2:8080", rotated, "10.0.2.2:8080", true, false, true, proxy_only},
      {"masked but compared unmasked", "user:secret@10.0.2.2:8080", with_credentials,
       "***@10.0.2.2:8080", true, false, false, proxy_only},
      {"proxy changed", "10.0.2.2:9090", full, "10.0.2.2:9090", false, true, false, ca_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m({.adb = kAdb});
    m.on_adb({"devices", "-l"}, ScriptedCommandRunner::ok("emulator-5554 device\n"));
    m.on_adb(get_version("emulator-5554"), ScriptedCommandRunner::ok("\n"));
    m.on_adb(get_proxy("emulator-5554"), ScriptedCommandRunner::ok(c.live_proxy));
    AndroidRecords records;
    if (c.record) records.emplace("emulator-5554", *c.record);
    auto views = m.manager.inspect_android_emulators(&records, kFingerprint);
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 1u);
    const auto& view = views->front();
    EXPECT_EQ(view.android_version, std::nullopt);
    EXPECT_EQ(view.proxy, c.proxy);
    EXPECT_EQ(view.proxy_configured, c.proxy_configured);
    EXPECT_EQ(view.ca_installed, c.ca_installed);
    EXPECT_EQ(view.ca_fingerprint_sha256,
              c.ca_installed ? std::optional<std::string>(kFingerprint) : std::nullopt);
    EXPECT_EQ(view.transparent_configured, c.transparent);
    EXPECT_EQ(view.note, c.note);
  }
}

TEST(DeviceInspection, EmulatorViewJsonKeysInOrder) {
  AndroidEmulatorView view{.serial = "emulator-5554", .name = "P", .state = "device"};
  EXPECT_EQ(common::json::to_text(view),
            R"({"serial":"emulator-5554","name":"P","state":"device","androidVersion":null,)"
            R"("proxy":null,"proxyConfigured":false,"caInstalled":false,)"
            R"("caFingerprintSha256":null,"transparentConfigured":false,"note":null})");
  EXPECT_EQ(
      common::json::to_text(CaptureDeviceSetupResult{.android_configured = {"P"}}),
      R"({"iosConfigured":[],"iosAppsRestarted":[],"androidConfigured":["P"],"warnings":[]})");
}

TEST(SimulatorListing, SimctlJsonCases) {
  struct Case {
    std::string name;
    std::string json;
    std::expected<std::vector<SimctlDevice>, std::string> devices;
  };
  auto booted = [](std::string udid, std::string name, std::string runtime) {
    return SimctlDevice{std::move(udid), std::move(name), std::move(runtime), "Booted"};
  };
  using Devices = std::vector<SimctlDevice>;
  const std::vector<Case> cases = {
      {"not JSON", "{", std::unexpected("")},
      {"devices is an array", R"({"devices":[]})",
       std::unexpected("simctl JSON has no devices object")},
      {"no devices", R"({"other":{}})", std::unexpected("simctl JSON has no devices object")},
      {"top level array", R"([])", std::unexpected("simctl JSON has no devices object")},
      {"empty", R"({"devices":{}})", Devices{}},
      {"skipped elements",
       R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-17-2":[)"
       R"({"udid":"A","name":"Off","state":"Shutdown"},{"udid":"B","state":"booted"},)"
       R"({"name":"NoUdid","state":"Booted"},{"udid":7,"state":"Booted"},3,)"
       R"({"udid":"C","state":"Booted"}],"x":{"udid":"D","state":"Booted"}}})",
       Devices{booted("C", "C", "iOS 17.2")}},
      {"sorted by name, equal names in runtime order",
       R"({"devices":{"com.apple.CoreSimulator.SimRuntime.iOS-18-0":[)"
       R"({"udid":"2","name":"iPhone 15","state":"Booted"}],)"
       R"("com.apple.CoreSimulator.SimRuntime.iOS-17-2":[)"
       R"({"udid":"1","name":"iPhone 15","state":"Booted"},)"
       R"({"udid":"3","name":"Apple TV","state":"Booted"}]}})",
       Devices{booted("3", "Apple TV", "iOS 17.2"), booted("1", "iPhone 15", "iOS 17.2"),
               booted("2", "iPhone 15", "iOS 18.0")}},
      {"runtime without dot and dash", R"({"devices":{"plain":[{"udid":"1","state":"Booted"}]}})",
       Devices{booted("1", "1", "plain")}},
      {"runtime with several dashes",
       R"({"devices":{"a.b.watchOS-10-1-2":[{"udid":"1","name":"W","state":"Booted"}]}})",
       Devices{booted("1", "W", "watchOS 10.1.2")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_simctl_devices(c.json);
    if (c.devices) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.devices);
    } else if (c.devices.error().empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_THAT(parsed.error(), ::testing::StartsWith("invalid simctl JSON: "));
    } else {
      EXPECT_EQ(parsed, c.devices);
    }
  }
}

TEST(SimulatorListing, ViewsFollowTheRecordsAndTheCurrentCa) {
  Manager m({.xcrun = kXcrun});
  m.runner->on({kXcrun, {"simctl", "list", "devices", "booted", "--json"}},
               ScriptedCommandRunner::ok(
                   R"({"devices":{"r.iOS-17-2":[{"udid":"U1","name":"A","state":"Booted"},)"
                   R"({"udid":"U2","name":"B","state":"Booted"},)"
                   R"({"udid":"U3","name":"C","state":"Booted"}]}})"));
  IosRecords records;
  records.emplace("U1", IosSetupRecord{.name = "A",
                                       .fingerprint_sha256 = kFingerprint,
                                       .applied_proxy = "127.0.0.1:8080"});
  records.emplace(
      "U2", IosSetupRecord{
                .name = "B", .fingerprint_sha256 = "OLD:CA", .applied_proxy = "127.0.0.1:8080"});
  auto views = m.manager.list_ios_simulators(&records, kFingerprint);
  ASSERT_TRUE(views) << views.error();
  EXPECT_THAT(
      *views,
      ElementsAre(IosSimulatorView{"U1", "A", "iOS 17.2", "Booted", true, kFingerprint, true},
                  IosSimulatorView{"U2", "B", "iOS 17.2", "Booted", false, {}, true},
                  IosSimulatorView{"U3", "C", "iOS 17.2", "Booted", false, {}, false}));
  EXPECT_EQ(common::json::to_text(views->at(1)),
            R"({"udid":"U2","name":"B","runtime":"iOS 17.2","state":"Booted",)"
            R"("caInstalled":false,"caFingerprintSha256":null,"proxyConfigured":true})");
}

TEST(DeviceText, MaskingQuotingAndSettingValues) {
  const std::vector<std::pair<std::string, std::string>> masks = {
      {"10.0.2.2:8080", "10.0.2.2:8080"},
      {"user:pw@host:3128", "***@host:3128"},
      {"a@b@host:1", "***@host:1"},
      {"@", "***@"},
  };
  for (const auto& [text, masked] : masks) EXPECT_EQ(mask_proxy_credentials(text), masked);

  const std::vector<std::pair<std::string, std::string>> quotes = {
      {"10.0.2.2:8080", "10.0.2.2:8080"},
      {"root:root", "root:root"},
      {"/system/etc/security/cacerts/1a2b3c4d.0", "/system/etc/security/cacerts/1a2b3c4d.0"},
      {"u%40x+y=z,@A_b-", "u%40x+y=z,@A_b-"},
      {"", "''"},
      {"a b", "'a b'"},
      {"x;$(id)", "'x;$(id)'"},
      {"it's", "'it'\\''s'"},
      {"[::1]:80", "'[::1]:80'"},
  };
  for (const auto& [word, quoted] : quotes) EXPECT_EQ(shell_quote(word), quoted) << word;

  EXPECT_EQ(non_null_setting_value(std::nullopt), std::nullopt);
  EXPECT_EQ(non_null_setting_value(""), std::nullopt);
  EXPECT_EQ(non_null_setting_value("null"), std::nullopt);
  EXPECT_EQ(non_null_setting_value(":0"), ":0");
  EXPECT_EQ(non_null_setting_value("NULL"), "NULL");
}

}  // namespace
}  // namespace tamberlow::capture_devices
