#pragma once

// The desktop application's one shared state: built once by the setup, reached by every command,
// background task and the exit cleanup for the life of the process.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tamberlow/ai_debugger/settings.hpp"
#include "tamberlow/android_bridge/bridge.hpp"
#include "tamberlow/breakpoints/broker.hpp"
#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/event_sink.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log_pipeline.hpp"
#include "tamberlow/common/poison_mutex.hpp"
#include "tamberlow/composer/client.hpp"
#include "tamberlow/interceptor/broker.hpp"
#include "tamberlow/ipc/event_outbox.hpp"
#include "tamberlow/platform/certificate_trust.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/status.hpp"
#include "tamberlow/proxy_core/throttle.hpp"
#include "tamberlow/scripting/console.hpp"
#include "tamberlow/scripting/pool.hpp"
#include "tamberlow/scripting/script.hpp"
#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/system_proxy/manager.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::desktop {

inline constexpr std::string_view kLogTarget = "tamberlow_desktop_lib";
inline constexpr std::string_view kMaintenanceLogTarget = "tamberlow_desktop_lib::maintenance";
inline constexpr std::string_view kCaPoisoned = "certificate authority lock is poisoned";

// The application facts the interface shows; written with these keys in this order.
struct AppInfo {
  std::string name;
  std::string version;
  std::string company;
  std::string tagline;
  std::string platform;
  std::string architecture;
  std::string data_directory;
  std::string database_path;
  std::string log_directory;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

// "linux", "x86_64", ...: the operating system and processor this program was built for.
std::string_view build_platform();
std::string_view build_architecture();

// What start-up hands to the state, in the order it makes them.
struct StartupResults {
  traffic_storage::Storage storage;
  shared_types::AppSettings settings;
  traffic_storage::DataPaths paths;
  std::filesystem::path log_directory;
  common::log::LogGuard log_guard;
  tls_interceptor::CertificateAuthority ca;
  std::vector<traffic_rules::ProxyRule> rules;
  std::vector<scripting::UserScript> scripts;
  nlohmann::json script_shared_state;
  std::shared_ptr<scripting::ScriptPool> script_pool;
  std::shared_ptr<breakpoints::BreakpointBroker> breakpoints;
  std::shared_ptr<interceptor::InterceptorBroker> interceptor;
  std::shared_ptr<composer::ComposerClient> composer;
  ai_debugger::AiSettings ai_settings;
  std::shared_ptr<system_proxy::SystemProxyManager> system_proxy;
  std::shared_ptr<capture_devices::DeviceManager> devices;
  // The relays on the application's runtime; when null, a bridge without a runtime (whose
  // start fails) stands in, as in states built without one.
  std::shared_ptr<android_bridge::AndroidBridge> android_bridge;
};

// Where the state's background work runs; the state keeps them.
struct StateServices {
  std::shared_ptr<common::BlockingPool> blocking;
  std::shared_ptr<common::Clock> clock;
  // Receives "traffic://cleanup", "traffic://exchange-deleted", ...
  std::shared_ptr<common::EventSink> events;
  // Where the traffic events go; in the product the same object as `events`. Capture needs it.
  std::shared_ptr<ipc::EventOutbox> outbox;
};

class AppState {
  // First, so it goes last: whatever the other members log on their way out is still written.
  std::mutex log_guard_mutex_;
  common::log::LogGuard log_guard_;
  // Before the members that use them.
  StateServices services_;

 public:
  // Cannot fail.
  AppState(StartupResults results, StateServices services);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  common::BlockingPool& blocking() const { return *services_.blocking; }
  common::Clock& clock() const { return *services_.clock; }
  // Where events for every window of the interface go.
  common::EventSink& events() const { return *services_.events; }
  // For tasks that may outlive a command (the engine, the traffic event forwarder).
  const std::shared_ptr<common::BlockingPool>& blocking_handle() const {
    return services_.blocking;
  }
  const std::shared_ptr<common::Clock>& clock_handle() const { return services_.clock; }
  const std::shared_ptr<ipc::EventOutbox>& outbox() const { return services_.outbox; }

