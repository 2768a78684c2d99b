// The shell's own `plugin:` commands, each checked against the main window's access table.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "gtk_shell.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/version.hpp"

namespace tamberlow::window_shell {

namespace {

using Json = nlohmann::ordered_json;

Json xy(int x, int y) {
  return Json{{"x", x}, {"y", y}};
}

Json size(int width, int height) {
  return Json{{"width", width}, {"height", height}};
}

Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", xy(area.x * scale, area.y * scale)},
              {"size", size(area.width * scale, area.height * scale)},
              {"scaleFactor", scale}};
}

bool has_state(GtkWidget* window, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

}  // namespace

void GtkShell::run_builtin(IpcCall& call) {
  const std::string& name = call.name;
  switch (config_.access.check(name, config_.window.label, true)) {
    case AccessVerdict::Refused:
      call.reply.fail_text(refused_text(name));
      return;
    case AccessVerdict::NotAvailable:
      call.reply.fail_text(not_available_text(name));
      return;
    case AccessVerdict::Granted:
      break;
  }
  {
    const std::string_view rest = std::string_view(name).substr(kBuiltinPrefix.size());
    if (auto family = families.find(rest.substr(0, rest.find('.'))); family != families.end()) {
      family->second(call);
      return;
    }
  }
  Json args = Json::object();
  if (const auto* json = std::get_if<JsonPayload>(&call.payload); json && !json->text.empty()) {
    args = Json::parse(json->text, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      call.reply.fail_text(fmt::format("invalid arguments for {}", name));
      return;
    }
  }
  const std::string_view command = std::string_view(name).substr(kBuiltinPrefix.size());
  const auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto answer = [&](const Json& value) {
    call.reply.succeed(common::json::write_dynamic(value));
  };
  const auto missing = [&](const char* key) {
    call.reply.fail_text(fmt::format("invalid args `{}` for command `{}`", key, command));
  };

  GtkWindow* window = GTK_WINDOW(window_);
  const int scale = gtk_widget_get_scale_factor(window_);

  if (command == "app.name") return answer(config_.product_name);
  if (command == "app.version") return answer(config_.version);
  if (command == "app.identifier") return answer(config_.identifier);
  if (command == "app.bundle_type") return answer(nullptr);
  if (command == "app.shell_version") return answer(std::string(common::version()));
  if (command == "app.supports_multiple_windows") return answer(false);

  if (command == "event.listen" || command == "event.unlisten") {
    auto event = text_arg("event");
    if (!event || !is_valid_event_name(*event)) return missing("event");
    if (command == "event.listen") {
      queue_.listen(*event);
    } else {
      queue_.unlisten(*event);
    }
    return answer(nullptr);
  }
  if (command == "event.emit" || command == "event.emit_to") {
    auto event = text_arg("event");
    if (!event) return missing("event");
    if (command == "event.emit_to") {
      auto target = text_arg("target");
      if (!target) return missing("target");
      if (*target != config_.window.label) return answer(nullptr);
    }
    auto it = args.find("payload");
    auto sent = ShellHandle(shared_from_this()).emit(*event, it == args.end() ? Json() : *it);
    if (!sent) return call.reply.fail_text(sent.error());
    return answer(nullptr);
  }

  if (command == "process.exit") {
    int code = 0;
    if (auto it = args.find("code"); it != args.end() && it->is_number_integer()) {
      code = it->get<int>();
    }
    answer(nullptr);
    request_exit(code);
    return;
  }
  if (command == "process.restart") {
    answer(nullptr);
    request_restart();
    return;
  }

  if (command == "webview.get_all_webviews") {
    return answer(Json::array(
        {Json{{"label", config_.window.label}, {"windowLabel", config_.window.label}}}));
  }
  if (command == "webview.webview_position" || command == "webview.webview_size") {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &area);
    if (command == "webview.webview_position") return answer(xy(area.x * scale, area.y * scale));
    return answer(size(area.width * scale, area.height * scale));
  }

  if (command == "window.get_all_windows") return answer(Json::array({config_.window.label}));
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (command == "window.available_monitors") {
    Json all = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return answer(all);
  }
  if (command == "window.current_monitor") {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return answer(monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr));
  }
  if (command == "window.primary_monitor") {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0) {
      primary = gdk_display_get_monitor(display, 0);
    }
    return answer(monitor_json(primary));
  }
  if (command == "window.cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    }
    return answer(xy(x * scale, y * scale));
  }
  if (command == "window.inner_position") {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_get_origin(gdk, &x, &y);
    return answer(xy(x * scale, y * scale));
  }
  if (command == "window.outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return answer(xy(x * scale, y * scale));
  }
  if (command == "window.inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return answer(size(width * scale, height * scale));
  }
  if (command == "window.outer_size") {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_get_frame_extents(gdk, &frame);
    return answer(size(frame.width * scale, frame.height * scale));
  }
  if (command == "window.scale_factor") return answer(scale);
  if (command == "window.title") return answer(std::string(gtk_window_get_title(window)));
  if (command == "window.theme") return answer("light");
  if (command == "window.is_focused") return answer(bool(gtk_window_is_active(window)));
  if (command == "window.is_visible") return answer(bool(gtk_widget_is_visible(window_)));
  if (command == "window.is_minimized")
    return answer(has_state(window_, GDK_WINDOW_STATE_ICONIFIED));
  if (command == "window.is_maximized") return answer(bool(gtk_window_is_maximized(window)));
  if (command == "window.is_fullscreen") {
    return answer(has_state(window_, GDK_WINDOW_STATE_FULLSCREEN));
  }
  if (command == "window.is_decorated") return answer(bool(gtk_window_get_decorated(window)));
  if (command == "window.is_resizable") return answer(bool(gtk_window_get_resizable(window)));
  if (command == "window.is_closable") return answer(bool(gtk_window_get_deletable(window)));
  if (command == "window.is_minimizable") return answer(config_.window.minimizable);
  if (command == "window.is_maximizable") {
    return answer(config_.window.maximizable && gtk_window_get_resizable(window));
  }
  if (command == "window.is_enabled") return answer(bool(gtk_widget_is_sensitive(window_)));
  if (command == "window.is_always_on_top")
    return answer(has_state(window_, GDK_WINDOW_STATE_ABOVE));
  if (command == "window.toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return answer(nullptr);
  }
  // A granted row without an implementation is a bug in the table; say so instead of hanging.
  call.reply.fail_text(not_available_text(name));
}

}  // namespace tamberlow::window_shell
