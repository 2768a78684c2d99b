// The capture-device commands and the MCP executor's two device actions over a real device
// manager with the fake xcrun and adb, capture started in process and the real relays.

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "live_command_fixture.hpp"
#include "tamberlow/commands/capture.hpp"
#include "tamberlow/commands/capture_devices.hpp"
#include "tamberlow/commands/mcp.hpp"
#include "tamberlow/common/time.hpp"
#include "test_support/command.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using capture_devices::AndroidRelayPorts;
using capture_devices::testing::FakeAdb;
using capture_devices::testing::FakeXcrun;
using Json = nlohmann::ordered_json;

constexpr const char* kUdid = "A1B2C3D4-0000-1111-2222-333344445555";
constexpr const char* kSerial = "emulator-5554";
// adb's model field with spaces for "_".
constexpr const char* kEmulatorName = "sdk gphone64 x86 64";
constexpr std::uint8_t kHelperBytes[] = {0x7f, 'E', 'L', 'F'};

// The relays on the test's pool, counting starts and stops; with `refusal` a start fails.
class CountingBridge final : public android_bridge::AndroidBridge {
 public:
  explicit CountingBridge(asio::any_io_executor executor) : AndroidBridge(std::move(executor)) {}

  asio::awaitable<std::expected<AndroidRelayPorts, std::string>> start(
      platform::ProxyEndpoint endpoint) override {
    ++starts;
    if (refusal) co_return std::unexpected(*refusal);
    auto ports = co_await AndroidBridge::start(std::move(endpoint));
    if (ports) {
      std::lock_guard lock(mutex);
      last_ports = *ports;
    }
    co_return ports;
  }
  asio::awaitable<void> stop() override {
    ++stops;
    co_await AndroidBridge::stop();
  }

  std::optional<std::string> refusal;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::mutex mutex;
  std::optional<AndroidRelayPorts> last_ports;
};

// The device tools' runner; with `hold` set, the first adb shell run waits until the test
// releases it.
class HoldingRunner final : public platform::CommandRunner {
 public:
  std::expected<platform::CommandOutput, platform::PlatformError> run(
      const std::string& program, const std::vector<std::string>& arguments) const override {
    if (hold && arguments.size() > 2 && arguments[2] == "shell" && !held_.exchange(true)) {
      reached_.set_value();
      released_.wait();
    }
    return real_.run(program, arguments);
  }

  void wait_until_held() { reached_.get_future().wait(); }
  void release() { release_.set_value(); }

  bool hold = false;

 private:
  capture_devices::DeviceToolRunner real_;
  mutable std::atomic<bool> held_{false};
  mutable std::promise<void> reached_;
  std::promise<void> release_;
  std::shared_future<void> released_{release_.get_future().share()};
};

