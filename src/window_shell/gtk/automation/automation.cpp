#include "tamberlow/window_shell/automation.hpp"

#include <webkit2/webkit2.h>

namespace tamberlow::window_shell {

namespace {

class WebDriverAutomation final : public AutomationSupport {
 public:
  void attach(void* web_context, std::function<void*()> main_view) override {
    main_view_ = std::move(main_view);
    auto* context = static_cast<WebKitWebContext*>(web_context);
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), this);
  }

 private:
  static void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_view), self);
  }

  static WebKitWebView* on_create_view(WebKitAutomationSession*, gpointer self) {
    return static_cast<WebKitWebView*>(static_cast<WebDriverAutomation*>(self)->main_view_());
  }

  std::function<void*()> main_view_;
};

}  // namespace

std::shared_ptr<AutomationSupport> webdriver_automation() {
  return std::make_shared<WebDriverAutomation>();
}

}  // namespace tamberlow::window_shell
