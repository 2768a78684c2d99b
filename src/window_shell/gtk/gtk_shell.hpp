#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamberlow/window_shell/app.hpp"
#include "tamberlow/window_shell/call_watches.hpp"
#include "tamberlow/window_shell/event_queue.hpp"

namespace tamberlow::window_shell {

// The GTK 3 + WebKitGTK shell. Everything GTK happens on the main thread; the ShellBackend
// operations may be called from any thread and post to it.
class GtkShell final : public ShellBackend, public std::enable_shared_from_this<GtkShell> {
 public:
  explicit GtkShell(AppConfig config);
  ~GtkShell() override;

  void deliver_event(std::string_view name, std::string payload_json) override;
  void deliver_events(
      std::vector<std::pair<std::string, std::string>> events,
      std::move_only_function<void(std::expected<void, std::string>)> delivered) override;
  void deliver_channel(std::uint64_t page_generation, std::uint64_t channel_id,
                       std::string payload_json) override;
  std::uint64_t page_generation() const override;
  void request_exit(int code) override;
  void request_restart() override;

  SetupFn setup;
  IpcHandler handler;
  // Granted built-in commands of these families are the application's to answer.
  std::map<std::string, IpcHandler, std::less<>> families;
  std::shared_ptr<AutomationSupport> automation;

  std::expected<void, std::string> init_toolkit();
  int run(RunEventHandler on_event);
  // Sets where a save of the page goes: asks the user, or the automation build's folder.
  void choose_destination(WebKitDownload* download, const std::string& name);

 private:
  void create_context();
  void create_window();
  bool serves_calls() const;
  void dispatch(IpcCall call);
  void dispatch_batch(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js);
  // The page's watched calls: answers the reply text of one watch message.
  std::string handle_watch(const std::string& text);
  void arm_watches();
  void run_watches();
  void watch_answered(const CallWatches::Run& run, const std::string& answer);
  void run_builtin(IpcCall& call);
  void schedule_flush();
  void flush();
  void exit_on_main(int code);

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  // Saving (saving.cpp): the page's own blob downloads go to a file the user picks, every other
  // download is cancelled.
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self);
  // Notifications (notifications.cpp).
  static void on_initialize_notifications(WebKitWebContext* context, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer self);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                       gpointer self);

  AppConfig config_;
  std::string executable_;
  std::vector<std::string> arguments_;

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;

  EventQueue queue_;
  // Main thread only, like the timer that runs them.
  CallWatches watches_;
  guint watch_timer_ = 0;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> flush_scheduled_{false};
  // When the last delivery started (steady clock ticks).
  std::atomic<std::int64_t> last_delivery_{0};
  bool in_flight_ = false;
  // The batch in flight, kept only while the live trace is on.
  std::string traced_batch_;

  RunEventHandler on_event_;
  bool exiting_ = false;
  int exit_code_ = 0;
  std::atomic<bool> restart_{false};
};

}  // namespace tamberlow::window_shell