bool listening(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

Json keys(const Json& object) {
  Json names = Json::array();
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

class CaptureDeviceCommandsTest : public LiveCommandTest {
 protected:
  // The relays' loops run on the test's pool, which the base joins: they end first.
  void TearDown() override {
    if (bridge_)
      wait([](std::shared_ptr<CountingBridge> bridge) -> asio::awaitable<bool> {
        co_await bridge->android_bridge::AndroidBridge::stop();
        co_return true;
      }(bridge_));
    LiveCommandTest::TearDown();
  }

  void make(bool with_adb = true, bool with_xcrun = true) {
    auto settings = with_free_port();
    port_ = settings.proxy.listen_port;
    make_commands(
        [](ipc::CommandRegistry& registry) {
          commands::register_capture_commands(registry,
                                              std::make_shared<commands::CaptureIntegrations>());
          commands::register_capture_device_commands(registry);
          commands::register_mcp_commands(registry);
        },
        settings);
    capture_devices::DeviceTools tools;
    if (with_adb) tools.adb = adb_.path();
    if (with_xcrun) tools.xcrun = xcrun_.path();
    state_->devices = std::make_shared<capture_devices::DeviceManager>(
        state_->paths.root / capture_devices::kDeviceStateFile, std::move(tools), runner_,
        kHelperBytes);
    bridge_ = std::make_shared<CountingBridge>(pool_.get_executor());
    state_->android_bridge = bridge_;
  }

  // One booted simulator and one running emulator, neither set up.
  void devices() {
    xcrun_.set_state({{"simulators", {{kUdid, {{"name", "iPhone 15"}, {"env", Json::object()}}}}}});
    adb_.set_state({{"emulators", {{kSerial, capture_devices::testing::emulator()}}}});
  }

  void start_capture() { ASSERT_TRUE(invoker().call("start_capture").success); }

  Json ok(const std::string& name) { return ipc::expect_success(invoker().call(name)); }

  void stop_engine_behind_the_commands() {
    wait([](AppState& state) -> asio::awaitable<bool> {
      std::optional<proxy_core::ProxyEngine> engine;
      {
        auto slot = co_await state.proxy_engine.lock();
        engine = std::exchange(*slot, std::nullopt);
      }
      if (engine) co_await engine->shutdown();
      co_return true;
    }(*state_));
  }

  std::uint16_t listen_port() const { return port_; }

  FakeAdb adb_;
  FakeXcrun xcrun_;
  std::shared_ptr<HoldingRunner> runner_ = std::make_shared<HoldingRunner>();
  std::shared_ptr<CountingBridge> bridge_;
  std::uint16_t port_ = 0;
};

TEST_F(CaptureDeviceCommandsTest, StatusSetUpAndRestoreEndToEnd) {
  make();
  devices();
  const std::string fingerprint = state_->certificate_authority()->fingerprint_sha256();

  const Json status = ok("get_capture_devices");
  EXPECT_EQ(status.dump(),
            Json::parse(R"({"supported":true,"iosSupported":true,"androidSupported":true,
              "iosSimulators":[{"udid":"A1B2C3D4-0000-1111-2222-333344445555","name":"iPhone 15",
                "runtime":"iOS 17.2","state":"Booted","caInstalled":false,
                "caFingerprintSha256":null,"proxyConfigured":false}],
              "androidEmulators":[{"serial":"emulator-5554","name":"sdk gphone64 x86 64",
                "state":"device","androidVersion":"14","proxy":null,"proxyConfigured":false,
                "caInstalled":false,"caFingerprintSha256":null,"transparentConfigured":false,
                "note":null}],
              "warnings":[]})")
                .dump());

  start_capture();
  const Json configured = ok("configure_capture_devices");
  EXPECT_EQ(keys(configured), Json::parse(R"(["report","devices"])"));
  EXPECT_EQ(keys(configured["report"]),
            Json::parse(R"(["iosConfigured","iosAppsRestarted","androidConfigured","warnings"])"));
  EXPECT_EQ(configured["report"]["iosConfigured"], Json::array({"iPhone 15"}));
  EXPECT_EQ(configured["report"]["androidConfigured"].size(), 1u);
  EXPECT_EQ(configured["report"]["warnings"], Json::array());
  EXPECT_EQ(keys(configured["devices"]), keys(status));
  const Json& simulator = configured["devices"]["iosSimulators"][0];
  EXPECT_EQ(simulator["caInstalled"], true);
  EXPECT_EQ(simulator["caFingerprintSha256"], fingerprint);
  EXPECT_EQ(simulator["proxyConfigured"], true);
  const Json& emulator = configured["devices"]["androidEmulators"][0];
  EXPECT_EQ(emulator["proxy"], "10.0.2.2:" + std::to_string(listen_port()));
  EXPECT_EQ(emulator["transparentConfigured"], true);
  EXPECT_EQ(bridge_->starts, 1);
  const auto ports = *bridge_->last_ports;
  EXPECT_TRUE(listening(ports.tls_port));
  EXPECT_EQ(adb_.device(kSerial)["nat"],
            (nlohmann::json{{"tls", ports.tls_port}, {"http", ports.http_port}}));

  const Json restored = ok("restore_capture_devices");
  EXPECT_EQ(keys(restored), keys(status));
  EXPECT_EQ(restored["iosSimulators"][0]["proxyConfigured"], false);
  EXPECT_EQ(restored["androidEmulators"][0]["proxy"], nullptr);
  EXPECT_EQ(restored["androidEmulators"][0]["transparentConfigured"], false);
  EXPECT_EQ(bridge_->stops, 1);
  EXPECT_FALSE(listening(ports.tls_port));
  EXPECT_EQ(xcrun_.device(kUdid)["env"], nlohmann::json::object());
}

TEST_F(CaptureDeviceCommandsTest, WarningsComeIosThenAndroidThenTheRelays) {
  make();
  devices();
  xcrun_.update(kUdid, {{"fail", {{"keychain", "keychain locked"}}}});
  adb_.update(kSerial, {{"fail", {{"settings-put", "settings locked"}}}});
  bridge_->refusal = "address in use";
  start_capture();
  const Json warnings = ok("configure_capture_devices")["report"]["warnings"];
  ASSERT_GE(warnings.size(), 3u) << warnings;
  EXPECT_NE(warnings[0].get<std::string>().find("iPhone 15"), std::string::npos) << warnings;
  EXPECT_NE(warnings[warnings.size() - 2].get<std::string>().find(kEmulatorName), std::string::npos)
      << warnings;
  EXPECT_EQ(warnings.back(), "Android transparent routing could not start: address in use");
  // Without relay ports the emulator gets no redirect rules.
  EXPECT_EQ(adb_.device(kSerial)["nat"], nullptr);
}

TEST_F(CaptureDeviceCommandsTest, WithoutAdbTheRelaysStillStartAndTheSetUpSaysSo) {
  make(false);
  devices();
  start_capture();
  const Json configured = ok("configure_capture_devices");
  EXPECT_EQ(configured["devices"]["androidSupported"], false);
  EXPECT_EQ(configured["devices"]["androidEmulators"], Json::array());
  const Json warnings = configured["report"]["warnings"];
  ASSERT_EQ(warnings.size(), 1u) << warnings;
  EXPECT_NE(warnings[0].get<std::string>().find("not available"), std::string::npos) << warnings;
  EXPECT_EQ(bridge_->starts, 1);
  EXPECT_TRUE(listening(bridge_->last_ports->http_port));
  EXPECT_TRUE(adb_.log().empty());
}

TEST_F(CaptureDeviceCommandsTest, StoppedCaptureIsRefusedBeforeAnyToolRuns) {
  make();
  devices();
  ipc::expect_command_error(invoker().call("configure_capture_devices"), "configuration",
                            "Start capture before configuring simulators or emulators.");
  EXPECT_TRUE(adb_.log().empty());
  EXPECT_TRUE(xcrun_.log().empty());
  EXPECT_EQ(bridge_->starts, 0);
}

TEST_F(CaptureDeviceCommandsTest, RestoreWithNothingConfiguredAnswersTheStatusAndStopsTheRelays) {
  make();
  devices();
  const Json status = ok("get_capture_devices");
  EXPECT_EQ(ok("restore_capture_devices"), status);
  EXPECT_EQ(bridge_->stops, 1);
}

TEST_F(CaptureDeviceCommandsTest, ARotatedCaShowsAsNotInstalled) {
  make();
  devices();
  start_capture();
  ok("configure_capture_devices");
  EXPECT_EQ(ok("get_capture_devices")["androidEmulators"][0]["caInstalled"], true);
  auto rotated = tls_interceptor::CertificateAuthority::load_or_create(root_ / "rotated");
  ASSERT_TRUE(rotated);
  ASSERT_TRUE(state_->replace_certificate_authority(std::move(*rotated)));
  for (const Json& answer : {ok("get_capture_devices"), ok("restore_capture_devices")}) {
    EXPECT_EQ(answer["iosSimulators"][0]["caInstalled"], false) << answer;
    EXPECT_EQ(answer["androidEmulators"][0]["caInstalled"], false) << answer;
    EXPECT_EQ(answer["androidEmulators"][0]["caFingerprintSha256"], nullptr) << answer;
  }
}

// A stop whose device restore ran before the set-up reached the devices found nothing to put
// back; the set-up must not leave the devices pointed at the closed listener.
TEST_F(CaptureDeviceCommandsTest, ASetUpThatACaptureStopOvertookIsTakenBack) {
  make();
  devices();
  start_capture();
  runner_->hold = true;
  auto configured = std::async(std::launch::async,
                               [this] { return invoker().call("configure_capture_devices"); });
  runner_->wait_until_held();
  stop_engine_behind_the_commands();
  runner_->release();
  ipc::expect_command_error(configured.get(), "configuration",
                            "Start capture before configuring simulators or emulators.");
  // An unset proxy is put back as ":0", which the emulator reads as none.
  EXPECT_EQ(adb_.device(kSerial)["http_proxy"], ":0");
  EXPECT_EQ(adb_.device(kSerial)["nat"], nullptr);
  EXPECT_EQ(xcrun_.device(kUdid)["env"], nlohmann::json::object());
  EXPECT_EQ(bridge_->stops, 1);
  EXPECT_FALSE(listening(bridge_->last_ports->tls_port));
  const auto saved =
      capture_devices::load_device_state(state_->paths.root / capture_devices::kDeviceStateFile);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->android.empty());
  // The simulator keeps the trusted CA; only the proxy is given back.
  EXPECT_FALSE(saved->ios.at(kUdid).applied_proxy);
}

