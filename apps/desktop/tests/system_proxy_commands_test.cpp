// The system-proxy commands over a real manager and the real gsettings on a private keyfile
// store, with capture started in process.

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "live_command_fixture.hpp"
#include "tamberlow/commands/capture.hpp"
#include "tamberlow/commands/system_proxy.hpp"
#include "tamberlow/platform/gnome_system_proxy.hpp"
#include "tamberlow/platform/process.hpp"
#include "tamberlow/platform/testing/desktop_settings.hpp"
#include "tamberlow/platform/testing/forwarding_proxy.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::KeyfileDesktopSettings;

const std::string kProxy = "org.gnome.system.proxy";
const std::string kHttp = "org.gnome.system.proxy.http";

// The real layer, with a hook before enable's first step.
class HookedProxy final : public platform::testing::ForwardingSystemProxy {
 public:
  explicit HookedProxy(std::function<void()> before_enable)
      : ForwardingSystemProxy(std::make_shared<platform::GnomeSystemProxy>(
            std::make_shared<platform::SystemCommandRunner>())),
        before_enable_(std::move(before_enable)) {}
  std::expected<platform::SystemProxyConfiguration, platform::PlatformError> enable(
      const platform::ProxyEndpoint& endpoint) const override {
    if (before_enable_) before_enable_();
    return ForwardingSystemProxy::enable(endpoint);
  }

 private:
  std::function<void()> before_enable_;
};

class SystemProxyCommandsTest : public LiveCommandTest {
 protected:
  void TearDown() override {
    if (manager_) manager_->stop_watchdog();
    LiveCommandTest::TearDown();
  }

  // Commands over `settings`, and a manager over the keyfile store.
  void make(shared_types::AppSettings settings = with_free_port(),
            system_proxy::WatchdogCommand watchdog = {.enabled = false},
            std::shared_ptr<const platform::SystemProxy> proxy = nullptr,
            fs::path state_path = {}) {
    make_commands(
        [](ipc::CommandRegistry& registry) {
          commands::register_capture_commands(registry,
                                              std::make_shared<commands::CaptureIntegrations>());
          commands::register_system_proxy_commands(registry);
        },
        std::move(settings));
    if (!proxy)
      proxy = std::make_shared<platform::GnomeSystemProxy>(
          std::make_shared<platform::SystemCommandRunner>());
    state_path_ = state_path.empty() ? state_->paths.root / "system-proxy-state.json" : state_path;
    manager_ = std::make_shared<system_proxy::SystemProxyManager>(system_proxy::ManagerParts{
        .state_path = state_path_,
        .proxy = std::move(proxy),
        .pool = &state_->blocking(),
        .clock = state_->clock_handle(),
        .watchdog = std::move(watchdog),
    });
    state_->system_proxy = manager_;
  }
  nlohmann::ordered_json call_ok(const std::string& name) {
    return ipc::expect_success(invoker().call(name));
  }
  void stop_engine_behind_the_commands() {
    wait([](AppState& state) -> boost::asio::awaitable<bool> {
      std::optional<proxy_core::ProxyEngine> engine;
      {
        auto slot = co_await state.proxy_engine.lock();
        engine = std::exchange(*slot, std::nullopt);
      }
      if (engine) co_await engine->shutdown();
      co_return true;
    }(*state_));
  }

  KeyfileDesktopSettings desktop_;
  std::shared_ptr<system_proxy::SystemProxyManager> manager_;
  fs::path state_path_;
};

struct Key {
  std::string schema;
  std::string key;
  std::string value;
};

struct EnableCase {
  const char* label;
  std::vector<Key> session;
  bool start = true;
  std::string host = "127.0.0.1";
  bool blocked_state = false;
  system_proxy::WatchdogCommand watchdog = {.enabled = false};
  // Empty: success.
  std::string code;
  // The message, or its start when it ends with "...".
  std::string message;
};

class EnableTest : public SystemProxyCommandsTest,
                   public ::testing::WithParamInterface<EnableCase> {};

TEST_P(EnableTest, Answers) {
  const EnableCase& c = GetParam();
  for (const auto& k : c.session) desktop_.set(k.schema, k.key, k.value);
  auto settings = with_free_port();
  settings.proxy.listen_host = c.host;
  fs::path state_path;
  if (c.blocked_state) {
    fs::create_directories(root_);
    std::ofstream(root_.string() + ".blocker") << "";
    state_path = fs::path(root_.string() + ".blocker") / "system-proxy-state.json";
  }
  make(settings, c.watchdog, nullptr, state_path);
  const std::string before = desktop_.dump();
  if (c.start) ipc::expect_success(invoker().call("start_capture"));
  const auto answer = invoker().call("enable_system_proxy");
  if (c.code.empty()) {
    const auto status = ipc::expect_success(answer);
    EXPECT_EQ(status["ownership"]["status"], "active");
    EXPECT_EQ(status["ownership"]["endpoint"]["host"], c.host);
    EXPECT_EQ(status["ownership"]["endpoint"]["port"], settings.proxy.listen_port);
    EXPECT_EQ(status["lastRecovery"], "Enabled system proxy for the active network service.");
    EXPECT_EQ(desktop_.get(kHttp, "host"), "'" + c.host + "'\n");
    ipc::expect_command_error(
        invoker().call("enable_system_proxy"), "configuration",
        "system proxy ownership error: the Tamberlow system proxy is already enabled");
    ipc::expect_success(invoker().call("disable_system_proxy"));
  } else {
    ASSERT_FALSE(answer.success);
    const auto body = nlohmann::json::parse(answer.json);
    EXPECT_EQ(body["code"], c.code);
    const std::string message = body["message"];
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_FALSE(fs::exists(state_path_));
  }
  EXPECT_EQ(desktop_.dump(), before);
  fs::remove(root_.string() + ".blocker");
}

