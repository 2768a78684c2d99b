#include "tamberlow/desktop/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/shell_transport.hpp"
#include "tamberlow/commands/updates.hpp"
#include "tamberlow/common/open_files.hpp"
#include "tamberlow/common/panic.hpp"
#include "tamberlow/desktop/dispatch.hpp"
#include "tamberlow/desktop/exit.hpp"
#include "tamberlow/desktop/pending_update.hpp"
#include "tamberlow/ipc/managed_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/mcp_server/stdio.hpp"
#include "tamberlow/system_proxy/manager.hpp"
#include "tamberlow/window_shell/glib_log.hpp"

namespace tamberlow::desktop {
namespace {

struct ContextJob {
  const std::function<window_shell::AppConfig()>* make;
  std::optional<window_shell::AppConfig> config;
};

void* build_context(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "create-context");
  try {
    job->config = (*job->make)();
  } catch (...) {
    // Left empty: the main thread reports it.
  }
  return nullptr;
}

// Builds the context on a thread of its own with the given stack and joins it at once:
// std::thread cannot set a stack size. Empty when the construction failed.
std::optional<window_shell::AppConfig> context_on_own_thread(
    const std::function<window_shell::AppConfig()>& make, std::size_t stack) {
  ContextJob job{&make, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) common::panic("unable to create thread with 8MiB stack");
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, stack) == 0 &&
                       pthread_create(&thread, &attr, &build_context, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) common::panic("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(job.config);
}

updater::UpdaterSettings updater_settings(const window_shell::AppConfig& config,
                                          bool from_environment) {
  updater::UpdaterSettings settings;
  settings.endpoint = config.updater.endpoints.empty() ? "" : config.updater.endpoints.front();
  settings.public_key = config.updater.public_key;
  settings.current_version = config.version;
  // Recorded now, before an update could replace the file: the path an install replaces.
  std::error_code ec;
  settings.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (from_environment) {
    const auto take = [](const char* name, auto& into) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0') into = value;
    };
    take("TAMBERLOW_UPDATE_ENDPOINT", settings.endpoint);
    take("TAMBERLOW_UPDATE_PUBLIC_KEY", settings.public_key);
    take("TAMBERLOW_UPDATE_CA_FILE", settings.ca_file);
  }
  return settings;
}

}  // namespace

int run_app(RunOptions options) {
  // Before any thread starts; the engine's connections and body files need more than the
  // default 1,024 descriptors under load.
  (void)common::raise_open_file_limit();
  if (!options.make_context) {
    options.make_context = [] {
      return window_shell::generate_config(window_shell::embedded_assets());
    };
  }
  auto config = context_on_own_thread(options.make_context, options.context_stack);
  if (!config) {
    std::fprintf(stderr, "the generated context panicked during its creation\n");
    std::fflush(stderr);
    return 101;
  }

  auto pending_update =
      std::make_shared<PendingUpdate>(updater_settings(*config, options.updater_from_environment));
  window_shell::Builder builder(std::move(*config));
  builder.manage(pending_update);
  // The router's own managed state holds the same values as the shell's.
  auto ipc_state = std::make_shared<ipc::ManagedState>();
  ipc_state->manage(pending_update);
  if (!options.setup.blocking) options.setup.blocking = std::make_shared<common::BlockingPool>(8);
  if (!options.setup.log_bridge) options.setup.log_bridge = window_shell::install_glib_log_bridge;
  auto on_state = std::move(options.setup.on_state);
  options.setup.on_state = [ipc_state, on_state](std::shared_ptr<AppState> state) {
    ipc_state->manage(state);
    if (on_state) on_state(state);
  };
  const auto blocking = options.setup.blocking;
  // The page hears each start-up step from the worker; the shell is known once it is built, and
  // held weakly: the shell's managed state holds the status.
  auto shell_slot = std::make_shared<std::weak_ptr<window_shell::ShellBackend>>();
  auto startup =
      std::make_shared<StartupStatus>([shell_slot](const nlohmann::ordered_json& change) {
        if (auto backend = shell_slot->lock()) {
          (void)window_shell::ShellHandle(std::move(backend)).emit(kStartupEvent, change);
        }
      });
  builder.setup(start_hook(std::move(options.setup), startup));
  // The router needs the shell's runtime, which exists once the application is built; calls
  // arrive only while the loop runs.
  auto router_handler = std::make_shared<window_shell::IpcHandler>();
  builder.invoke_handler(
      [router_handler](window_shell::IpcCall& call) { return (*router_handler)(call); });
  // The updater's built-ins, also answered once the runtime exists.
  auto updater_family = std::make_shared<window_shell::IpcHandler>();
  builder.builtin_family(
      "updater", [updater_family](window_shell::IpcCall& call) { return (*updater_family)(call); });
  if (options.automation) builder.automation(options.automation);

  auto app = builder.build();
  if (!app) {
    std::fprintf(stderr, "Tamberlow failed to start: %s\n", app.error().c_str());
    std::fflush(stderr);
    return 1;
  }
  const window_shell::ShellHandle shell = app->handle();
  *shell_slot = shell.weak();
  ipc::CommandRegistry registry;
  commands::register_all_commands(registry);
  auto router = std::make_shared<const ipc::Router>(std::move(registry).freeze(
      ipc::Runtime{shell.executor(), blocking.get(), ipc_state.get(), {}, [startup] {
                     return startup->refusal();
                   }}));
  *router_handler = commands::shell_call_handler(router, shell);
  *updater_family = commands::updater_builtins(pending_update, shell.executor());

  auto on_run_event = std::make_shared<RunEventHandler>();
  const int code = app->run(
      [on_run_event](window_shell::ShellHandle handle, const window_shell::RunEvent& event) {
        (*on_run_event)(handle, event);
      });
  stop_background(shell);
  return code;
}

void run(RunOptions options) {
  std::exit(run_app(std::move(options)));
}

Modes program_modes() {
  return Modes{
      .desktop = []() -> int { run(); },
      // Nothing else of the application starts: no runtime, no database, no log files.
      .proxy_watchdog =
          [](const std::filesystem::path& state_file) {
            return system_proxy::run_proxy_watchdog(state_file, *system_proxy::make_system_proxy());
          },
      // The MCP server opens the data root itself; no log sink is installed, so standard
      // output carries protocol lines only.
      .mcp_stdio =
          [](const std::filesystem::path& data_root, bool allow_bodies, bool allow_actions) {
            return mcp_server::stdio::run_stdio(data_root, allow_bodies, allow_actions);
          },
  };
}

}  // namespace tamberlow::desktop