TEST_F(CaptureDeviceCommandsTest, TheGenericValuesSortEveryObject) {
  make();
  devices();
  const auto ca = capture_devices::LocalCa::of(*state_->certificate_authority());
  auto value =
      commands::configure_devices_value(*state_->devices, ca, {"127.0.0.1", 18080},
                                        AndroidRelayPorts{4001, 4002}, false, true, "extra last");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["requested"], (nlohmann::json{{"ios", false}, {"android", true}}));
  EXPECT_EQ((*value)["report"]["iosConfigured"], nlohmann::json::array());
  EXPECT_EQ((*value)["report"]["warnings"].back(), "extra last");
  // Written, every object's members come sorted by name.
  const std::string text = value->dump();
  EXPECT_EQ(text.find(R"({"devices":{"androidEmulators":[{"androidVersion":"14",)"), 0u) << text;
  EXPECT_NE(text.find(R"("report":{"androidConfigured":["sdk gphone64 x86 64"],)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("androidSupported":true,"iosSimulators":[{"caFingerprintSha256":null,)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(xcrun_.log().size() == 1) << "only the listing of the status";

  auto restored = commands::restore_devices_value(*state_->devices, ca.fingerprint_sha256);
  ASSERT_TRUE(restored) << restored.error();
  Json order = Json::array();
  for (const auto& [key, member] : restored->items()) order.push_back(key);
  EXPECT_EQ(order, Json::parse(R"(["androidEmulators","androidSupported","iosSimulators",
                                   "iosSupported","supported","warnings"])"));
  EXPECT_EQ(adb_.device(kSerial)["http_proxy"], ":0");
  EXPECT_EQ(bridge_->starts, 0);
  EXPECT_EQ(bridge_->stops, 0);
}

// The executor's device actions through resolve_mcp_approval, on rows as the MCP process plants
// them.
class DeviceActionsTest : public CaptureDeviceCommandsTest {
 protected:
  ipc::Answer resolve(std::string_view arguments, std::string_view tool, int n) {
    const std::string id = fmt::format("0190a5b4-0000-7000-8000-{:012x}", n);
    const auto now = std::chrono::system_clock::now();
    const std::string sql = fmt::format(
        "INSERT INTO mcp_approval_requests (id, created_at, expires_at, client_name, tool_name, "
        "arguments_json, status) VALUES ('{}', '{}', '{}', 'agent', '{}', '{}', 'pending');",
        id, common::format_stored_time(now),
        common::format_stored_time(now + std::chrono::hours(1)), tool, arguments);
    // As the MCP process writes it, behind the store's back.
    const fs::path script = root_.string() + ".sql";
    std::ofstream(script) << sql;
    EXPECT_EQ(std::system(("sqlite3 -bail '" + state_->paths.database_file().string() + "' < '" +
                           script.string() + "'")
                              .c_str()),
              0);
    return invoker().call("resolve_mcp_approval",
                          nlohmann::json{{"approvalId", id}, {"approved", true}}.dump());
  }
  std::string failure(const ipc::Answer& answer) {
    EXPECT_FALSE(answer.success) << answer.json;
    return nlohmann::json::parse(answer.json)["message"];
  }
};

TEST_F(DeviceActionsTest, ConfigureReadsItsFlagsAndNeedsARunningCapture) {
  make();
  devices();
  EXPECT_EQ(failure(resolve(R"({"ios": false, "android": false})", "configure_capture_devices", 1)),
            "configure_capture_devices requires ios or android to be true");
  EXPECT_EQ(failure(resolve("{}", "configure_capture_devices", 2)),
            "Start capture before configuring simulators or emulators.");
  EXPECT_EQ(bridge_->starts, 0);

  start_capture();
  bridge_->refusal = "address in use";
  const auto answer = resolve(R"({"ios": "no", "android": false})", "configure_capture_devices", 3);
  ASSERT_TRUE(answer.success) << answer.json;
  const auto result = nlohmann::json::parse(answer.json);
  EXPECT_EQ(result["requested"], (nlohmann::json{{"android", false}, {"ios", true}}));
  EXPECT_EQ(result["report"]["iosConfigured"], nlohmann::json::array({"iPhone 15"}));
  EXPECT_EQ(result["report"]["androidConfigured"], nlohmann::json::array());
  EXPECT_EQ(bridge_->starts, 0) << "no relays without android";
  EXPECT_EQ(answer.json.find(R"({"devices":{"androidEmulators":)"), 0u) << answer.json;

  const auto both = nlohmann::json::parse(resolve("[]", "configure_capture_devices", 4).json);
  EXPECT_EQ(both["requested"], (nlohmann::json{{"android", true}, {"ios", true}}));
  EXPECT_EQ(both["report"]["warnings"].back(),
            "Android transparent routing could not start: address in use");
  EXPECT_EQ(bridge_->starts, 1);
}

TEST_F(DeviceActionsTest, RestoreAppendsItsMessagesAndStopsTheRelays) {
  make();
  devices();
  start_capture();
  ASSERT_TRUE(resolve("{}", "configure_capture_devices", 1).success);
  const auto ports = *bridge_->last_ports;
  // The emulator refuses its old proxy back: its restore has something to say.
  adb_.update(kSerial, {{"fail", {{"settings-put", "device offline"}}}});
  const auto answer = resolve("{}", "restore_capture_devices", 2);
  ASSERT_TRUE(answer.success) << answer.json;
  const auto status = nlohmann::json::parse(answer.json);
  EXPECT_EQ(answer.json.find(R"({"androidEmulators":)"), 0u) << answer.json;
  ASSERT_FALSE(status["warnings"].empty());
  EXPECT_NE(status["warnings"].back().get<std::string>().find(kEmulatorName), std::string::npos)
      << status["warnings"];
  EXPECT_EQ(bridge_->stops, 1);
  EXPECT_FALSE(listening(ports.tls_port));
}

// The device actions asked by the SDK's MCP client on the application's data root: the agent's
// call waits in the store until the application decides, the fake tools run only once it is
// approved, and the agent is told what the application stored.
class AgentDeviceActionsTest : public CaptureDeviceCommandsTest {
 protected:
  // The agent calls `tool`; the application decides on the one request it queues. The agent's
  // tool result.
  Json agent_call(const std::string& tool, const Json& arguments, bool approve) {
    auto agent = std::async(std::launch::async, [this, tool, arguments] {
      return test_support::run_command(
          {"node", MCP_AGENT_SCRIPT, TAMBERLOW_BINARY, root_.string(), tool, arguments.dump()},
          std::chrono::seconds(180));
    });
    Json pending = Json::array();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pending.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pending = Json::parse(invoker().call("list_mcp_approvals").json);
    }
    EXPECT_EQ(pending.size(), 1u) << tool;
    if (pending.size() != 1) return nullptr;
    EXPECT_EQ(pending[0]["toolName"], tool);
    EXPECT_EQ(pending[0]["clientName"], "tamberlow-e2e-agent");
    EXPECT_EQ(Json::parse(pending[0]["argumentsJson"].get<std::string>()), arguments);
    decision_ = invoker().call(
        "resolve_mcp_approval",
        nlohmann::json{{"approvalId", pending[0]["id"]}, {"approved", approve}}.dump());
    const auto done = agent.get();
    EXPECT_EQ(done.exit_code, 0) << done.out;
    return Json::parse(done.out);
  }

  // The tool result's text as a value.
  static Json told(const Json& result) {
    return Json::parse(result["content"][0]["text"].get<std::string>());
  }

  // The audit rows, newest first, as [tool, outcome, approved].
  Json audit() {
    Json rows = Json::array();
    for (const auto& row : Json::parse(invoker().call("list_mcp_audit").json)) {
      rows.push_back({row["toolName"], row["outcome"], row["approved"]});
    }
    return rows;
  }

  ipc::Answer decision_;
};

