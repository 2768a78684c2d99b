#include "tamberlow/system_proxy/manager.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/platform/command_runner.hpp"
#include "tamberlow/platform/gnome_system_proxy.hpp"
#include "tamberlow/platform/mac_system_proxy.hpp"
#include "tamberlow/platform/process.hpp"

namespace tamberlow::system_proxy {
namespace {

using platform::PlatformError;
using platform::ProxyEndpoint;
using platform::SystemProxyConfiguration;
using Error = SystemProxyManagerError;

constexpr std::string_view kEnabled = "Enabled system proxy for the active network service.";
constexpr std::string_view kRestored = "Restored the original system proxy configuration.";
constexpr std::string_view kRestoreExternal =
    "system proxy settings changed outside Tamberlow; original settings were not restored";
constexpr std::string_view kAnotherOwner = "another Tamberlow instance still owns the system proxy";
constexpr std::string_view kWatchdogRestored =
    "watchdog restored the system proxy after an unexpected exit";
constexpr std::string_view kWatchdogExternal =
    "watchdog detected an external proxy change after an unexpected exit";
constexpr std::string_view kRecovered =
    "Recovered and restored stale system proxy settings after an unexpected exit";
constexpr std::string_view kRecoverExternal =
    "stale Tamberlow settings were found but the current proxy was changed externally; nothing "
    "was overwritten";
constexpr std::string_view kNotRetained =
    "the operating system did not retain the requested proxy configuration";

// Runs one blocking step; a task that throws (or a stopped pool) fails the step with a state
// error carrying the exception's text, prefixed for the platform's own calls.
template <class R, class F>
boost::asio::awaitable<R> blocking(common::BlockingPool& pool, F task, bool backend) {
  std::string failure;
  try {
    co_return co_await pool.run(std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (backend) failure = fmt::format("backend task failed: {}", failure);
  co_return std::unexpected(Error::state(std::move(failure)));
}

std::uint32_t own_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  (void)platform::wait_for_process(pid);
}

}  // namespace

Error Error::platform(PlatformError error) {
  return {ManagerErrorKind::Platform, std::move(error), {}};
}
Error Error::state(std::string message) {
  return {ManagerErrorKind::State, std::nullopt, std::move(message)};
}
Error Error::ownership(std::string message) {
  return {ManagerErrorKind::Ownership, std::nullopt, std::move(message)};
}
Error Error::watchdog(std::string message) {
  return {ManagerErrorKind::Watchdog, std::nullopt, std::move(message)};
}

std::string Error::to_string() const {
  switch (kind_) {
    case ManagerErrorKind::Platform:
      return platform_->to_string();
    case ManagerErrorKind::State:
      return fmt::format("system proxy state error: {}", message_);
    case ManagerErrorKind::Ownership:
      return fmt::format("system proxy ownership error: {}", message_);
    case ManagerErrorKind::Watchdog:
      break;
  }
  return fmt::format("could not start the crash-recovery watchdog: {}", message_);
}

nlohmann::ordered_json to_json(const SystemProxyStatus& status) {
  namespace j = common::json;
  nlohmann::ordered_json out;
  out["supported"] = status.supported;
  out["platform"] = status.platform;
  out["activeService"] =
      status.active_service ? nlohmann::ordered_json(*status.active_service) : nullptr;
  out["current"] = status.current ? j::to_value(*status.current) : nullptr;
  nlohmann::ordered_json ownership;
  if (status.ownership) {
    ownership = j::to_value(*status.ownership);
    ownership.erase("version");
  }
  out["ownership"] = std::move(ownership);
  out["externalChange"] = status.external_change;
  out["activeServiceChanged"] = status.active_service_changed;
  out["lastRecovery"] =
      status.last_recovery ? nlohmann::ordered_json(*status.last_recovery) : nullptr;
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  out["details"] = status.details;
  return out;
}

std::shared_ptr<const platform::SystemProxy> make_system_proxy() {
  auto runner = std::make_shared<platform::SystemCommandRunner>();
#if defined(__APPLE__)
  return std::make_shared<platform::MacSystemProxy>(std::move(runner));
#else
  return std::make_shared<platform::GnomeSystemProxy>(std::move(runner));
#endif
}

std::shared_ptr<SystemProxyManager> SystemProxyManager::create(
    const std::filesystem::path& data_root, common::BlockingPool& pool,
    std::shared_ptr<common::Clock> clock) {
  return std::make_shared<SystemProxyManager>(ManagerParts{
      .state_path = data_root / kStateFileName,
      .proxy = make_system_proxy(),
      .pool = &pool,
      .clock = std::move(clock),
      .watchdog = {},
  });
}

SystemProxyManager::SystemProxyManager(ManagerParts parts)
    : state_path_(std::move(parts.state_path)),
      proxy_(std::move(parts.proxy)),
      pool_(*parts.pool),
      clock_(std::move(parts.clock)),
      watchdog_command_(std::move(parts.watchdog)) {}

// A watchdog still running is left alone: it is what puts the settings back once this process
// is gone.
SystemProxyManager::~SystemProxyManager() = default;

std::optional<std::string> SystemProxyManager::last_recovery() const {
  std::lock_guard lock(last_recovery_mutex_);
  return last_recovery_;
}

void SystemProxyManager::set_last_recovery(std::string message) {
  std::lock_guard lock(last_recovery_mutex_);
  last_recovery_ = std::move(message);
}

bool SystemProxyManager::owner_is_alive(const OwnershipState& state) const {
  // After a power loss the old pid often names another process of the new boot.
  const auto booted = boot_time();
  if (booted && state.created_at < *booted) return false;
  return platform::process_is_alive(state.pid);
}

std::expected<std::optional<pid_t>, Error> SystemProxyManager::spawn_watchdog() {
  if (!watchdog_command_.enabled) return std::nullopt;
  std::error_code ec;
  const auto image = std::filesystem::read_symlink(watchdog_command_.executable, ec);
  const std::string argv0 = ec ? watchdog_command_.executable.string() : image.string();
  auto child = platform::spawn_process(watchdog_command_.executable.string(),
                                       {"--proxy-watchdog", state_path_.string()},
                                       {.own_process_group = true, .argv0 = argv0});
  if (!child) return std::unexpected(Error::watchdog(child.error().message()));
  std::lock_guard lock(watchdog_mutex_);
  if (watchdog_child_) kill_and_reap(*watchdog_child_);
  watchdog_child_ = *child;
  return *child;
}

void SystemProxyManager::stop_watchdog() {
  std::optional<pid_t> child;
  {
    std::lock_guard lock(watchdog_mutex_);
    child = std::exchange(watchdog_child_, std::nullopt);
  }
  if (child) kill_and_reap(*child);
}

boost::asio::awaitable<SystemProxyManager::Result<std::optional<OwnershipState>>>
SystemProxyManager::load_state() {
  auto task = [path = state_path_]() -> Result<std::optional<OwnershipState>> {
    auto read = read_state_file(path);
    if (!read) return std::unexpected(Error::state(std::move(read.error())));
    return std::move(*read);
  };
  co_return co_await blocking<Result<std::optional<OwnershipState>>>(pool_, std::move(task), false);
}

boost::asio::awaitable<SystemProxyManager::Result<void>> SystemProxyManager::save_state(
    const OwnershipState& state) {
  auto task = [path = state_path_, state]() -> Result<void> {
    auto written = write_state_file(path, state);
    if (!written) return std::unexpected(Error::state(std::move(written.error())));
    return {};
  };
  co_return co_await blocking<Result<void>>(pool_, std::move(task), false);
}

boost::asio::awaitable<SystemProxyManager::Result<void>> SystemProxyManager::remove_state() {
  auto task = [path = state_path_]() -> Result<void> {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(Error::state(ec.message()));
    return {};
  };
  co_return co_await blocking<Result<void>>(pool_, std::move(task), false);
}

boost::asio::awaitable<SystemProxyManager::Result<SystemProxyConfiguration>>
SystemProxyManager::read_current() {
  auto task = [proxy = proxy_]() -> Result<SystemProxyConfiguration> {
    auto config = proxy->current_config();
    if (!config) return std::unexpected(Error::platform(std::move(config.error())));
    return std::move(*config);
  };
  co_return co_await blocking<Result<SystemProxyConfiguration>>(pool_, std::move(task), true);
}

boost::asio::awaitable<SystemProxyManager::Result<SystemProxyConfiguration>>
SystemProxyManager::read_applied_service(const OwnershipState& state) {
  auto task = [proxy = proxy_,
               service = state.applied.network_service]() -> Result<SystemProxyConfiguration> {
    auto config = service ? proxy->config_for_service(*service) : proxy->current_config();
    if (!config) return std::unexpected(Error::platform(std::move(config.error())));
    return std::move(*config);
  };
  co_return co_await blocking<Result<SystemProxyConfiguration>>(pool_, std::move(task), true);
}

boost::asio::awaitable<SystemProxyManager::Result<SystemProxyConfiguration>>
SystemProxyManager::platform_enable(const ProxyEndpoint& endpoint) {
  auto task = [proxy = proxy_, endpoint]() -> Result<SystemProxyConfiguration> {
    auto config = proxy->enable(endpoint);
    if (!config) return std::unexpected(Error::platform(std::move(config.error())));
    return std::move(*config);
  };
  co_return co_await blocking<Result<SystemProxyConfiguration>>(pool_, std::move(task), true);
}

boost::asio::awaitable<SystemProxyManager::Result<void>> SystemProxyManager::platform_restore(
    const SystemProxyConfiguration& snapshot) {
  auto task = [proxy = proxy_, snapshot]() -> Result<void> {
    auto restored = proxy->restore(snapshot);
    if (!restored) return std::unexpected(Error::platform(std::move(restored.error())));
    return {};
  };
  co_return co_await blocking<Result<void>>(pool_, std::move(task), true);
}

boost::asio::awaitable<Error> SystemProxyManager::roll_back(OwnershipState state, Error cause,
                                                            std::string failed_rollback_error) {
  auto rolled_back = co_await platform_restore(state.original);
  if (rolled_back) {
    stop_watchdog();
    (void)co_await remove_state();
    co_return cause;
  }
  // The watchdog keeps running: it is the one left to put the settings back.
  state.status = OwnershipStatus::RecoveryFailed;
  state.last_error = failed_rollback_error.empty()
                         ? fmt::format("{}; rollback also failed: {}", cause.to_string(),
                                       rolled_back.error().to_string())
                         : std::move(failed_rollback_error);
  state.updated_at = clock_->now();
  (void)co_await save_state(state);
  co_return cause;
}

boost::asio::awaitable<std::expected<SystemProxyStatus, Error>> SystemProxyManager::enable(
    ProxyEndpoint endpoint) {
  auto held = co_await operation_lock_.acquire();
  if (auto valid = endpoint.validate_local(); !valid)
    co_return std::unexpected(Error::platform(valid.error()));

  auto loaded = co_await load_state();
  if (!loaded) co_return std::unexpected(loaded.error());
  if (*loaded) {
    const OwnershipState& found = **loaded;
    switch (found.status) {
      case OwnershipStatus::Applying:
      case OwnershipStatus::Active:
        if (found.pid != own_pid() && platform::process_is_alive(found.pid))
          co_return std::unexpected(
              Error::ownership("another Tamberlow instance owns the system proxy"));
        co_return std::unexpected(
            Error::ownership("the Tamberlow system proxy is already enabled"));
      case OwnershipStatus::RecoveryFailed:
        co_return std::unexpected(Error::ownership(
            "a previous system proxy configuration needs attention; review the recovery status"));
      case OwnershipStatus::Restored:
      case OwnershipStatus::ExternalChange:
        if (auto removed = co_await remove_state(); !removed)
          co_return std::unexpected(removed.error());
        break;
    }
  }

  auto original = co_await read_current();
  if (!original) co_return std::unexpected(original.error());
  auto applied = original->with_endpoint(endpoint, clock_->now());
  if (!applied) co_return std::unexpected(Error::platform(applied.error()));
  auto check = co_await read_current();
  if (!check) co_return std::unexpected(check.error());
  if (!check->functionally_eq(*original))
    co_return std::unexpected(Error::ownership(
        "system proxy configuration changed before Tamberlow could apply its settings"));

  const common::Timestamp now = clock_->now();
  OwnershipState state{
      .version = 1,
      .owner_token = common::Uuid::v4().to_string(),
      .pid = own_pid(),
      .status = OwnershipStatus::Applying,
      .created_at = now,
      .updated_at = now,
      .endpoint = endpoint,
      .original = std::move(*original),
      .applied = std::move(*applied),
      .watchdog_pid = std::nullopt,
      .last_error = std::nullopt,
  };
  if (auto saved = co_await save_state(state); !saved) co_return std::unexpected(saved.error());

  auto watchdog = spawn_watchdog();
  if (!watchdog) {
    if (auto removed = co_await remove_state(); !removed)
      co_return std::unexpected(removed.error());
    co_return std::unexpected(watchdog.error());
  }
  if (*watchdog) state.watchdog_pid = static_cast<std::uint32_t>(**watchdog);
  if (auto saved = co_await save_state(state); !saved) co_return std::unexpected(saved.error());

  auto enabled = co_await platform_enable(endpoint);
  if (enabled && enabled->functionally_eq(state.applied)) {
    state.applied = std::move(*enabled);
    state.status = OwnershipStatus::Active;
    state.updated_at = clock_->now();
    auto saved = co_await save_state(state);
    if (!saved) {
      // A failed enable changes nothing: the settings go back before the error is reported.
      Error cause = saved.error();
      std::string none;
      co_return std::unexpected(co_await roll_back(std::move(state), std::move(cause), none));
    }
    set_last_recovery(std::string(kEnabled));
    co_return co_await status();
  }
  if (enabled) {
    Error cause = Error::ownership(std::string(kNotRetained));
    std::string failed = std::string(kNotRetained) + " and rollback failed";
    co_return std::unexpected(co_await roll_back(std::move(state), std::move(cause), failed));
  }
  Error cause = enabled.error();
  std::string none;
  co_return std::unexpected(co_await roll_back(std::move(state), std::move(cause), none));
}

boost::asio::awaitable<std::expected<RestoreOutcome, Error>> SystemProxyManager::restore() {
  auto held = co_await operation_lock_.acquire();
  auto loaded = co_await load_state();
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return RestoreOutcome::NothingToRestore;
  OwnershipState state = std::move(**loaded);
  if (state.status == OwnershipStatus::ExternalChange) {
    stop_watchdog();
    co_return RestoreOutcome::ExternalChange;
  }
  if (state.status == OwnershipStatus::Restored) {
    stop_watchdog();
    if (auto removed = co_await remove_state(); !removed)
      co_return std::unexpected(removed.error());
    co_return RestoreOutcome::NothingToRestore;
  }

  auto current = co_await read_applied_service(state);
  if (!current) {
    state.last_error = current.error().to_string();
    state.updated_at = clock_->now();
    (void)co_await save_state(state);
    co_return std::unexpected(current.error());
  }
  if (configuration_is_ours(*current, state)) {
    auto restored = co_await platform_restore(state.original);
    if (!restored) {
      state.status = OwnershipStatus::RecoveryFailed;
      state.last_error = restored.error().to_string();
      state.updated_at = clock_->now();
      (void)co_await save_state(state);
      co_return std::unexpected(restored.error());
    }
    stop_watchdog();
    if (auto removed = co_await remove_state(); !removed)
      co_return std::unexpected(removed.error());
    set_last_recovery(std::string(kRestored));
    co_return RestoreOutcome::Restored;
  }
  state.status = OwnershipStatus::ExternalChange;
  state.last_error = std::string(kRestoreExternal);
  state.updated_at = clock_->now();
  if (auto saved = co_await save_state(state); !saved) co_return std::unexpected(saved.error());
  stop_watchdog();
  set_last_recovery(std::string(kRestoreExternal));
  co_return RestoreOutcome::ExternalChange;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, Error>>
SystemProxyManager::recover_on_startup() {
  auto held = co_await operation_lock_.acquire();
  auto loaded = co_await load_state();
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded) co_return std::nullopt;
  OwnershipState state = std::move(**loaded);
  if (state.status == OwnershipStatus::Restored) {
    if (auto removed = co_await remove_state(); !removed)
      co_return std::unexpected(removed.error());
    co_return std::nullopt;
  }
  if (state.pid != own_pid() && owner_is_alive(state)) {
    set_last_recovery(std::string(kAnotherOwner));
    co_return std::string(kAnotherOwner);
  }

  if (state.watchdog_pid && platform::process_is_alive(*state.watchdog_pid)) {
    // The old run's watchdog may be putting the settings back right now.
    for (int wait = 0; wait < 15; ++wait) {
      co_await clock_->sleep_for(std::chrono::milliseconds(100));
      auto again = co_await load_state();
      if (!again) co_return std::unexpected(again.error());
      std::optional<std::string> message;
      if (!*again || (*again)->status == OwnershipStatus::Restored) {
        message = std::string(kWatchdogRestored);
      } else if ((*again)->status == OwnershipStatus::ExternalChange) {
        message = std::string(kWatchdogExternal);
      }
      if (message) {
        set_last_recovery(*message);
        co_return message;
      }
    }
    auto last = co_await load_state();
    if (!last) co_return std::unexpected(last.error());
    if (*last) state = std::move(**last);
  }

  std::string message;
  auto current = co_await read_applied_service(state);
  if (!current) {
    message = current.error().to_string();
    state.status = OwnershipStatus::RecoveryFailed;
    state.last_error = message;
    state.updated_at = clock_->now();
    if (auto saved = co_await save_state(state); !saved) co_return std::unexpected(saved.error());
  } else if (configuration_is_ours(*current, state)) {
    auto restored = co_await platform_restore(state.original);
    if (restored) {
      stop_watchdog();
      if (auto removed = co_await remove_state(); !removed)
        co_return std::unexpected(removed.error());
      message = std::string(kRecovered);
    } else {
      state.status = OwnershipStatus::RecoveryFailed;
      state.last_error = restored.error().to_string();
      state.updated_at = clock_->now();
      if (auto saved = co_await save_state(state); !saved) co_return std::unexpected(saved.error());
      message = fmt::format("System proxy recovery failed: {}", restored.error().to_string());
    }
  } else {
    message = std::string(kRecoverExternal);
    state.status = OwnershipStatus::ExternalChange;
    state.last_error = message;
    state.updated_at = clock_->now();
    if (auto saved = co_await save_state(state); !saved) co_return std::unexpected(saved.error());
    stop_watchdog();
  }
  set_last_recovery(message);
  co_return message;
}

boost::asio::awaitable<SystemProxyStatus> SystemProxyManager::status() {
  SystemProxyStatus status;
  status.platform = proxy_->platform();
  auto loaded = co_await load_state();
  if (loaded) status.ownership = std::move(*loaded);

  auto active_task = [proxy = proxy_] { return proxy->active_service(); };
  try {
    auto active = co_await pool_.run(std::move(active_task));
    if (active) status.active_service = std::move(*active);
  } catch (const std::exception&) {
  }
  auto current = co_await read_current();
  if (current) status.current = *current;

  if (status.ownership) {
    auto applied = co_await read_applied_service(*status.ownership);
    if (!applied) {
      status.error = applied.error().to_string();
      status.external_change = true;
    } else {
      status.active_service_changed =
          status.active_service != status.ownership->applied.network_service;
      status.external_change =
          !applied->functionally_eq(status.ownership->applied) || status.active_service_changed;
    }
    if (status.ownership->status == OwnershipStatus::ExternalChange) status.external_change = true;
  } else if (!current) {
    status.error = current.error().to_string();
  }

  auto details_task = [proxy = proxy_] { return proxy->details(); };
  try {
    status.details = co_await pool_.run(std::move(details_task));
  } catch (const std::exception&) {
  }
  status.last_recovery = last_recovery();
  // macOS always has a network service to own; a desktop session has its proxy settings only
  // where their schema is installed.
  status.supported = status.platform == "macos" || status.active_service.has_value();
  co_return status;
}

}  // namespace tamberlow::system_proxy
