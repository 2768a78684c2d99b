#include "tamberlow/window_shell/access.hpp"

#include <fmt/format.h>

#include <array>

namespace tamberlow::window_shell {

namespace {

constexpr std::string_view kMain = "main";

constexpr AccessRow row(std::string_view family, std::string_view command, bool implemented) {
  return AccessRow{family, command, kMain, implemented};
}

// The main window's grants. The interface may read window and monitor facts and toggle
// maximization, but not move, resize, retitle or close a window; it may listen to and emit
// events and exit or restart the process. Families listed but not provided here answer that they
// are not available.
constexpr auto kMainRows = std::to_array<AccessRow>({
    row("app", "name", true),
    row("app", "version", true),
    row("app", "identifier", true),
    row("app", "bundle_type", true),
    row("app", "shell_version", true),
    row("app", "supports_multiple_windows", true),
    row("app", "register_listener", false),
    row("app", "remove_listener", false),

    row("event", "emit", true),
    row("event", "emit_to", true),
    row("event", "listen", true),
    row("event", "unlisten", true),

    row("image", "new", false),
    row("image", "from_bytes", false),
    row("image", "from_path", false),
    row("image", "rgba", false),
    row("image", "size", false),

    row("menu", "new", false),
    row("menu", "append", false),
    row("menu", "prepend", false),
    row("menu", "insert", false),
    row("menu", "remove", false),
    row("menu", "remove_at", false),
    row("menu", "items", false),
    row("menu", "get", false),
    row("menu", "popup", false),
    row("menu", "create_default", false),
    row("menu", "set_as_app_menu", false),
    row("menu", "set_as_window_menu", false),
    row("menu", "set_as_help_menu_for_nsapp", false),
    row("menu", "set_as_windows_menu_for_nsapp", false),
    row("menu", "text", false),
    row("menu", "set_text", false),
    row("menu", "is_enabled", false),
    row("menu", "set_enabled", false),
    row("menu", "set_accelerator", false),
    row("menu", "is_checked", false),
    row("menu", "set_checked", false),
    row("menu", "set_icon", false),

    row("path", "join", false),
    row("path", "normalize", false),
    row("path", "resolve", false),
    row("path", "basename", false),
    row("path", "dirname", false),
    row("path", "extname", false),
    row("path", "is_absolute", false),
    row("path", "resolve_directory", false),
    row("path", "resolve_executable", false),

    row("process", "exit", true),
    row("process", "restart", true),

    row("resources", "close", false),

    // Answered by the application's updater when it provides one.
    row("updater", "check", true),
    row("updater", "download", true),
    row("updater", "install", true),
    row("updater", "download_and_install", true),

    row("tray", "new", false),
    row("tray", "get_by_id", false),
    row("tray", "remove", false),
    row("tray", "remove_by_id", false),
    row("tray", "set_icon", false),
    row("tray", "set_icon_as_template", false),
    row("tray", "set_icon_with_as_template", false),
    row("tray", "set_temp_dir_path", false),
    row("tray", "set_menu", false),
    row("tray", "set_title", false),
    row("tray", "set_tooltip", false),
    row("tray", "set_visible", false),
    row("tray", "set_show_menu_on_left_click", false),
    row("tray", "set_menu_on_left_click", false),
    row("tray", "set_menu_on_right_click", false),
    row("tray", "set_id", false),

    row("webview", "get_all_webviews", true),
    row("webview", "webview_position", true),
    row("webview", "webview_size", true),
    row("webview", "internal_toggle_devtools", false),

    row("window", "get_all_windows", true),
    row("window", "available_monitors", true),
    row("window", "current_monitor", true),
    row("window", "primary_monitor", true),
    row("window", "monitor_from_point", false),
    row("window", "cursor_position", true),
    row("window", "inner_position", true),
    row("window", "outer_position", true),
    row("window", "inner_size", true),
    row("window", "outer_size", true),
    row("window", "scale_factor", true),
    row("window", "title", true),
    row("window", "theme", true),
    row("window", "is_focused", true),
    row("window", "is_visible", true),
    row("window", "is_minimized", true),
    row("window", "is_maximized", true),
    row("window", "is_fullscreen", true),
    row("window", "is_decorated", true),
    row("window", "is_resizable", true),
    row("window", "is_closable", true),
    row("window", "is_minimizable", true),
    row("window", "is_maximizable", true),
    row("window", "is_enabled", true),
    row("window", "is_always_on_top", true),
    row("window", "is_always_on_bottom", false),
    row("window", "internal_toggle_maximize", false),
    row("window", "toggle_maximize", true),
});

}  // namespace

AccessVerdict AccessTable::check(std::string_view name, std::string_view window_label,
                                 bool local_content) const {
  if (!local_content || !name.starts_with(kBuiltinPrefix)) return AccessVerdict::Refused;
  const auto rest = name.substr(kBuiltinPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return AccessVerdict::Refused;
  const auto family = rest.substr(0, dot);
  const auto command = rest.substr(dot + 1);
  for (const auto& r : rows_) {
    if (r.family == family && r.command == command && r.window == window_label) {
      return r.implemented ? AccessVerdict::Granted : AccessVerdict::NotAvailable;
    }
  }
  return AccessVerdict::Refused;
}

AccessTable main_window_access() {
  return AccessTable(kMainRows);
}

std::string refused_text(std::string_view name) {
  return fmt::format("{} not allowed", name);
}

std::string not_available_text(std::string_view name) {
  return fmt::format("{} is not available in this shell", name);
}

}  // namespace tamberlow::window_shell