TEST_F(AgentDeviceActionsTest, ConfigureAndRestoreRunOnlyOnceApproved) {
  make();
  devices();
  start_capture();
  const Json untouched = xcrun_.device(kUdid);

  const Json denied =
      agent_call("configure_capture_devices", {{"android", false}, {"ios", true}}, false);
  EXPECT_EQ(denied["isError"], true);
  EXPECT_EQ(denied["content"][0]["text"], "MCP action was denied");
  EXPECT_EQ(xcrun_.device(kUdid), untouched);
  EXPECT_EQ(bridge_->starts, 0);

  const Json configured =
      agent_call("configure_capture_devices", {{"android", true}, {"ios", true}}, true);
  ASSERT_TRUE(decision_.success) << decision_.json;
  EXPECT_EQ(configured["isError"], false) << configured;
  const Json setup = told(configured);
  EXPECT_EQ(setup, Json::parse(decision_.json));
  EXPECT_EQ(setup["requested"], (Json{{"android", true}, {"ios", true}}));
  EXPECT_EQ(setup["report"]["iosConfigured"], Json::array({"iPhone 15"}));
  EXPECT_EQ(setup["report"]["warnings"], Json::array());
  EXPECT_EQ(setup["devices"]["androidEmulators"][0]["proxy"],
            "10.0.2.2:" + std::to_string(listen_port()));
  EXPECT_NE(xcrun_.device(kUdid)["env"], Json::object());
  EXPECT_EQ(bridge_->starts, 1);
  const auto ports = *bridge_->last_ports;
  EXPECT_TRUE(listening(ports.tls_port));

  const Json restored = agent_call("restore_capture_devices", Json::object(), true);
  ASSERT_TRUE(decision_.success) << decision_.json;
  EXPECT_EQ(restored["isError"], false) << restored;
  const Json status = told(restored);
  EXPECT_EQ(status, Json::parse(decision_.json));
  EXPECT_EQ(status["iosSimulators"][0]["proxyConfigured"], false);
  EXPECT_EQ(status["androidEmulators"][0]["proxy"], nullptr);
  EXPECT_EQ(xcrun_.device(kUdid)["env"], Json::object());
  EXPECT_EQ(bridge_->stops, 1);
  EXPECT_FALSE(listening(ports.tls_port));

  // Each call's queued row, then the application's decision on it.
  EXPECT_EQ(audit(), Json::parse(R"([
    ["restore_capture_devices", "success", true],
    ["restore_capture_devices", "pending", null],
    ["configure_capture_devices", "success", true],
    ["configure_capture_devices", "pending", null],
    ["configure_capture_devices", "denied", false],
    ["configure_capture_devices", "pending", null]])"));
}

}  // namespace
}  // namespace tamberlow::desktop::testing
