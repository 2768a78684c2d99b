#pragma once

// The setup hook: turns the data root, new or left by an earlier run, into the running
// application state, one step after the other. The window's own hook runs the first steps (the
// folders and the log) on the main thread and the rest, from the store on, on a worker, so the
// window and its page come up while a large store is prepared.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/log_pipeline.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/desktop/startup.hpp"
#include "tamberlow/window_shell/app.hpp"
#include "tamberlow/window_shell/shell_handle.hpp"

namespace tamberlow::desktop {

inline constexpr std::string_view kSetupHookPrefix = "error encountered during setup hook: ";

struct SetupOptions {
  std::shared_ptr<common::BlockingPool> blocking;
  // The state's clock and the log's; the system clock when empty.
  std::shared_ptr<common::Clock> clock;
  // The pool and the clock are the state's own; the pool outlives the manager.
  std::function<std::shared_ptr<system_proxy::SystemProxyManager>(
      const traffic_storage::DataPaths&, common::BlockingPool&, std::shared_ptr<common::Clock>)>
      system_proxy = [](const traffic_storage::DataPaths& paths, common::BlockingPool& pool,
                        std::shared_ptr<common::Clock> state_clock) {
        return system_proxy::SystemProxyManager::create(paths.root, pool, std::move(state_clock));
      };
  std::function<std::shared_ptr<capture_devices::DeviceManager>(const traffic_storage::DataPaths&)>
      devices = capture_devices::DeviceManager::create;
  // The script pool's threads; 0: one per hardware thread.
  std::size_t script_threads = 0;
  // GLib's bridge in the product; a process can install it only once.
  common::log::BridgeInstaller log_bridge;
  // Also told the built state, for the command router's managed state.
  std::function<void(std::shared_ptr<AppState>)> on_state;
  // Test support: run on the start-up thread when the store is about to build its list tables.
  std::function<void()> before_list_build;
};

// Builds and registers the AppState and starts the retention task. An error carries the failing
// step's own message; nothing is retried.
std::expected<void, std::string> setup_app(window_shell::ShellHandle shell, SetupOptions options);

// The same steps with the store and everything after it on `status`'s worker: returns once the
// log is installed and `status` is managed; the worker then reports each step, readiness or the
// failure to `status`. A failure ends the process with "Failed to setup app: {error}", as the
// shell does for a failed setup hook.
std::expected<void, std::string> start_app(window_shell::ShellHandle shell, SetupOptions options,
                                           std::shared_ptr<StartupStatus> status);

// The shell's setup closures: setup_app or start_app with its error as "error encountered during
// setup hook: {message}", which the shell reports as "Failed to setup app: {error}".
window_shell::SetupFn setup_hook(SetupOptions options);
window_shell::SetupFn start_hook(SetupOptions options, std::shared_ptr<StartupStatus> status);

// Ends the application's background work before the shell goes: a start-up still running (asked
// to stop, then joined), the runtime's threads, then the
// state's blocking pool (whose last results are posted to the runtime, which must still exist),
// then the log writer, so the file holds everything logged.
void stop_background(const window_shell::ShellHandle& shell);

}  // namespace tamberlow::desktop
