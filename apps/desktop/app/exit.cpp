#include "tamberlow/desktop/exit.hpp"

#include "tamberlow/common/panic.hpp"
#include "tamberlow/desktop/startup.hpp"

namespace tamberlow::desktop {

namespace log = common::log;

boost::asio::awaitable<void> shutdown_cleanup(AppState& state) {
  auto restored = co_await state.system_proxy->restore();
  if (!restored) {
    log::error(kLogTarget, "failed to restore system proxy during exit",
               {{"error", restored.error().to_string()}});
  } else if (*restored == system_proxy::RestoreOutcome::Restored) {
    log::info(kLogTarget, "restored system proxy before exiting");
  } else if (*restored == system_proxy::RestoreOutcome::ExternalChange) {
    log::warn(kLogTarget, "system proxy changed externally; refusing to overwrite it during exit");
  }

  // Blocking: the device tools run on this runtime thread, each bounded by its runner.
  for (const auto& warning : state.devices->restore_ios_simulators()) {
    log::warn(kLogTarget, "failed to restore simulator proxy during exit", {{"warning", warning}});
  }
  for (const auto& warning : state.devices->restore_android_emulators()) {
    log::warn(kLogTarget, "failed to restore emulator proxy during exit", {{"warning", warning}});
  }

  co_await state.android_bridge->stop();

  std::optional<proxy_core::ProxyEngine> engine;
  {
    // Held only to take the engine out: a capture command holding the slot delays this step.
    auto slot = co_await state.proxy_engine.lock();
    engine = std::exchange(*slot, std::nullopt);
  }
  // The engine's shutdown reports its problems in its own log lines and cannot fail.
  if (engine) co_await engine->shutdown();
}

void RunEventHandler::operator()(const window_shell::ShellHandle& shell,
                                 const window_shell::RunEvent& event) {
  if (event.kind != window_shell::RunEventKind::ExitRequested) return;
  if (cleanup_started_.exchange(true)) return;
  auto* startup = shell.try_state<StartupStatus>();
  // An exit while the store is still being prepared stops that first: a state built meanwhile is
  // cleaned up like any other, and a start that never finished has nothing to give back.
  if (startup) startup->stop_and_join();
  AppState* state = shell.try_state<AppState>();
  if (state == nullptr) {
    if (startup) return;
    common::panic("the application state is not managed at exit");
  }
  shell.block_on(shutdown_cleanup(*state));
}

}  // namespace tamberlow::desktop
