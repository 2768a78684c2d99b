#include "tamberlow/desktop/setup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "state_fixture.hpp"
#include "tamberlow/traffic_storage/breakpoint_rules.hpp"
#include "tamberlow/traffic_storage/interceptor_rules.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"

namespace tamberlow::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedDevices;
using testing::ScriptedSystemProxy;

constexpr std::string_view kIdentifier = "com.oxbrindle.tamberlow";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The log file's lines without their time stamps: "LEVEL target: message fields".
std::vector<std::string> log_lines(const fs::path& logs) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::directory_iterator(logs)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      auto text = line.substr(line.find(' ') + 1);
      lines.push_back(text.substr(text.find_first_not_of(' ')));
    }
  }
  return lines;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testing::fresh_root("tamberlow-setup");
    fs::create_directories(base_);
    ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
    data_ = base_ / std::string(kIdentifier);
  }
  void TearDown() override {
    stop();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(base_);
  }

  // Runs the setup in a fresh shell; the shell (and with it the state) lives until the next start.
  std::expected<void, std::string> start() {
    stop();
    backend_ = std::make_shared<window_shell::RecordingShell>();
    backend_->set_identifier(std::string(kIdentifier));
    SetupOptions options;
    options.script_threads = 1;
    options.system_proxy = [this](const traffic_storage::DataPaths& paths, common::BlockingPool&,
                                  std::shared_ptr<common::Clock>) {
      proxy_ = std::make_shared<ScriptedSystemProxy>(paths.root / "system-proxy-state.json");
      proxy_->recovery = recovery_;
      proxy_->status_value = status_;
      return proxy_;
    };
    options.devices = [this](const traffic_storage::DataPaths& paths) {
      devices_ = std::make_shared<ScriptedDevices>(paths.root / "capture-devices-state.json");
      devices_->ios_warnings = ios_warnings_;
      devices_->android_warnings = android_warnings_;
      return devices_;
    };
    return setup_app(window_shell::ShellHandle(backend_), std::move(options));
  }

  AppState* state() const { return window_shell::ShellHandle(backend_).try_state<AppState>(); }

  // Ends the application as run does after its loop, and drops the shell.
  void stop() {
    if (!backend_) return;
    stop_background(window_shell::ShellHandle(backend_));
    backend_.reset();
  }

  // The log as written once the application has ended.
  std::vector<std::string> finished_log() {
    stop();
    return log_lines(data_ / "logs");
  }

  fs::path base_;
  fs::path data_;
  std::shared_ptr<window_shell::RecordingShell> backend_;
  std::shared_ptr<ScriptedSystemProxy> proxy_;
  std::shared_ptr<ScriptedDevices> devices_;
  std::expected<std::optional<std::string>, system_proxy::SystemProxyManagerError> recovery_ =
      std::nullopt;
  system_proxy::SystemProxyStatus status_;
  std::vector<std::string> ios_warnings_;
  std::vector<std::string> android_warnings_;
};

