#pragma once

// The application's ownership of the system proxy: it writes the state file before it changes
// anything, starts the watchdog process, applies and verifies the change or rolls it back, gives
// the settings back on request unless somebody else changed them meanwhile, and at start-up
// recovers whatever an earlier run left behind.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/platform/proxy_model.hpp"
#include "tamberlow/system_proxy/state_file.hpp"

namespace tamberlow::system_proxy {

enum class ManagerErrorKind { Platform, State, Ownership, Watchdog };

class SystemProxyManagerError {
 public:
  static SystemProxyManagerError platform(platform::PlatformError error);
  static SystemProxyManagerError state(std::string message);
  static SystemProxyManagerError ownership(std::string message);
  static SystemProxyManagerError watchdog(std::string message);

  ManagerErrorKind kind() const { return kind_; }
  // Only for Platform.
  const std::optional<platform::PlatformError>& platform_error() const { return platform_; }
  const std::string& message() const { return message_; }
  // The platform error's own text, or "system proxy state error: ...", ...
  std::string to_string() const;

  friend bool operator==(const SystemProxyManagerError&, const SystemProxyManagerError&) = default;

 private:
  SystemProxyManagerError(ManagerErrorKind kind, std::optional<platform::PlatformError> platform,
                          std::string message)
      : kind_(kind), platform_(std::move(platform)), message_(std::move(message)) {}

  ManagerErrorKind kind_;
  std::optional<platform::PlatformError> platform_;
  std::string message_;
};

enum class RestoreOutcome { NothingToRestore, Restored, ExternalChange };

// What the interface sees of the system proxy.
struct SystemProxyStatus {
  bool supported = true;
  std::string platform;
  std::optional<std::string> active_service;
  std::optional<platform::SystemProxyConfiguration> current;
  // The state file as read now.
  std::optional<OwnershipState> ownership;
  bool external_change = false;
  bool active_service_changed = false;
  std::optional<std::string> last_recovery;
  std::optional<std::string> error;
  nlohmann::ordered_json details;
};

// Members in order, absent values as null, the ownership without its version.
nlohmann::ordered_json to_json(const SystemProxyStatus& status);

// How the watchdog is started: the running executable again, with "--proxy-watchdog" and the
// state path. /proc/self/exe is the image that runs, even after an update replaced the file.
struct WatchdogCommand {
  std::filesystem::path executable = "/proc/self/exe";
  bool enabled = true;
};

struct ManagerParts {
  std::filesystem::path state_path;
  std::shared_ptr<const platform::SystemProxy> proxy;
  // Outlives the manager.
  common::BlockingPool* pool = nullptr;
  std::shared_ptr<common::Clock> clock;
  WatchdogCommand watchdog;
};

// The product's platform layer for this system.
std::shared_ptr<const platform::SystemProxy> make_system_proxy();

class SystemProxyManager {
 public:
  // The product's choice of parts over the data root.
  static std::shared_ptr<SystemProxyManager> create(const std::filesystem::path& data_root,
                                                    common::BlockingPool& pool,
                                                    std::shared_ptr<common::Clock> clock);
  explicit SystemProxyManager(ManagerParts parts);
  // Kills and reaps a watchdog still running: the manager goes with its process.
  virtual ~SystemProxyManager();
  SystemProxyManager(const SystemProxyManager&) = delete;
  SystemProxyManager& operator=(const SystemProxyManager&) = delete;

  // Virtual so that the application's tests can script the outcomes.
  virtual boost::asio::awaitable<std::expected<SystemProxyStatus, SystemProxyManagerError>> enable(
      platform::ProxyEndpoint endpoint);
  virtual boost::asio::awaitable<std::expected<RestoreOutcome, SystemProxyManagerError>> restore();
  // Never fails: problems are reported inside the status.
  virtual boost::asio::awaitable<SystemProxyStatus> status();
  // The message of what was found and done; none when there was nothing to report.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, SystemProxyManagerError>>
  recover_on_startup();

  // None when the watchdog is disabled; replaces (kills and reaps) a watchdog started before.
  std::expected<std::optional<pid_t>, SystemProxyManagerError> spawn_watchdog();
  // Kills and reaps this manager's watchdog; nothing when there is none.
  void stop_watchdog();

  const std::filesystem::path& state_path() const { return state_path_; }
  std::optional<std::string> last_recovery() const;

 private:
  template <class T>
  using Result = std::expected<T, SystemProxyManagerError>;

  boost::asio::awaitable<Result<std::optional<OwnershipState>>> load_state();
  boost::asio::awaitable<Result<void>> save_state(const OwnershipState& state);
  boost::asio::awaitable<Result<void>> remove_state();
  boost::asio::awaitable<Result<platform::SystemProxyConfiguration>> read_current();
  boost::asio::awaitable<Result<platform::SystemProxyConfiguration>> read_applied_service(
      const OwnershipState& state);
  boost::asio::awaitable<Result<platform::SystemProxyConfiguration>> platform_enable(
      const platform::ProxyEndpoint& endpoint);
  boost::asio::awaitable<Result<void>> platform_restore(
      const platform::SystemProxyConfiguration& snapshot);
  // Puts the original back after a failed enable; answers the error to return.
  boost::asio::awaitable<SystemProxyManagerError> roll_back(OwnershipState state,
                                                            SystemProxyManagerError cause,
                                                            std::string failed_rollback_error);
  void set_last_recovery(std::string message);
  // Whether the state's owner can still be running: alive, and started in this boot.
  bool owner_is_alive(const OwnershipState& state) const;

  std::filesystem::path state_path_;
  std::shared_ptr<const platform::SystemProxy> proxy_;
  common::BlockingPool& pool_;
  std::shared_ptr<common::Clock> clock_;
  WatchdogCommand watchdog_command_;

  common::AsyncMutex operation_lock_;
  mutable std::mutex watchdog_mutex_;
  std::optional<pid_t> watchdog_child_;
  mutable std::mutex last_recovery_mutex_;
  std::optional<std::string> last_recovery_;
};

// The watchdog process's loop: watches the owner named in the state file and puts the original
// settings back once it is gone. Blocking and single-threaded; answers the exit code.
int run_proxy_watchdog(const std::filesystem::path& state_path, const platform::SystemProxy& proxy);

}  // namespace tamberlow::system_proxy
