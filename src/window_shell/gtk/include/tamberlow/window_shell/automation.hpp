#pragma once

#include <memory>

#include "tamberlow/window_shell/app.hpp"

namespace tamberlow::window_shell {

// Lets WebKitWebDriver drive the main window: automation allowed on the context, the view marked
// as controlled by automation, and a session's request for a view answered with the main one.
std::shared_ptr<AutomationSupport> webdriver_automation();

}  // namespace tamberlow::window_shell
