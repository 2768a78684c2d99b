#include <stdio.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/common/atomic_file.hpp"

namespace tamberlow::capture_devices {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using testing::emulator;
using ::testing::EndsWith;
using testing::FakeAdb;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Argv = std::vector<std::string>;

constexpr const char* kSerial = "emulator-5554";
constexpr const char* kName = "sdk gphone64 x86 64";
constexpr AndroidRelayPorts kRelay{41000, 41001};

std::string joined(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string conscrypt_script(const std::string& file) {
  const std::string apex = "/apex/com.android.conscrypt/cacerts";
  return joined({
      "set -e",
      "DIR=/data/local/tmp/tamberlow-cacerts",
      "rm -rf \"$DIR\"",
      "mkdir -p \"$DIR\"",
      "cp " + apex + "/* \"$DIR/\" 2>/dev/null || true",
      "cp /system/etc/security/cacerts/" + file + " \"$DIR/" + file + "\"",
      "chmod 755 \"$DIR\"",
      "chmod 644 \"$DIR\"/*",
      "chown -R system:system \"$DIR\" 2>/dev/null || true",
      "for ns in 1 $(pidof zygote64 2>/dev/null) $(pidof webview_zygote 2>/dev/null) $(pidof "
      "zygote 2>/dev/null); do",
      "  if [ -n \"$ns\" ]; then",
      "    nsenter -t \"$ns\" -m -- mount --bind \"$DIR\" " + apex + " 2>/dev/null || true",
      "  fi",
      "done",
      "test -f " + apex + "/" + file,
  });
}

const std::string kCleanup = joined({
    "iptables -t nat -D OUTPUT -j TBW_CAPTURE 2>/dev/null || true",
    "iptables -t nat -F TBW_CAPTURE 2>/dev/null || true",
    "iptables -t nat -X TBW_CAPTURE 2>/dev/null || true",
});

std::string redirect_script(int tls, int http) {
  return joined({
      "set -e",
      "iptables -t nat -D OUTPUT -j TBW_CAPTURE 2>/dev/null || true",
      "iptables -t nat -F TBW_CAPTURE 2>/dev/null || true",
      "iptables -t nat -X TBW_CAPTURE 2>/dev/null || true",
      "iptables -t nat -N TBW_CAPTURE",
      "iptables -t nat -A TBW_CAPTURE -m owner --uid-owner 10000-19999 -p tcp --dport 443 -j "
      "REDIRECT --to-ports " +
          std::to_string(tls),
      "iptables -t nat -A TBW_CAPTURE -m owner --uid-owner 10000-19999 -p tcp --dport 80 -j "
      "REDIRECT --to-ports " +
          std::to_string(http),
      "iptables -t nat -I OUTPUT 1 -j TBW_CAPTURE",
  });
}

// The CA file name as OpenSSL's own tool computes it.
std::string openssl_subject_hash_old(const fs::path& certificate) {
  const std::string command =
      "openssl x509 -in '" + certificate.string() + "' -noout -subject_hash_old";
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[64] = {};
  const bool read = pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr;
  if (pipe != nullptr) ::pclose(pipe);
  std::string text = read ? line : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

Argv on(std::initializer_list<std::string> arguments) {
  Argv argv{"-s", kSerial};
  argv.insert(argv.end(), arguments);
  return argv;
}

class AndroidSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testing::fresh_folder("tamberlow-android");
    make_manager({});
  }
  void TearDown() override { fs::remove_all(folder_); }

  void make_manager(ToolTimeLimits limits) {
    manager_ = std::make_shared<DeviceManager>(state_path(), DeviceTools{.adb = adb_.path()},
                                               std::make_shared<DeviceToolRunner>(limits));
  }
  fs::path state_path() const { return folder_ / kDeviceStateFile; }
  DeviceSetupState state() const {
    auto loaded = load_device_state(state_path());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded.value_or(DeviceSetupState{});
  }
  void add_emulator(const std::string& serial = kSerial, json changes = json::object()) {
    auto whole = adb_.state();
    auto device = emulator();
    device.update(changes);
    whole["emulators"][serial] = device;
    adb_.set_state(whole);
  }
  CaptureDeviceSetupResult set_up(std::optional<AndroidRelayPorts> relay = std::nullopt,
                                  std::uint16_t port = 8080) {
    return manager_->configure_android_emulators({"127.0.0.1", port}, ca_, relay);
  }
  std::string file_name() const { return *android_ca_file_name(ca_.certificate_der); }

  FakeAdb adb_;
  fs::path folder_;
  std::shared_ptr<DeviceManager> manager_;
  LocalCa ca_ = LocalCa::of(testing::test_ca());
};

TEST_F(AndroidSetupTest, FirstSetUpAndRestoreRunEveryStepInOrder) {
  add_emulator();
  const auto result = set_up(kRelay);
  EXPECT_THAT(result.warnings, IsEmpty());
  EXPECT_THAT(result.android_configured, ElementsAre(kName));
  EXPECT_THAT(result.ios_configured, IsEmpty());

  const std::string file = file_name();
  EXPECT_EQ(file, openssl_subject_hash_old(ca_.certificate_path) + ".0");
  const std::string device_path = "/system/etc/security/cacerts/" + file;
  const std::vector<Argv> expected = {
      {"devices", "-l"},
      on({"shell", "getprop", "ro.build.version.release"}),
      on({"shell", "settings", "get", "global", "http_proxy"}),
      on({"shell", "settings", "get", "global", "http_proxy"}),
      on({"shell", "settings", "put", "global", "http_proxy", "10.0.2.2:8080"}),
      on({"shell", "settings", "get", "global", "http_proxy"}),
      on({"root"}),
      on({"wait-for-device"}),
      on({"shell", "id", "-u"}),
      on({"remount"}),
      on({"push", ca_.certificate_path.string(), device_path}),
      on({"shell", "chmod", "644", device_path}),
      on({"shell", "chown", "root:root", device_path}),
      on({"shell", "restorecon", device_path}),
      on({"shell", "test -d /apex/com.android.conscrypt/cacerts"}),
      on({"shell", "test -f /apex/com.android.conscrypt/cacerts/" + file}),
      on({"shell", conscrypt_script(file)}),
      on({"reverse", "--remove", "tcp:41000"}),
      on({"reverse", "--remove", "tcp:41001"}),
      on({"reverse", "tcp:41000", "tcp:41000"}),
      on({"reverse", "tcp:41001", "tcp:41001"}),
      on({"shell", redirect_script(41000, 41001)}),
  };
  EXPECT_EQ(adb_.log(), expected);

  const auto device = adb_.device(kSerial);
  EXPECT_EQ(device["http_proxy"], "10.0.2.2:8080");
  EXPECT_EQ(device["system_cas"][file], testing::read_text(ca_.certificate_path));
  EXPECT_THAT(device["apex_cas"].get<std::vector<std::string>>(), ElementsAre(file));
  EXPECT_THAT(device["reverse"].get<std::vector<std::string>>(),
              ElementsAre("tcp:41000", "tcp:41001"));
  EXPECT_EQ(device["nat"], (json{{"tls", 41000}, {"http", 41001}}));
  EXPECT_THAT(device["scripts"].get<std::vector<std::string>>(),
              ElementsAre(conscrypt_script(file), redirect_script(41000, 41001)));

  const auto saved = state();
  ASSERT_EQ(saved.android.size(), 1u);
  const auto& record = saved.android.at(kSerial);
  EXPECT_EQ(record.name, kName);
  EXPECT_EQ(record.original_proxy, std::nullopt);
  EXPECT_EQ(record.applied_proxy, "10.0.2.2:8080");
  EXPECT_EQ(record.fingerprint_sha256, ca_.fingerprint_sha256);
  EXPECT_EQ(record.relay, kRelay);
  struct stat info {};
  ASSERT_EQ(::stat(state_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  adb_.clear_log();
  EXPECT_THAT(manager_->restore_android_emulators(), IsEmpty());
  EXPECT_EQ(adb_.log(), (std::vector<Argv>{
                            on({"shell", kCleanup}),
                            on({"reverse", "--remove", "tcp:41000"}),
                            on({"reverse", "--remove", "tcp:41001"}),
                            on({"shell", "settings", "get", "global", "http_proxy"}),
                            on({"shell", "settings", "put", "global", "http_proxy", ":0"}),
                            on({"shell", "settings", "get", "global", "http_proxy"}),
                        }));
  const auto restored = adb_.device(kSerial);
  EXPECT_EQ(restored["http_proxy"], ":0");
  EXPECT_EQ(restored["nat"], nullptr);
  EXPECT_THAT(restored["reverse"], IsEmpty());
  EXPECT_THAT(state().android, IsEmpty());
}

// One pass of the table below: the emulator's fake state before, what the state file held, the
// set-up's inputs, and what must hold after it.
struct SetupCase {
  std::string name;
  json device = json::object();
  std::optional<AndroidSetupRecord> record;
  std::optional<AndroidRelayPorts> relay;
  std::uint16_t port = 8080;
  // Warnings, each matched by its end.
  std::vector<std::string> warning_ends;
  bool configured = true;
  // The emulator's proxy afterwards.
  json proxy = "10.0.2.2:8080";
  // The record afterwards; none: no record.
  bool recorded = true;
  bool fingerprint = true;
  std::optional<AndroidRelayPorts> recorded_relay;
  std::optional<std::string> original;
  // Runs that must and must not have happened (a prefix of the arguments after the serial).
  std::vector<Argv> ran;
  std::vector<Argv> not_ran;
};

AndroidSetupRecord applied(std::optional<std::string> original = std::nullopt,
                           std::optional<AndroidRelayPorts> relay = std::nullopt,
                           std::string applied_proxy = "10.0.2.2:8080") {
  return {.name = "old name",
          .original_proxy = std::move(original),
          .applied_proxy = std::move(applied_proxy),
          .fingerprint_sha256 = LocalCa::of(testing::test_ca()).fingerprint_sha256,
          .relay = relay};
}

bool ran_prefix(const std::vector<Argv>& log, const Argv& prefix) {
  return std::ranges::any_of(log, [&](const Argv& run) {
    return run.size() >= prefix.size() + 2 && run[0] == "-s" &&
           std::equal(prefix.begin(), prefix.end(), run.begin() + 2);
  });
}

TEST_F(AndroidSetupTest, SetUpCases) {
  const Argv put = {"shell", "settings", "put"};
  const Argv conscrypt_check = {"shell", "test -d /apex/com.android.conscrypt/cacerts"};
  const Argv reverse = {"reverse"};
  const Argv root = {"root"};
  const Argv cleanup = {"shell", kCleanup};
  const Argv add_tunnel = {"reverse", "tcp:41000", "tcp:41000"};
  auto without_fp = applied();
  without_fp.fingerprint_sha256.reset();
  const std::vector<SetupCase> cases = {
      {.name = "proxy reads null", .device = {{"http_proxy", "null"}}},
      {.name = "proxy reads :0", .device = {{"http_proxy", ":0"}}},
      {.name = "proxy reads empty", .device = {{"http_proxy", ""}}},
      {.name = "second pass, same port and CA, Conscrypt already holds the CA",
       .device = {{"http_proxy", "10.0.2.2:8080"}, {"apex_cas", {"FILE"}}},
       .record = applied(),
       .configured = false,
       .not_ran = {put}},
      {.name = "second pass with transparent capture is listed",
       .device = {{"http_proxy", "10.0.2.2:8080"}, {"apex_cas", {"FILE"}}},
       .record = applied(std::nullopt, kRelay),
       .relay = kRelay,
       .recorded_relay = kRelay,
       .ran = {add_tunnel},
       .not_ran = {put, cleanup}},
      {.name = "second pass re-injecting into Conscrypt is listed",
       .device = {{"http_proxy", "10.0.2.2:8080"}},
       .record = applied(),
       .not_ran = {put}},
      {.name = "second pass after a failed CA installation is listed",
       .device = {{"http_proxy", "10.0.2.2:8080"}, {"apex_cas", {"FILE"}}},
       .record = without_fp,
       .not_ran = {put}},
      {.name = "port changed",
       .device = {{"http_proxy", "10.0.2.2:8080"}},
       .record = applied("corp:3128"),
       .port = 9090,
       .proxy = "10.0.2.2:9090",
       .original = "corp:3128",
       .ran = {put}},
      {.name = "original proxy still set is taken over",
       .device = {{"http_proxy", "corp:3128"}},
       .record = applied("corp:3128"),
       .original = "corp:3128"},
      {.name = "user changed the proxy after a set-up",
       .device = {{"http_proxy", "other:1"}},
       .record = applied(std::nullopt, kRelay),
       .relay = kRelay,
       .warning_ends = {"already has a different proxy (other:1); it was not changed."},
       .configured = false,
       .proxy = "other:1",
       .recorded_relay = kRelay,
       .not_ran = {put, root, reverse}},
      {.name = "external proxy with credentials",
       .device = {{"http_proxy", "user:secret@corp:3128"}},
       .warning_ends = {" already has an external proxy (***@corp:3128); it was not changed."},
       .configured = false,
       .proxy = "user:secret@corp:3128",
       .recorded = false,
       .not_ran = {put, root}},
      {.name = "Play Store image",
       .device = {{"root_allowed", false}},
       .warning_ends = {"proxy configured, but CA trust was not installed: this emulator image "
                        "does not allow adb root (Play Store images are locked)"},
       .fingerprint = false},
      {.name = "root without a root shell",
       .device = {{"root_shell", false}},
       .warning_ends = {"CA trust was not installed: adb root did not produce a root shell"},
       .fingerprint = false},
      {.name = "push refused",
       .device = {{"fail", {{"push", "adb: error: failed to copy: Read-only file system"}}}},
       .warning_ends = {"CA trust was not installed: could not push the certificate (the system "
                        "partition may be read-only): adb: error: failed to copy: Read-only file "
                        "system"},
       .fingerprint = false},
      {.name = "chmod fails",
       .device = {{"fail", {{"chmod", "chmod: denied"}}}},
       .warning_ends = {"CA trust was not installed: chmod: denied"},
       .fingerprint = false},
      {.name = "ignored steps fail",
       .device = {{"fail", {{"wait-for-device", "x"}, {"remount", "x"}, {"restorecon", "x"}}}}},
      {.name = "no Conscrypt folder",
       .device = {{"conscrypt", false}},
       .not_ran = {{"shell", "set -e"}}},
      {.name = "Conscrypt injection fails",
       .device = {{"conscrypt_injects", false}},
       .warning_ends = {"CA trust was not installed: could not install the CA into the Android "
                        "14+ Conscrypt APEX store: nsenter: Operation not permitted"},
       .fingerprint = false},
      {.name = "proxy write fails",
       .device = {{"fail", {{"settings-put", "cmd: Failure calling service settings"}}}},
       .warning_ends = {"Could not configure the proxy for sdk gphone64 x86 64: cmd: Failure "
                        "calling service settings"},
       .configured = false,
       .proxy = nullptr,
       .recorded = false,
       .not_ran = {root}},
      {.name = "proxy does not stick",
       .device = {{"proxy_sticks", false}},
       .warning_ends = {"Could not configure the proxy for sdk gphone64 x86 64: Android retained "
                        "'null' instead of '10.0.2.2:8080'"},
       .configured = false,
       .proxy = nullptr,
       .recorded = false},
      {.name = "TLS relay port 0",
       .relay = AndroidRelayPorts{0, 41001},
       .warning_ends = {"proxy configured, but system-wide transparent capture could not be "
                        "enabled: transparent relay ports must be non-zero"},
       .not_ran = {reverse}},
      {.name = "reverse tunnel fails",
       .device = {{"fail", {{"reverse", "error: cannot bind listener"}}}},
       .relay = kRelay,
       .warning_ends = {"transparent capture could not be enabled: could not create adb reverse "
                        "tunnels: error: cannot bind listener"},
       .ran = {cleanup}},
      {.name = "redirect fails",
       .device = {{"fail", {{"redirect", "iptables: No chain/target/match by that name."}}}},
       .relay = kRelay,
       .warning_ends = {"transparent capture could not be enabled: could not configure emulator "
                        "transparent routing: iptables: No chain/target/match by that name."},
       .ran = {cleanup}},
      {.name = "recorded relay equal to the given one is not removed first",
       .device = {{"http_proxy", "10.0.2.2:8080"}, {"apex_cas", {"FILE"}}},
       .record = applied(std::nullopt, kRelay),
       .relay = kRelay,
       .recorded_relay = kRelay,
       .not_ran = {cleanup}},
      {.name = "recorded relay removed when none is given",
       .device = {{"http_proxy", "10.0.2.2:8080"}, {"apex_cas", {"FILE"}}},
       .record = applied(std::nullopt, AndroidRelayPorts{0, 42000}),
       .configured = false,
       .ran = {cleanup, {"reverse", "--remove", "tcp:42000"}},
       .not_ran = {{"reverse", "--remove", "tcp:0"}}},
      {.name = "other recorded relay removed before the new one",
       .device = {{"http_proxy", "10.0.2.2:8080"}, {"apex_cas", {"FILE"}}},
       .record = applied(std::nullopt, AndroidRelayPorts{42000, 42001}),
       .relay = kRelay,
       .recorded_relay = kRelay,
       .ran = {cleanup, {"reverse", "--remove", "tcp:42001"}, add_tunnel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_path());
    adb_.set_state({{"emulators", json::object()}});
    json device = c.device;
    if (device.contains("apex_cas")) device["apex_cas"] = {file_name()};
    add_emulator(kSerial, device);
    if (c.record) {
      DeviceSetupState before;
      before.android.emplace(kSerial, *c.record);
      ASSERT_TRUE(save_device_state(state_path(), before));
    }
    adb_.clear_log();

    const auto result = set_up(c.relay, c.port);
    ASSERT_EQ(result.warnings.size(), c.warning_ends.size())
        << ::testing::PrintToString(result.warnings);
    for (std::size_t i = 0; i < c.warning_ends.size(); ++i) {
      EXPECT_THAT(result.warnings[i], EndsWith(c.warning_ends[i]));
      EXPECT_THAT(result.warnings[i], Not(HasSubstr("secret")));
    }
    EXPECT_EQ(result.android_configured,
              c.configured ? std::vector<std::string>{kName} : std::vector<std::string>{});
    const auto fake = adb_.device(kSerial);
    EXPECT_EQ(fake.value("http_proxy", json()), c.proxy);

    const auto saved = state();
    if (!c.recorded) {
      EXPECT_THAT(saved.android, IsEmpty());
    } else if (c.warning_ends.size() == 1 &&
               c.warning_ends[0].find("different proxy") != std::string::npos) {
      EXPECT_EQ(saved.android.at(kSerial), *c.record);
    } else {
      ASSERT_EQ(saved.android.count(kSerial), 1u);
      const auto& record = saved.android.at(kSerial);
      EXPECT_EQ(record.name, kName);
      EXPECT_EQ(record.applied_proxy, c.proxy);
      EXPECT_EQ(record.original_proxy, c.original);
      EXPECT_EQ(record.fingerprint_sha256,
                c.fingerprint ? std::optional(ca_.fingerprint_sha256) : std::nullopt);
      EXPECT_EQ(record.relay, c.recorded_relay);
    }
    const auto log = adb_.log();
    for (const auto& prefix : c.ran) EXPECT_TRUE(ran_prefix(log, prefix)) << prefix.back();
    for (const auto& prefix : c.not_ran) EXPECT_FALSE(ran_prefix(log, prefix)) << prefix.back();
    EXPECT_THAT(fake.value("injected", json::array()), IsEmpty());
  }
}

TEST_F(AndroidSetupTest, NothingIsTouchedWhenTheSetUpCannotStart) {
  add_emulator();
  const auto listing = std::vector<Argv>{{"devices", "-l"},
                                         on({"shell", "getprop", "ro.build.version.release"}),
                                         on({"shell", "settings", "get", "global", "http_proxy"})};

  testing::write_text(state_path(), "{\"android\":");
  auto unreadable = set_up(kRelay);
  ASSERT_EQ(unreadable.warnings.size(), 1u);
  EXPECT_THAT(unreadable.warnings[0], ::testing::StartsWith("capture device state is invalid: "));
  EXPECT_EQ(adb_.log(), listing);
  EXPECT_EQ(testing::read_text(state_path()), "{\"android\":");

  fs::remove(state_path());
  adb_.clear_log();
  LocalCa broken = ca_;
  broken.certificate_der = {0x30, 0x03, 0x02, 0x01};
  auto bad_ca = manager_->configure_android_emulators({"127.0.0.1", 8080}, broken, kRelay);
  ASSERT_EQ(bad_ca.warnings.size(), 1u);
  EXPECT_THAT(bad_ca.warnings[0], ::testing::StartsWith("could not parse the CA certificate: "));
  EXPECT_EQ(adb_.log(), listing);
  EXPECT_FALSE(fs::exists(state_path()));

  adb_.clear_log();
  auto whole = adb_.state();
  whole["devices_fail"] = "adb: cannot connect to daemon";
  adb_.set_state(whole);
  EXPECT_EQ(set_up().warnings,
            std::vector<std::string>{"adb could not list devices: adb: cannot connect to daemon"});
  EXPECT_FALSE(fs::exists(state_path()));

  // The emulator's host alias reaches only the host's 127.0.0.1.
  adb_.clear_log();
  auto ipv6 = manager_->configure_android_emulators({"::1", 8080}, ca_, kRelay);
  EXPECT_EQ(ipv6.warnings, std::vector<std::string>{
                               "Android emulators reach the host only at 127.0.0.1, but the "
                               "proxy listens on [::1]:8080; Android Emulator setup is skipped."});
  EXPECT_THAT(ipv6.android_configured, IsEmpty());
  EXPECT_FALSE(fs::exists(adb_.folder() / "adb-log.jsonl"));

  DeviceManager without_adb(state_path(), {}, std::make_shared<DeviceToolRunner>());
  EXPECT_EQ(without_adb.configure_android_emulators({"127.0.0.1", 8080}, ca_, kRelay).warnings,
            std::vector<std::string>{"adb is not available; Android Emulator setup is skipped."});
  EXPECT_THAT(without_adb.restore_android_emulators(), IsEmpty());
}

TEST_F(AndroidSetupTest, FailedSaveIsAWarningAfterTheDevicesChanged) {
  add_emulator();
  common::ScopedAtomicWriteFault fault(common::AtomicWriteStep::Rename);
  const auto result = set_up();
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_THAT(
      result.warnings[0],
      ::testing::StartsWith(
          "Could not persist emulator setup state: could not replace capture device state: "));
  EXPECT_EQ(adb_.device(kSerial)["http_proxy"], "10.0.2.2:8080");
}

TEST_F(AndroidSetupTest, TwoEmulatorsAreSetUpAndNothingElseIsTouched) {
  add_emulator("emulator-5556", {{"model", "Pixel_8"}});
  add_emulator("emulator-5554", {{"model", "Tablet"}});
  auto whole = adb_.state();
  whole["devices_extra"] = {"R58M123\tdevice model:Phone", "emulator-5560\toffline"};
  adb_.set_state(whole);
  const auto result = set_up();
  EXPECT_THAT(result.warnings, IsEmpty());
  EXPECT_THAT(result.android_configured, ElementsAre("Tablet", "Pixel 8"));
  for (const auto& run : adb_.log()) {
    if (run[0] == "-s") {
      EXPECT_THAT(run[1], ::testing::StartsWith("emulator-555")) << run[1];
    }
  }
  const auto saved = state();
  EXPECT_EQ(saved.android.begin()->first, "emulator-5554");
  EXPECT_EQ(saved.android.at("emulator-5556").name, "Pixel 8");
}

struct RestoreCase {
  std::string name;
  json device;
  AndroidSetupRecord record;
  std::vector<std::string> warnings;
  // The emulator's proxy afterwards.
  json proxy;
  // The record kept afterwards.
  std::optional<AndroidSetupRecord> kept;
};

TEST_F(AndroidSetupTest, RestoreCases) {
  const std::string tricky = "a b;$(touch /tmp/tbw-injected) 'q' \"d\"";
  auto relayed = applied("corp:3128", kRelay);
  auto relay_dropped = relayed;
  relay_dropped.relay.reset();
  auto with_password = applied("user:secret@corp:3128");
  const std::vector<RestoreCase> cases = {
      {"original put back", {{"http_proxy", "10.0.2.2:8080"}}, relayed, {}, "corp:3128", {}},
      {"no original clears the proxy", {{"http_proxy", "10.0.2.2:8080"}}, applied(), {}, ":0", {}},
      {"original null text clears the proxy",
       {{"http_proxy", "10.0.2.2:8080"}},
       applied("null"),
       {},
       ":0",
       {}},
      {"original with shell characters arrives as exactly that text",
       {{"http_proxy", "10.0.2.2:8080"}},
       applied(tricky),
       {},
       tricky,
       {}},
      {"changed externally",
       {{"http_proxy", "other:1"}},
       relayed,
       {"old name proxy changed externally; it was not restored."},
       "other:1",
       relay_dropped},
      {"proxy cleared by someone",
       {{"http_proxy", ":0"}},
       applied(),
       {"old name proxy changed externally; it was not restored."},
       ":0",
       applied()},
      {"read-back differs, credentials masked",
       {{"http_proxy", "10.0.2.2:8080"}, {"proxy_sticks", false}},
       with_password,
       {"Could not restore the proxy for old name: Android retained '10.0.2.2:8080' instead of "
        "'***@corp:3128'"},
       "10.0.2.2:8080",
       with_password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adb_.set_state({{"emulators", json::object()}});
    add_emulator(kSerial, c.device);
    DeviceSetupState before;
    before.version = 5;
    before.android.emplace(kSerial, c.record);
    ASSERT_TRUE(save_device_state(state_path(), before));

    EXPECT_EQ(manager_->restore_android_emulators(), c.warnings);
    const auto fake = adb_.device(kSerial);
    EXPECT_EQ(fake["http_proxy"], c.proxy);
    EXPECT_THAT(fake.value("injected", json::array()), IsEmpty());
    const auto saved = state();
    EXPECT_EQ(saved.version, 5u);
    if (c.kept) {
      EXPECT_EQ(saved.android.at(kSerial), *c.kept);
    } else {
      EXPECT_THAT(saved.android, IsEmpty());
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/tbw-injected"));
}

TEST_F(AndroidSetupTest, RestoreWithNothingRecordedLeavesTheFileAlone) {
  add_emulator(kSerial, {{"http_proxy", "10.0.2.2:8080"}});
  EXPECT_THAT(manager_->restore_android_emulators(), IsEmpty());
  EXPECT_FALSE(fs::exists(state_path()));
  testing::write_text(state_path(), R"({"android":{},"unknown":1})");
  EXPECT_THAT(manager_->restore_android_emulators(), IsEmpty());
  EXPECT_EQ(testing::read_text(state_path()), R"({"android":{},"unknown":1})");
  EXPECT_FALSE(fs::exists(adb_.folder() / "adb-log.jsonl"));

  testing::write_text(state_path(), "[");
  auto unreadable = manager_->restore_android_emulators();
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_THAT(unreadable[0], ::testing::StartsWith("capture device state is invalid: "));
}

TEST_F(AndroidSetupTest, HangingPushIsCutAndAWaitingRestoreRunsAfterTheSetUp) {
  make_manager({.per_run = std::chrono::milliseconds(3000),
                .wait_for_device = std::chrono::milliseconds(3000)});
  add_emulator(kSerial, {{"hang", {"push"}}});
  auto setup = std::async(std::launch::async, [&] { return set_up(); });
  // Once the push hangs the set-up holds the lock; the restore has to wait for it.
  while (!ran_prefix(adb_.log(), {"push"}))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto restore =
      std::async(std::launch::async, [&] { return manager_->restore_android_emulators(); });

  const auto result = setup.get();
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0], std::string(kName) +
                                    " proxy configured, but CA trust was not installed: " +
                                    adb_.path().string() + " did not finish within 3 seconds");
  EXPECT_THAT(restore.get(), IsEmpty());
  const auto log = adb_.log();
  const auto push =
      std::ranges::find_if(log, [](const Argv& run) { return run.size() > 2 && run[2] == "push"; });
  ASSERT_NE(push, log.end());
  // After the push the set-up ran nothing more; the restore's runs follow it.
  EXPECT_EQ(*std::next(push), on({"shell", "settings", "get", "global", "http_proxy"}));
  EXPECT_EQ(adb_.device(kSerial)["http_proxy"], ":0");
  EXPECT_THAT(state().android, IsEmpty());
}

TEST_F(AndroidSetupTest, HangingWaitForDeviceIsCutAndTheInstallationGoesOn) {
  make_manager({.per_run = std::chrono::milliseconds(20000),
                .wait_for_device = std::chrono::milliseconds(500)});
  add_emulator(kSerial, {{"hang", {"wait-for-device"}}});
  const auto result = set_up();
  EXPECT_THAT(result.warnings, IsEmpty());
  EXPECT_EQ(state().android.at(kSerial).fingerprint_sha256, ca_.fingerprint_sha256);
}

}  // namespace
}  // namespace tamberlow::capture_devices