TEST_F(SetupTest, AFirstStartBuildsThePrivateLayoutDefaultsAndACa) {
  ASSERT_TRUE(start().has_value());
  const auto paths = traffic_storage::DataPaths::make(data_);
  for (const auto& dir :
       {paths.root, paths.database, paths.traffic, paths.bodies, paths.websocket,
        paths.certificates, paths.exports, paths.scripts, paths.rules, paths.logs, paths.backups}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  EXPECT_TRUE(fs::exists(paths.certificates / "tamberlow-ca.crt.pem"));

  AppState* s = state();
  ASSERT_NE(s, nullptr);
  const auto defaults = shared_types::AppSettings::defaults();
  EXPECT_TRUE(s->rules->list().empty());
  EXPECT_TRUE(s->scripts->snapshot().empty());
  EXPECT_EQ(s->script_shared_state->snapshot(), nlohmann::json::object());
  EXPECT_TRUE(s->breakpoints->rules().empty());
  EXPECT_FALSE(s->interceptor->enabled());
  EXPECT_TRUE(s->interceptor->rules().empty());
  EXPECT_EQ(s->network->load(), defaults.network);

  // The first retention cleanup runs at once and tells the page.
  for (int i = 0; i < 500 && backend_->events().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(backend_->events().empty());
  EXPECT_EQ(backend_->events()[0].first, "traffic://cleanup");

  const auto fingerprint = s->certificate_authority()->fingerprint_sha256();
  const auto lines = finished_log();
  const std::vector<std::string> desktop_lines = [&] {
    std::vector<std::string> kept;
    for (const auto& l : lines)
      if (l.find(" tamberlow_desktop_lib: ") != std::string::npos) kept.push_back(l);
    return kept;
  }();
  EXPECT_EQ(desktop_lines,
            (std::vector<std::string>{
                "INFO tamberlow_desktop_lib: starting Tamberlow version=0.6.0 data_directory=" +
                    data_.string(),
                "INFO tamberlow_desktop_lib: local certificate authority ready ca_fingerprint=" +
                    fingerprint,
                "INFO tamberlow_desktop_lib: no stale system proxy configuration detected",
                "INFO tamberlow_desktop_lib: system proxy status supported=true active_service= "
                "owned=false external_change=false",
                "INFO tamberlow_desktop_lib: application state initialized"}));
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                         "INFO tamberlow_desktop_lib::maintenance: automatic retention cleanup "
                         "completed expired_exchanges=0")));
}

TEST_F(SetupTest, FoldersLeftOpenArePrivateAgainAfterTheNextStart) {
  ASSERT_TRUE(start().has_value());
  const auto paths = traffic_storage::DataPaths::make(data_);
  finished_log();
  for (const auto& dir : {paths.root, paths.bodies, paths.logs})
    fs::permissions(dir, fs::perms(0755));
  ASSERT_TRUE(start().has_value());
  for (const auto& dir : {paths.root, paths.bodies, paths.logs}) EXPECT_EQ(mode_of(dir), 0700u);
  // The second start appends to the day's file.
  const auto lines = finished_log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO tamberlow_desktop_lib: application state initialized"),
            2);
}

TEST_F(SetupTest, AStoredSettingsRecordThatFailsValidationEndsStartUpBeforeTheCa) {
  const auto paths = traffic_storage::DataPaths::make(data_);
  std::string expected;
  {
    auto storage = traffic_storage::Storage::open(paths);
    ASSERT_TRUE(storage.has_value());
    auto connection = storage->connection();
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE((*connection)
                    ->exec("INSERT INTO settings (key, value, updated_at) VALUES ('app_settings', "
                           "'{\"proxy\":{\"maxConnections\":0}}', '2026-01-01T00:00:00Z')")
                    .has_value());
    auto loaded = traffic_storage::load_settings(*storage);
    ASSERT_FALSE(loaded.has_value());
    expected = loaded.error().to_string();
  }
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), expected);
  EXPECT_FALSE(fs::exists(paths.certificates / "tamberlow-ca.crt.pem"));
  EXPECT_EQ(proxy_, nullptr);
  EXPECT_EQ(state(), nullptr);
}

TEST_F(SetupTest, NoTrustedRootsEndStartUpAtTheComposerBeforeTheCa) {
  std::ofstream(base_ / "empty.pem") << "";
  ::setenv("SSL_CERT_FILE", (base_ / "empty.pem").c_str(), 1);
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "no trusted upstream certificate roots are available");
  EXPECT_FALSE(fs::exists(data_ / "certificates" / "tamberlow-ca.crt.pem"));
}

