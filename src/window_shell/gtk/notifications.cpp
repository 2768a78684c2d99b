// Desktop notifications of the page: allowed for the interface's own pages only, from the start
// (WebKit refuses a page's request for the permission unless a click asked for it, and the page
// notifies of what happens while nobody clicks). WebKit shows them on the desktop, and a click
// reaches the page too (which moves to the screen the notification names) and brings the window
// forward. The automation build records them instead.
#include "gtk_shell.hpp"
#include "origins.hpp"

namespace tamberlow::window_shell {

namespace {

std::string text_or_empty(const gchar* text) {
  return text ? text : "";
}

void on_notification_clicked(WebKitNotification*, gpointer window) {
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

void GtkShell::on_initialize_notifications(WebKitWebContext* context, gpointer) {
  const std::string own(kPageOrigin);
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(own.c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

gboolean GtkShell::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                         gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // Nothing else (camera, microphone, location, …) is granted to anyone.
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && self->serves_calls()) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean GtkShell::on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                        gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // A notification shown again (the same tag) keeps one handler.
  g_signal_handlers_disconnect_by_func(
      notification, reinterpret_cast<gpointer>(&on_notification_clicked), self->window_);
  g_signal_connect(notification, "clicked", G_CALLBACK(on_notification_clicked), self->window_);
  if (!self->automation) return FALSE;
  const bool click = self->automation->record_notification(
      text_or_empty(webkit_notification_get_title(notification)),
      text_or_empty(webkit_notification_get_body(notification)),
      text_or_empty(webkit_notification_get_tag(notification)));
  if (click) webkit_notification_clicked(notification);
  return TRUE;
}

}  // namespace tamberlow::window_shell
