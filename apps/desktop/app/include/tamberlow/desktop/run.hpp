#pragma once

// The desktop mode: the window application with the program's setup, command router and exit
// cleanup, on the main thread until the event loop ends.

#include <cstddef>
#include <functional>
#include <memory>

#include "tamberlow/desktop/setup.hpp"
#include "tamberlow/window_shell/app.hpp"
#include "tamberlow/window_shell/config.hpp"

namespace tamberlow::desktop {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct RunOptions {
  // Builds the generated context; the embedded configuration unless a test replaces it.
  std::function<window_shell::AppConfig()> make_context;
  std::size_t context_stack = kContextThreadStack;
  // WebDriver support, for the test build only.
  std::shared_ptr<window_shell::AutomationSupport> automation;
  // The test build only: TAMBERLOW_UPDATE_ENDPOINT, TAMBERLOW_UPDATE_PUBLIC_KEY and
  // TAMBERLOW_UPDATE_CA_FILE, when set, replace the updater's built-in endpoint and key and the
  // trusted roots, so that tests point it at a local update server.
  bool updater_from_environment = false;
  SetupOptions setup;
};

// The exit code: the event loop's, 101 when building the context failed, 1 when the window
// application could not be built ("Tamberlow failed to start: {error}"). A context thread that
// cannot be created and a failing setup end the process abnormally.
int run_app(RunOptions options);

// run_app with the product's options; ends the process with its code.
[[noreturn]] void run(RunOptions options = {});

}  // namespace tamberlow::desktop
