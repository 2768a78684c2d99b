// Capture start and stop with the system's integrations: the real system-proxy manager over
// the real gsettings on a private keyfile store, and recording devices and relays.

#include <boost/asio/ip/tcp.hpp>
#include <mutex>

#include <gtest/gtest.h>

#include "live_command_fixture.hpp"
#include "tamberlow/commands/capture.hpp"
#include "tamberlow/commands/capture_integrations.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/platform/gnome_system_proxy.hpp"
#include "tamberlow/platform/testing/desktop_settings.hpp"
#include "tamberlow/platform/testing/forwarding_proxy.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::KeyfileDesktopSettings;

const std::string kProxy = "org.gnome.system.proxy";
const std::string kHttp = "org.gnome.system.proxy.http";

// One log of the restores of every kind, in the order they ran.
struct Steps {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string step) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(step));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return list;
  }
};

// Whether something accepts connections on the loopback port.
bool listening(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

// The real layer; its restores are logged and the next ones can be made to fail.
class LoggedProxy final : public platform::testing::ForwardingSystemProxy {
 public:
  LoggedProxy(Steps& steps)
      : ForwardingSystemProxy(std::make_shared<platform::GnomeSystemProxy>(
            std::make_shared<platform::SystemCommandRunner>())),
        steps_(steps) {}
  std::expected<void, platform::PlatformError> restore(
      const platform::SystemProxyConfiguration& snapshot) const override {
    steps_.add("system proxy");
    if (failing_restores.fetch_sub(1) > 0)
      return std::unexpected(platform::PlatformError::command_failed(
          "the desktop did not restore the original proxy configuration"));
    return ForwardingSystemProxy::restore(snapshot);
  }
  mutable std::atomic<int> failing_restores{0};

 private:
  Steps& steps_;
};

class LoggedDevices final : public capture_devices::DeviceManager {
 public:
  LoggedDevices(fs::path file, Steps& steps, std::function<void()> check)
      : DeviceManager(std::move(file), {}, std::make_shared<capture_devices::DeviceToolRunner>()),
        steps_(steps),
        check_(std::move(check)) {}
  std::vector<std::string> restore_ios_simulators() override {
    steps_.add("ios");
    check_();
    return ios_warnings;
  }
  std::vector<std::string> restore_android_emulators() override {
    steps_.add("android");
    return android_warnings;
  }
  capture_devices::CaptureDeviceSetupResult configure_ios_simulators(
      const platform::ProxyEndpoint& endpoint, const capture_devices::LocalCa& ca) override {
    steps_.add("set up ios");
    set_up_endpoint = endpoint;
    set_up_ca = ca.fingerprint_sha256;
    if (failing_set_up) throw std::runtime_error("xcrun went away");
    return {.ios_configured = {"SIM-1"},
            .ios_apps_restarted = {"SIM-1"},
            .warnings = {"simulator SIM-2 was skipped"}};
  }
  capture_devices::CaptureDeviceSetupResult configure_android_emulators(
      const platform::ProxyEndpoint& endpoint, const capture_devices::LocalCa& ca,
      std::optional<capture_devices::AndroidRelayPorts> relay_ports) override {
    steps_.add("set up android");
    set_up_endpoint = endpoint;
    set_up_ca = ca.fingerprint_sha256;
    set_up_relays = relay_ports;
    if (failing_set_up) throw std::runtime_error("adb went away");
    return {.android_configured = {"emulator-5554"}, .warnings = {"emulator-5556 is offline"}};
  }
  std::vector<std::string> ios_warnings;
  std::vector<std::string> android_warnings;
  bool failing_set_up = false;
  std::optional<platform::ProxyEndpoint> set_up_endpoint;
  std::string set_up_ca;
  std::optional<capture_devices::AndroidRelayPorts> set_up_relays;

 private:
  Steps& steps_;
  std::function<void()> check_;
};

class LoggedBridge final : public android_bridge::AndroidBridge {
 public:
  explicit LoggedBridge(Steps& steps) : steps_(steps) {}
  boost::asio::awaitable<std::expected<capture_devices::AndroidRelayPorts, std::string>> start(
      platform::ProxyEndpoint endpoint) override {
    steps_.add("start relays");
    started_for = endpoint;
    if (refusing) co_return std::unexpected(std::string("address already in use"));
    co_return capture_devices::AndroidRelayPorts{41000, 41001};
  }
  boost::asio::awaitable<void> stop() override {
    steps_.add("relays");
    co_return;
  }
  bool refusing = false;
  std::optional<platform::ProxyEndpoint> started_for;

 private:
  Steps& steps_;
};

class CaptureIntegrationsTest : public LiveCommandTest {
 protected:
  void SetUp() override {
    LiveCommandTest::SetUp();
    common::log::set_sink(log_);
  }
  void TearDown() override {
    common::log::uninstall_sink(log_.get());
    if (manager_) manager_->stop_watchdog();
    LiveCommandTest::TearDown();
  }
  void make(shared_types::AppSettings settings) {
    port_ = settings.proxy.listen_port;
    make_commands(
        [](ipc::CommandRegistry& registry) {
          commands::register_capture_commands(registry,
                                              std::make_shared<commands::SystemIntegrations>());
        },
        std::move(settings));
    proxy_ = std::make_shared<LoggedProxy>(steps_);
    manager_ = std::make_shared<system_proxy::SystemProxyManager>(system_proxy::ManagerParts{
        .state_path = state_->paths.root / "system-proxy-state.json",
        .proxy = proxy_,
        .pool = &state_->blocking(),
        .clock = state_->clock_handle(),
        .watchdog = {.enabled = false},
    });
    state_->system_proxy = manager_;
    devices_ = std::make_shared<LoggedDevices>(
        state_->paths.root / "capture-devices-state.json", steps_,
        [this] { steps_.add(listening(port_) ? "engine running" : "engine stopped"); });
    state_->devices = devices_;
    bridge_ = std::make_shared<LoggedBridge>(steps_);
    state_->android_bridge = bridge_;
  }
  static shared_types::AppSettings consenting() {
    auto settings = with_free_port();
    settings.integrations.auto_enable_system_proxy = true;
    settings.integrations.system_proxy_consent = true;
    return settings;
  }
  nlohmann::ordered_json start() { return ipc::expect_success(invoker().call("start_capture")); }

  KeyfileDesktopSettings desktop_;
  std::shared_ptr<common::log::MemorySink> log_ = std::make_shared<common::log::MemorySink>();
  Steps steps_;
  std::uint16_t port_ = 0;
  std::shared_ptr<LoggedProxy> proxy_;
  std::shared_ptr<system_proxy::SystemProxyManager> manager_;
  std::shared_ptr<LoggedDevices> devices_;
  std::shared_ptr<LoggedBridge> bridge_;
};

struct FlagCase {
  const char* label;
  bool enable;
  bool consent;
  std::vector<std::tuple<std::string, std::string, std::string>> session;
  bool owned;
  std::vector<std::string> warnings;
};

class StartFlagsTest : public CaptureIntegrationsTest,
                       public ::testing::WithParamInterface<FlagCase> {};

TEST_P(StartFlagsTest, TheSystemProxyFollowsTheFlags) {
  const FlagCase& c = GetParam();
  for (const auto& [schema, key, value] : c.session) desktop_.set(schema, key, value);
  const std::string before = desktop_.dump();
  auto settings = with_free_port();
  settings.integrations.auto_enable_system_proxy = c.enable;
  settings.integrations.system_proxy_consent = c.consent;
  make(settings);
  const auto started = start();
  EXPECT_EQ(started["proxy"]["state"], "running");
  EXPECT_EQ(started["deviceSetup"], nullptr);
  const std::vector<std::string> warnings = started["warnings"];
  EXPECT_EQ(warnings, c.warnings);
  if (c.owned) {
    EXPECT_EQ(started["systemProxy"]["ownership"]["status"], "active");
    EXPECT_EQ(desktop_.get(kProxy, "mode"), "'manual'\n");
  } else {
    EXPECT_EQ(started["systemProxy"], nullptr);
    EXPECT_EQ(desktop_.dump(), before);
  }
  ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_EQ(desktop_.dump(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Integrations, StartFlagsTest,
    ::testing::Values(
        FlagCase{"WithoutConsent", true, false, {}, false, {}},
        FlagCase{"NotAsked", false, true, {}, false, {}},
        FlagCase{"AskedWithConsent", true, true, {}, true, {}},
        FlagCase{"ARefusedEnable",
                 true,
                 true,
                 {{kHttp, "use-authentication", "true"}},
                 false,
                 {"The proxy is running, but the system proxy could not be enabled: unsupported "
                  "operation: this network service uses an authenticated proxy and will not be "
                  "modified"}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(CaptureIntegrationsTest, AStopRestoresInOrderBeforeTheEngineGoes) {
  make(consenting());
  const std::string before = desktop_.dump();
  start();
  devices_->ios_warnings = {"simulator A was not restored"};
  devices_->android_warnings = {"emulator-5554 was changed outside Tamberlow"};
  ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_EQ(steps_.get(), (std::vector<std::string>{"system proxy", "ios", "engine running",
                                                    "android", "relays"}));
  EXPECT_FALSE(listening(port_));
  EXPECT_EQ(desktop_.dump(), before);
  EXPECT_TRUE(log_->contains("restored system proxy before stopping capture"));
  std::vector<std::string> device_lines;
  for (const auto& record : log_->records()) {
    if (record.message != "device proxy restore") continue;
    EXPECT_EQ(record.level, common::log::Level::Warn);
    device_lines.push_back(record.fields.at(0).second);
  }
  EXPECT_EQ(device_lines,
            (std::vector<std::string>{"simulator A was not restored",
                                      "emulator-5554 was changed outside Tamberlow"}));
}

TEST_F(CaptureIntegrationsTest, AFailedSystemProxyRestoreKeepsCaptureAndIsRetried) {
  make(consenting());
  const std::string before = desktop_.dump();
  start();
  proxy_->failing_restores = 1;
  ipc::expect_command_error(
      invoker().call("stop_capture"), "system_proxy",
      "system command failed: the desktop did not restore the original proxy configuration");
  EXPECT_EQ(steps_.get(), std::vector<std::string>{"system proxy"});
  EXPECT_TRUE(listening(port_));
  const auto status = ipc::expect_success(invoker().call("start_capture"));
  EXPECT_EQ(status["proxy"]["state"], "running");

  ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_EQ(steps_.get(), (std::vector<std::string>{"system proxy", "system proxy", "ios",
                                                    "engine running", "android", "relays"}));
  EXPECT_FALSE(listening(port_));
  EXPECT_EQ(desktop_.dump(), before);
}

TEST_F(CaptureIntegrationsTest, AnExternalChangeIsLeftAloneAndTheEngineStops) {
  make(consenting());
  start();
  // Both proxies: one still naming the listener would count as the application's.
  desktop_.set(kHttp, "host", "'user.proxy.test'");
  desktop_.set("org.gnome.system.proxy.https", "host", "'user.proxy.test'");
  ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_TRUE(log_->contains(
      "system proxy changed externally; refusing to overwrite it while stopping capture"));
  EXPECT_EQ(desktop_.get(kHttp, "host"), "'user.proxy.test'\n");
  EXPECT_FALSE(listening(port_));
}

TEST_F(CaptureIntegrationsTest, AStopWithNothingToRestoreOnlyStopsTheEngine) {
  make(with_free_port());
  const std::string before = desktop_.dump();
  start();
  ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_EQ(steps_.get(), (std::vector<std::string>{"ios", "engine running", "android", "relays"}));
  EXPECT_FALSE(listening(port_));
  EXPECT_EQ(desktop_.dump(), before);
  EXPECT_FALSE(fs::exists(state_->paths.root / "system-proxy-state.json"));
  EXPECT_FALSE(log_->contains("restored system proxy before stopping capture"));
}

struct DeviceCase {
  const char* label;
  bool ios;
  bool android;
  bool relays_refuse;
  std::vector<std::string> steps;
  nlohmann::ordered_json device_setup;
  std::vector<std::string> warnings;
  std::optional<capture_devices::AndroidRelayPorts> relays_given;
};

class StartDevicesTest : public CaptureIntegrationsTest,
                         public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(StartDevicesTest, TheDevicesFollowTheFlags) {
  const DeviceCase& c = GetParam();
  auto settings = with_free_port();
  settings.integrations.auto_enable_system_proxy = false;
  settings.integrations.auto_configure_ios_simulators = c.ios;
  settings.integrations.auto_configure_android_emulators = c.android;
  make(settings);
  bridge_->refusing = c.relays_refuse;
  const auto started = start();
  EXPECT_EQ(started["proxy"]["state"], "running");
  EXPECT_EQ(started["systemProxy"], nullptr);
  EXPECT_EQ(steps_.get(), c.steps);
  EXPECT_EQ(started["deviceSetup"], c.device_setup);
  const std::vector<std::string> warnings = started["warnings"];
  EXPECT_EQ(warnings, c.warnings);
  EXPECT_EQ(devices_->set_up_relays, c.relays_given);
  if (c.ios || c.android) {
    const platform::ProxyEndpoint listener{"127.0.0.1", port_};
    EXPECT_EQ(devices_->set_up_endpoint, listener);
    EXPECT_EQ(devices_->set_up_ca, state_->certificate_authority()->fingerprint_sha256());
  }
  if (c.android) {
    EXPECT_EQ(bridge_->started_for, (platform::ProxyEndpoint{"127.0.0.1", port_}));
  } else {
    EXPECT_FALSE(bridge_->started_for.has_value());
  }
}

const nlohmann::ordered_json kIosOnly = {{"iosConfigured", {"SIM-1"}},
                                         {"iosAppsRestarted", {"SIM-1"}},
                                         {"androidConfigured", nlohmann::ordered_json::array()},
                                         {"warnings", {"simulator SIM-2 was skipped"}}};
const nlohmann::ordered_json kAndroidOnly = {{"iosConfigured", nlohmann::ordered_json::array()},
                                             {"iosAppsRestarted", nlohmann::ordered_json::array()},
                                             {"androidConfigured", {"emulator-5554"}},
                                             {"warnings", {"emulator-5556 is offline"}}};
const nlohmann::ordered_json kBoth = {
    {"iosConfigured", {"SIM-1"}},
    {"iosAppsRestarted", {"SIM-1"}},
    {"androidConfigured", {"emulator-5554"}},
    {"warnings", {"simulator SIM-2 was skipped", "emulator-5556 is offline"}}};
const std::string kRelayWarning =
    "Android transparent routing could not start: address already in use";

INSTANTIATE_TEST_SUITE_P(
    Integrations, StartDevicesTest,
    ::testing::Values(
        DeviceCase{"NoDeviceFlag", false, false, false, {}, nullptr, {}, std::nullopt},
        DeviceCase{"IosOnly",
                   true,
                   false,
                   false,
                   {"set up ios"},
                   kIosOnly,
                   {"simulator SIM-2 was skipped"},
                   std::nullopt},
        DeviceCase{"AndroidWithRelays",
                   false,
                   true,
                   false,
                   {"start relays", "set up android"},
                   kAndroidOnly,
                   {"emulator-5556 is offline"},
                   capture_devices::AndroidRelayPorts{41000, 41001}},
        DeviceCase{"RelaysRefused",
                   true,
                   true,
                   true,
                   {"start relays", "set up ios", "set up android"},
                   kBoth,
                   {kRelayWarning, "simulator SIM-2 was skipped", "emulator-5556 is offline"},
                   std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(CaptureIntegrationsTest, EverythingWorkingGivesTheDeviceWarningsAlone) {
  auto settings = consenting();
  settings.integrations.auto_configure_ios_simulators = true;
  settings.integrations.auto_configure_android_emulators = true;
  make(settings);
  const auto started = start();
  EXPECT_EQ(started["systemProxy"]["ownership"]["status"], "active");
  EXPECT_EQ(started["deviceSetup"], kBoth);
  const std::vector<std::string> warnings = started["warnings"];
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"simulator SIM-2 was skipped", "emulator-5556 is offline"}));
  ipc::expect_success(invoker().call("stop_capture"));
}

TEST_F(CaptureIntegrationsTest, AFailedDeviceSetUpTaskIsAWarningOfARunningCapture) {
  auto settings = with_free_port();
  settings.integrations.auto_configure_ios_simulators = true;
  settings.integrations.auto_configure_android_emulators = true;
  make(settings);
  devices_->failing_set_up = true;
  const auto started = start();
  EXPECT_EQ(started["proxy"]["state"], "running");
  EXPECT_EQ(started["deviceSetup"], nullptr);
  const std::vector<std::string> warnings = started["warnings"];
  EXPECT_EQ(warnings, std::vector<std::string>{"device setup task failed: xcrun went away"});
  EXPECT_TRUE(listening(port_));
  // The relays already started stay up until the stop takes them down.
  EXPECT_EQ(steps_.get(), (std::vector<std::string>{"start relays", "set up ios"}));
  ipc::expect_success(invoker().call("stop_capture"));
  EXPECT_FALSE(listening(port_));
}

TEST_F(CaptureIntegrationsTest, AnUnavailableCaIsAWarningAndOnlyWhenADeviceIsAsked) {
  make(with_free_port());
  EXPECT_THROW((void)state_->ca->with([](tls_interceptor::CertificateAuthority&) {
    throw std::runtime_error("failed while holding the lock");
  }),
               std::runtime_error);
  const platform::ProxyEndpoint endpoint{"127.0.0.1", port_};
  commands::SystemIntegrations integrations;
  auto settings = with_free_port();
  settings.integrations.auto_enable_system_proxy = false;
  auto untouched = wait(integrations.on_started(*state_, settings, endpoint));
  ASSERT_TRUE(untouched.has_value());
  EXPECT_TRUE(untouched->warnings.empty());

  settings.integrations.auto_configure_android_emulators = true;
  auto added = wait(integrations.on_started(*state_, settings, endpoint));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->warnings, std::vector<std::string>{"certificate authority lock is poisoned"});
  EXPECT_FALSE(added->device_setup_json.has_value());
  EXPECT_TRUE(steps_.get().empty());
}

}  // namespace
}  // namespace tamberlow::desktop::testing