  // A copy of the current CA handle: later replacements do not change it.
  std::expected<tls_interceptor::CertificateAuthority, std::string> certificate_authority();
  std::expected<void, std::string> replace_certificate_authority(
      tls_interceptor::CertificateAuthority ca);
  // The running engine's status, else the stopped status for `settings`. Take the settings
  // snapshot first and release its lock: this waits for the engine slot.
  boost::asio::awaitable<proxy_core::ProxyStatus> proxy_status(
      const shared_types::AppSettings& settings);
  // One retention cleanup, after any running one; its result becomes the last one.
  boost::asio::awaitable<
      std::expected<traffic_storage::CleanupResult, traffic_storage::StorageError>>
  run_retention_cleanup();
  // Forever, on the runtime: a cleanup, its log line and event, then 600 s.
  boost::asio::awaitable<void> run_retention_loop();
  // Joins the state's own threads that resume tasks on the runtime, the blocking pool's and the
  // composer client's (its requests in flight fail "the client was shut down"): called before
  // the runtime goes, so none of them posts to a loop that is gone. A cleanup run in hand is
  // stopped first, so the quit does not wait for it.
  void stop_workers();
  // Writes what the log writer still holds and stops it; the file output ends here.
  void release_log_guard();

  traffic_storage::Storage storage;
  common::AsyncRwLocked<shared_types::AppSettings> settings;
  // Held by each settings command from its first read of the settings until the new record is
  // in memory, so the stored row and the in-memory record change together. Taken before the
  // engine slot.
  common::AsyncMutex settings_commands;
  const AppInfo app_info;
  std::shared_ptr<common::PoisonMutex<tls_interceptor::CertificateAuthority>> ca;
  // Where the current user's trust of the CA lives; this platform's layer unless a test sets
  // another before the first command.
  std::shared_ptr<const platform::CertificateTrust> certificate_trust =
      platform::make_certificate_trust();
  common::AsyncLocked<std::optional<proxy_core::ProxyEngine>> proxy_engine;
  // Held across each whole capture start and stop, the steps after the engine slot included, so
  // a stop never runs between a start's engine and its integrations. Taken before the slot;
  // status reads take only the slot.
  common::AsyncMutex capture_lock;
  // The engine's own shared handles: capture hands these same objects to the engine.
  std::shared_ptr<traffic_rules::SharedRules> rules;
  std::shared_ptr<proxy_core::SharedValue<std::vector<scripting::UserScript>>> scripts;
  std::shared_ptr<proxy_core::SharedValue<nlohmann::json>> script_shared_state;
  std::shared_ptr<scripting::ScriptConsole> script_console;
  // The process's one script pool: the editor's test runs and capture's chains share its
  // engines and their time budget.
  std::shared_ptr<scripting::ScriptPool> script_pool;
  std::shared_ptr<breakpoints::BreakpointBroker> breakpoints;
  std::shared_ptr<interceptor::InterceptorBroker> interceptor;
  // Held by every writer of its table from the database write to the refresh of the copy in
  // memory, so concurrent edits reach memory in the order they reached the table. The engine
  // never takes them: it reads the copies, which swap under their own short locks.
  common::AsyncMutex rule_writes;
  common::AsyncMutex breakpoint_writes;
  common::AsyncMutex interceptor_writes;
  common::AsyncMutex script_writes;
  // For tests that must stop a script save between reading its row back and refreshing the
  // list: runs on the blocking pool right after the read.
  std::function<void()> script_save_read_hold;
  std::shared_ptr<composer::ComposerClient> composer;
  std::shared_ptr<proxy_core::SharedThrottle> network;
  std::shared_ptr<common::AsyncRwLocked<ai_debugger::AiSettings>> ai_settings;
  // Held by each AI settings save from its read of the settings until the new record is in
  // memory, so the stored row and the in-memory record come from the same save.
  common::AsyncMutex ai_settings_saves;
  std::shared_ptr<system_proxy::SystemProxyManager> system_proxy;
  std::shared_ptr<capture_devices::DeviceManager> devices;
  std::shared_ptr<android_bridge::AndroidBridge> android_bridge;
  const traffic_storage::DataPaths paths;
  // The first-come cleanup lock and the last cleanup report.
  std::shared_ptr<traffic_storage::cleanup::CleanupCoordinator> cleanup;
  const common::Timestamp started_at;
};

}  // namespace tamberlow::desktop

namespace tamberlow::common::json {

template <>
struct Codec<desktop::AppInfo> {
  static constexpr std::string_view expecting = "struct AppInfo";
  static void write(Writer& writer, const desktop::AppInfo& info);
};

}  // namespace tamberlow::common::json