TEST_F(SetupTest, StoredBreakpointAndInterceptorRulesReachTheBrokers) {
  const auto paths = traffic_storage::DataPaths::make(data_);
  breakpoints::BreakpointRule breakpoint;
  breakpoint.id = common::Uuid::v7();
  breakpoint.name = "pause the login";
  breakpoint.phase = breakpoints::BreakpointPhase::Request;
  breakpoint.url_contains = "/login";
  breakpoint.created_at = breakpoint.updated_at = common::ManualClock::kDefaultStart;
  interceptor::InterceptorRule block;
  block.id = common::Uuid::v7();
  block.name = "no ads";
  block.action = interceptor::InterceptorAction::Block;
  block.host_pattern = "*.ads.test";
  block.created_at = block.updated_at = common::ManualClock::kDefaultStart;
  {
    auto storage = traffic_storage::Storage::open(paths);
    ASSERT_TRUE(storage.has_value());
    ASSERT_TRUE(traffic_storage::save_breakpoint_rule(*storage, breakpoint).has_value());
    ASSERT_TRUE(traffic_storage::save_interceptor_rule(*storage, block).has_value());
    ASSERT_TRUE(traffic_storage::set_interceptor_enabled(*storage, true).has_value());
  }
  ASSERT_TRUE(start().has_value());
  AppState* s = state();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->breakpoints->rules().size(), 1u);
  EXPECT_EQ(s->breakpoints->rules()[0].name, "pause the login");
  EXPECT_TRUE(s->interceptor->enabled());
  ASSERT_EQ(s->interceptor->rules().size(), 1u);
  EXPECT_EQ(s->interceptor->rules()[0].host_pattern, "*.ads.test");
}

struct RecoveryCase {
  const char* name;
  std::expected<std::optional<std::string>, system_proxy::SystemProxyManagerError> recovery;
  std::optional<platform::ProxyServerSetting> current_http;
  std::vector<std::string> ios;
  std::vector<std::string> android;
  std::vector<std::string> lines;
};

TEST_F(SetupTest, RecoveryOutcomesAndDeviceWarningsAreLoggedInOrderAndStartUpGoesOn) {
  const RecoveryCase cases[] = {
      {"recovered",
       std::optional<std::string>("watchdog restored the system proxy after an unexpected exit"),
       platform::ProxyServerSetting{true, "127.0.0.1", 9090},
       {},
       {},
       {"WARN tamberlow_desktop_lib: system proxy recovery "
        "message=watchdog restored the system proxy after an unexpected exit",
        "INFO tamberlow_desktop_lib: system proxy status supported=true active_service=Wi-Fi "
        "owned=true external_change=false current_http=127.0.0.1:9090"}},
      {"check failed with device warnings",
       std::unexpected(system_proxy::SystemProxyManagerError::state("state file is not JSON")),
       platform::ProxyServerSetting{false, std::nullopt, std::nullopt},
       {"simulator A was not restored", "simulator B was not restored"},
       {"emulator-5554 was changed outside Tamberlow"},
       {"ERROR tamberlow_desktop_lib: system proxy recovery check failed "
        "error=system proxy state error: state file is not JSON",
        "INFO tamberlow_desktop_lib: system proxy status supported=true active_service=Wi-Fi "
        "owned=true external_change=false current_http=Off",
        "WARN tamberlow_desktop_lib: stale simulator proxy recovery "
        "warning=simulator A was not restored",
        "WARN tamberlow_desktop_lib: stale simulator proxy recovery "
        "warning=simulator B was not restored",
        "WARN tamberlow_desktop_lib: stale emulator proxy recovery "
        "warning=emulator-5554 was changed outside Tamberlow"}},
  };
  for (const auto& c : cases) {
    recovery_ = c.recovery;
    status_ = {};
    status_.active_service = "Wi-Fi";
    status_.ownership = system_proxy::OwnershipState{};
    if (c.current_http) {
      status_.current = platform::SystemProxyConfiguration{};
      status_.current->http = *c.current_http;
    }
    ios_warnings_ = c.ios;
    android_warnings_ = c.android;
    ASSERT_TRUE(start().has_value()) << c.name;
    auto lines = finished_log();
    fs::remove_all(data_);
    std::vector<std::string> between;
    bool inside = false;
    for (const auto& l : lines) {
      if (l.find("local certificate authority ready") != std::string::npos) {
        inside = true;
      } else if (l.find("application state initialized") != std::string::npos) {
        break;
      } else if (inside && l.find(" tamberlow_desktop_lib: ") != std::string::npos) {
        between.push_back(l);
      }
    }
    EXPECT_EQ(between, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace tamberlow::desktop
