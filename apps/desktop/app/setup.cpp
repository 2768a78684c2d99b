#include "tamberlow/desktop/setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "tamberlow/ai_debugger/storage.hpp"
#include "tamberlow/commands/shell_transport.hpp"
#include "tamberlow/common/panic.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/common/version.hpp"
#include "tamberlow/desktop/pending_update.hpp"
#include "tamberlow/traffic_storage/breakpoint_rules.hpp"
#include "tamberlow/traffic_storage/interceptor_rules.hpp"
#include "tamberlow/traffic_storage/proxy_rules.hpp"
#include "tamberlow/traffic_storage/scripts.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"

namespace tamberlow::desktop {
namespace {

namespace log = common::log;
namespace storage = traffic_storage;

template <class T>
std::expected<T, std::string> loaded(std::expected<T, storage::StorageError> result) {
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

void log_recovery(const std::expected<std::optional<std::string>,
                                      system_proxy::SystemProxyManagerError>& recovered) {
  if (!recovered) {
    log::error(kLogTarget, "system proxy recovery check failed",
               {{"error", recovered.error().to_string()}});
  } else if (!recovered->has_value()) {
    log::info(kLogTarget, "no stale system proxy configuration detected");
  } else {
    log::warn(kLogTarget, "system proxy recovery", {{"message", **recovered}});
  }
}

void log_status(const system_proxy::SystemProxyStatus& status) {
  std::vector<log::Field> fields{{"supported", status.supported},
                                 {"active_service", status.active_service.value_or("")},
                                 {"owned", status.ownership.has_value()},
                                 {"external_change", status.external_change}};
  if (status.current) fields.emplace_back("current_http", status.current->http.display());
  log::info(kLogTarget, "system proxy status", std::move(fields));
}

// Steps up to the first log line, on the calling thread: what the rest needs to run.
struct Early {
  std::shared_ptr<common::Clock> clock;
  std::shared_ptr<common::BlockingPool> blocking;
  storage::DataPaths paths;
  common::log::LogGuard guard;
};

std::expected<Early, std::string> setup_early(const window_shell::ShellHandle& shell,
                                              const SetupOptions& options) {
  std::shared_ptr<common::Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<common::SystemClock>();
  std::shared_ptr<common::BlockingPool> blocking = options.blocking;
  if (!blocking) blocking = std::make_shared<common::BlockingPool>(4);

  auto root = shell.app_data_dir();
  if (!root) return std::unexpected(root.error());
  auto paths = storage::DataPaths::make(std::move(*root));
  if (auto ensured = paths.ensure(); !ensured) return std::unexpected(ensured.error().to_string());

  log::PipelineOptions logging;
  logging.clock = clock;
  logging.bridge = options.log_bridge;
  auto guard = log::init_logging(paths.logs, std::move(logging));
  if (!guard) return std::unexpected(guard.error());
  log::info(kLogTarget, "starting Tamberlow",
            {{"version", common::version()},
             {"data_directory", common::lossy_utf8(paths.root.native())}});
  return Early{std::move(clock), std::move(blocking), std::move(paths), std::move(*guard)};
}

// The store and everything after it. `status`, when given, hears each step and gives the open its
// stop flag. On an error `early` still holds the log guard.
std::expected<void, std::string> setup_rest(const window_shell::ShellHandle& shell,
                                            const SetupOptions& options, Early& early,
                                            StartupStatus* status) {
  const auto& clock = early.clock;
  const auto& blocking = early.blocking;
  const auto& paths = early.paths;
  const auto step = [status](std::string message) {
    if (status) status->step(std::move(message));
  };

  storage::StorageOptions store_options;
  store_options.clock = clock;
  store_options.on_list_build = [&step, &options](std::int64_t exchanges) {
    step(preparing_store_text(exchanges));
    if (options.before_list_build) options.before_list_build();
  };
  if (status) store_options.stop = status->stop_flag();
  auto store = loaded(storage::Storage::open(paths, store_options));
  if (!store) return std::unexpected(store.error());
  step(std::string(kLoadingState));
  auto settings = loaded(storage::load_settings(*store));
  if (!settings) return std::unexpected(settings.error());
  auto rules = loaded(storage::list_rules(*store));
  if (!rules) return std::unexpected(rules.error());
  auto scripts = loaded(storage::list_scripts(*store));
  if (!scripts) return std::unexpected(scripts.error());
  auto shared_state = loaded(storage::get_script_shared_state(*store));
  if (!shared_state) return std::unexpected(shared_state.error());
  auto ai_settings = loaded(ai_debugger::storage::get_ai_settings(*store));
  if (!ai_settings) return std::unexpected(ai_settings.error());
  auto breakpoint_rules = loaded(storage::list_breakpoint_rules(*store));
  if (!breakpoint_rules) return std::unexpected(breakpoint_rules.error());
  auto breakpoint_broker =
      breakpoints::BreakpointBroker::with_default_timeout(std::move(*breakpoint_rules), clock);
  // A missing state row reads as off.
  auto interceptor_on = loaded(storage::interceptor_enabled(*store));
  if (!interceptor_on) return std::unexpected(interceptor_on.error());
  auto interceptor_rules = loaded(storage::list_interceptor_rules(*store));
  if (!interceptor_rules) return std::unexpected(interceptor_rules.error());
  auto interceptor_broker = interceptor::InterceptorBroker::with_default_timeout(
      *interceptor_on, std::move(*interceptor_rules), clock);

  std::shared_ptr<scripting::ScriptPool> script_pool;
  try {
    script_pool = std::make_shared<scripting::ScriptPool>(
        scripting::ScriptPool::Options{.threads = options.script_threads});
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("failed to start the script engines: {}", error.what()));
  }

  auto composer = composer::ComposerClient::with_extra_roots({});
  // The policy's own words, without the kind's prefix.
  if (!composer) return std::unexpected(composer.error().detail());

  auto ca = tls_interceptor::CertificateAuthority::load_or_create(paths.certificates);
  if (!ca) return std::unexpected(ca.error().message());
  log::info(kLogTarget, "local certificate authority ready",
            {{"ca_fingerprint", ca->fingerprint_sha256()}});

  auto system_proxy = options.system_proxy(paths, *blocking, clock);
  log_recovery(shell.block_on(system_proxy->recover_on_startup()));
  log_status(shell.block_on(system_proxy->status()));

  auto devices = options.devices(paths);
  for (const auto& warning : devices->restore_ios_simulators()) {
    log::warn(kLogTarget, "stale simulator proxy recovery", {{"warning", warning}});
  }
  for (const auto& warning : devices->restore_android_emulators()) {
    log::warn(kLogTarget, "stale emulator proxy recovery", {{"warning", warning}});
  }

  // Every emitter's one way to the page.
  auto outbox = ipc::EventOutbox::make(shell.executor(),
                                       std::make_shared<commands::ShellEventTransport>(shell));
  auto state = std::make_shared<AppState>(
      StartupResults{
          .storage = std::move(*store),
          .settings = std::move(*settings),
          .paths = paths,
          .log_directory = paths.logs,
          .log_guard = std::move(early.guard),
          .ca = std::move(*ca),
          .rules = std::move(*rules),
          .scripts = std::move(*scripts),
          .script_shared_state = std::move(*shared_state),
          .script_pool = std::move(script_pool),
          .breakpoints = std::move(breakpoint_broker),
          .interceptor = std::move(interceptor_broker),
          .composer = std::move(*composer),
          .ai_settings = std::move(*ai_settings),
          .system_proxy = std::move(system_proxy),
          .devices = std::move(devices),
          .android_bridge = std::make_shared<android_bridge::AndroidBridge>(shell.executor()),
      },
      StateServices{blocking, clock, outbox, outbox});
  // One value per type; a second registration changes nothing.
  (void)shell.manage(state);
  if (options.on_state) options.on_state(state);

  boost::asio::co_spawn(
      shell.executor(),
      [state]() -> boost::asio::awaitable<void> { co_await state->run_retention_loop(); },
      boost::asio::detached);
  log::info(kLogTarget, "application state initialized");
  return {};
}

}  // namespace

std::expected<void, std::string> setup_app(window_shell::ShellHandle shell, SetupOptions options) {
  auto early = setup_early(shell, options);
  if (!early) return std::unexpected(early.error());
  return setup_rest(shell, options, *early, nullptr);
}

std::expected<void, std::string> start_app(window_shell::ShellHandle shell, SetupOptions options,
                                           std::shared_ptr<StartupStatus> status) {
  auto early = setup_early(shell, options);
  if (!early) return std::unexpected(early.error());
  (void)shell.manage(status);
  auto shared_early = std::make_shared<Early>(std::move(*early));
  status->run([shell, options = std::move(options), status = status.get(), shared_early] {
    auto done = setup_rest(shell, options, *shared_early, status);
    if (done) {
      status->ready();
      return;
    }
    // An exit stopped the open: nothing to show.
    if (status->stop_requested()) return;
    // A failed set-up ends the process as it does when set-up runs before the loop.
    common::panic("Failed to setup app: " + std::string(kSetupHookPrefix) + done.error());
  });
  return {};
}

void stop_background(const window_shell::ShellHandle& shell) {
  auto* status = shell.try_state<StartupStatus>();
  if (status) status->stop_and_join();
  shell.backend().runtime().stop();
  // The update commands' clients post to the runtime's loop, which goes after this.
  if (auto* pending = shell.try_state<PendingUpdate>()) pending->stop();
  if (auto* state = shell.try_state<AppState>()) {
    state->stop_workers();
    state->release_log_guard();
  }
}

window_shell::SetupFn start_hook(SetupOptions options, std::shared_ptr<StartupStatus> status) {
  return [options = std::move(options), status = std::move(status)](
             window_shell::ShellHandle shell) -> std::expected<void, std::string> {
    auto done = start_app(std::move(shell), options, status);
    if (!done) return std::unexpected(std::string(kSetupHookPrefix) + done.error());
    return {};
  };
}

window_shell::SetupFn setup_hook(SetupOptions options) {
  return [options = std::move(options)](
             window_shell::ShellHandle shell) -> std::expected<void, std::string> {
    auto done = setup_app(std::move(shell), options);
    if (!done) return std::unexpected(std::string(kSetupHookPrefix) + done.error());
    return {};
  };
}

}  // namespace tamberlow::desktop
