#pragma once

// Exit: what capture changed outside the process is put back and the engine stopped, once,
// while the main thread waits. Nothing here stops the exit or changes its code.

#include <atomic>
#include <boost/asio/awaitable.hpp>

#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/window_shell/shell_handle.hpp"

namespace tamberlow::desktop {

// Every step runs whatever the steps before it did; failures are logged and passed over.
boost::asio::awaitable<void> shutdown_cleanup(AppState& state);

// The shell's run-event handler: on the first exit request it runs shutdown_cleanup on the
// runtime and blocks the calling (main) thread until it ends; every other event passes.
class RunEventHandler {
 public:
  void operator()(const window_shell::ShellHandle& shell, const window_shell::RunEvent& event);

 private:
  std::atomic<bool> cleanup_started_{false};
};

}  // namespace tamberlow::desktop
