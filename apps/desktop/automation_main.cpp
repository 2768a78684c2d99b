// The product with WebDriver support, for the end-to-end tests only: the desktop mode alone,
// whatever the arguments.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tamberlow/common/live_trace.hpp"
#include "tamberlow/desktop/run.hpp"
#include "tamberlow/window_shell/automation.hpp"

int main() {
  tamberlow::desktop::RunOptions options;
  options.automation = tamberlow::window_shell::webdriver_automation();
  options.updater_from_environment = true;
  // TAMBERLOW_E2E_HOLD_LIST_BUILD names a file: while it exists, a store that is about to build
  // its list tables waits, so a test sees the window while the store is being prepared.
  if (const char* hold = std::getenv("TAMBERLOW_E2E_HOLD_LIST_BUILD"); hold && *hold) {
    options.setup.before_list_build = [file = std::string(hold)] {
      std::error_code ec;
      while (std::filesystem::exists(file, ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
  }
  // TAMBERLOW_BENCH_LIVE_TRACE names a file for the timestamps of each saved exchange's way to
  // the page (bench/ui/traffic.py).
  if (const char* trace = std::getenv("TAMBERLOW_BENCH_LIVE_TRACE"); trace && *trace) {
    tamberlow::common::live_trace::install(trace);
  }
  tamberlow::desktop::run(std::move(options));
}
