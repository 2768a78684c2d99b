// The product with WebDriver support, for the end-to-end tests only: the desktop mode alone,
// whatever the arguments.
#include "tamberlow/desktop/run.hpp"
#include "tamberlow/window_shell/automation.hpp"

int main() {
  tamberlow::desktop::RunOptions options;
  options.automation = tamberlow::window_shell::webdriver_automation();
  options.updater_from_environment = true;
  tamberlow::desktop::run(std::move(options));
}
