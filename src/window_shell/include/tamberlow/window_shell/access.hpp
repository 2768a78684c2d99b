#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::window_shell {

// One granted built-in command: "plugin:{family}.{command}" for the window labelled
// `window` and local content only. `implemented` is false for the families this shell lists
// but does not provide.
struct AccessRow {
  std::string_view family;
  std::string_view command;
  std::string_view window;
  bool implemented;
};

enum class AccessVerdict { Granted, NotAvailable, Refused };

class AccessTable {
 public:
  explicit AccessTable(std::span<const AccessRow> rows) : rows_(rows) {}
  AccessTable() = default;

  // `name` is the whole call name ("plugin:window.title"). A call from remote content, from
  // another window or of a command no row names is Refused.
  AccessVerdict check(std::string_view name, std::string_view window_label,
                      bool local_content) const;
  std::span<const AccessRow> rows() const { return rows_; }

 private:
  std::span<const AccessRow> rows_;
};

// The main window's capability: the table the shell checks built-in calls against.
AccessTable main_window_access();

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

std::string refused_text(std::string_view name);
std::string not_available_text(std::string_view name);

}  // namespace tamberlow::window_shell
