#include "tamberlow/window_shell/automation.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tamberlow/common/json.hpp"

namespace tamberlow::window_shell {

namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class WebDriverAutomation final : public AutomationSupport {
 public:
  void attach(void* web_context, std::function<void*()> main_view) override {
    main_view_ = std::move(main_view);
    auto* context = static_cast<WebKitWebContext*>(web_context);
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_started), this);
  }

  // The test's $XDG_DOWNLOAD_DIR, else the user's download folder as GLib knows it.
  std::string save_folder() const override {
    if (auto dir = env_or_empty("XDG_DOWNLOAD_DIR"); !dir.empty()) return dir;
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return dir;
    return g_get_home_dir();
  }

  // One JSON line per notification in $TAMBERLOW_NOTIFICATION_LOG, which tests read and count;
  // with TAMBERLOW_NOTIFICATION_CLICK=1 each is clicked once recorded.
  bool record_notification(const std::string& title, const std::string& body,
                           const std::string& tag) override {
    if (const auto path = env_or_empty("TAMBERLOW_NOTIFICATION_LOG"); !path.empty()) {
      const nlohmann::ordered_json line{{"title", title}, {"body", body}, {"tag", tag}};
      std::ofstream(path, std::ios::app) << common::json::write_dynamic(line) << '\n';
    }
    return env_or_empty("TAMBERLOW_NOTIFICATION_CLICK") == "1";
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