INSTANTIATE_TEST_SUITE_P(
    SystemProxy, EnableTest,
    ::testing::Values(
        EnableCase{.label = "CaptureStopped",
                   .start = false,
                   .code = "configuration",
                   .message = "Start capture before enabling the system proxy."},
        EnableCase{.label = "OnIpv4Loopback"}, EnableCase{.label = "OnIpv6Loopback", .host = "::1"},
        EnableCase{.label = "AuthenticatedSession",
                   .session = {{kHttp, "use-authentication", "true"}},
                   .code = "unsupported",
                   .message = "unsupported operation: this network service uses an authenticated "
                              "proxy and will not be modified"},
        EnableCase{.label = "AutomaticSession",
                   .session = {{kProxy, "mode", "'auto'"}},
                   .code = "unsupported",
                   .message = "unsupported operation: automatic proxy configuration is enabled "
                              "and will not be replaced"},
        EnableCase{.label = "UnwritableStateFile",
                   .blocked_state = true,
                   .code = "storage",
                   .message = "system proxy state error: ..."},
        EnableCase{.label = "WatchdogCannotStart",
                   .watchdog = {.executable = "/nonexistent/tamberlow", .enabled = true},
                   .code = "internal",
                   .message = "could not start the crash-recovery watchdog: No such file or "
                              "directory"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(SystemProxyCommandsTest, StatusWithAndWithoutAStateFile) {
  make();
  auto none = call_ok("get_system_proxy_status");
  EXPECT_EQ(none["supported"], true);
  EXPECT_EQ(none["platform"], "linux");
  EXPECT_EQ(none["activeService"], kProxy);
  EXPECT_EQ(none["ownership"], nullptr);
  EXPECT_EQ(none["externalChange"], false);
  EXPECT_EQ(none["error"], nullptr);
  // Giving back with nothing owned changes nothing.
  auto disabled = call_ok("disable_system_proxy");
  EXPECT_EQ(disabled["ownership"], nullptr);
  EXPECT_EQ(disabled["current"]["http"], none["current"]["http"]);

  ipc::expect_success(invoker().call("start_capture"));
  ipc::expect_success(invoker().call("enable_system_proxy"));
  auto owned = call_ok("get_system_proxy_status");
  EXPECT_EQ(owned["ownership"]["status"], "active");
  EXPECT_EQ(owned["externalChange"], false);
  EXPECT_EQ(owned["current"]["http"]["enabled"], true);
}

TEST_F(SystemProxyCommandsTest, DisableAfterAnExternalChangeLeavesTheUsersSettings) {
  make();
  ipc::expect_success(invoker().call("start_capture"));
  ipc::expect_success(invoker().call("enable_system_proxy"));
  // Both proxies: one still naming the listener would count as the application's.
  desktop_.set(kHttp, "host", "'user.proxy.test'");
  desktop_.set("org.gnome.system.proxy.https", "host", "'user.proxy.test'");
  auto status = call_ok("disable_system_proxy");
  EXPECT_EQ(status["ownership"]["status"], "external_change");
  EXPECT_EQ(status["externalChange"], true);
  EXPECT_EQ(status["lastRecovery"],
            "system proxy settings changed outside Tamberlow; original settings were not restored");
  EXPECT_EQ(desktop_.get(kHttp, "host"), "'user.proxy.test'\n");
}

// A stop that slips in while the manager enables: the enable then finds no engine, gives the
// settings back and says so.
TEST_F(SystemProxyCommandsTest, AnEnableOvertakenByAStopGivesTheSettingsBack) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto proxy = std::make_shared<HookedProxy>([&entered, released] {
    entered.set_value();
    released.wait();
  });
  make(with_free_port(), {.executable = TAMBERLOW_BINARY, .enabled = true}, proxy);
  const std::string before = desktop_.dump();
  ipc::expect_success(invoker().call("start_capture"));
  auto reply = invoker().send("enable_system_proxy", ipc::Payload::json("{}"));
  entered.get_future().wait();
  const auto watchdog = (**system_proxy::read_state_file(state_path_)).watchdog_pid;
  ASSERT_TRUE(watchdog.has_value());
  stop_engine_behind_the_commands();
  release.set_value();
  const auto answer = reply->wait(60s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->success);
  EXPECT_EQ(
      answer->json,
      R"({"code":"configuration","message":"Start capture before enabling the system proxy."})");
  EXPECT_EQ(desktop_.dump(), before);
  EXPECT_FALSE(fs::exists(state_path_));
  EXPECT_FALSE(platform::process_is_alive(*watchdog));
}

}  // namespace
}  // namespace tamberlow::desktop::testing
