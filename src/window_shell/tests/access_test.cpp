#include "tamberlow/window_shell/access.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace tamberlow::window_shell {
namespace {

struct Case {
  const char* name;
  const char* window;
  bool local;
  AccessVerdict verdict;
};

TEST(AccessTable, GrantsOnlyWhatTheMainWindowRowsName) {
  const Case cases[] = {
      {"plugin:process.restart", "main", true, AccessVerdict::Granted},
      {"plugin:process.exit", "main", true, AccessVerdict::Granted},
      {"plugin:window.inner_size", "main", true, AccessVerdict::Granted},
      {"plugin:window.toggle_maximize", "main", true, AccessVerdict::Granted},
      {"plugin:event.listen", "main", true, AccessVerdict::Granted},
      {"plugin:app.version", "main", true, AccessVerdict::Granted},
      {"plugin:webview.webview_size", "main", true, AccessVerdict::Granted},
      {"plugin:menu.new", "main", true, AccessVerdict::NotAvailable},
      {"plugin:tray.new", "main", true, AccessVerdict::NotAvailable},
      // Moving, resizing, retitling and closing are not granted.
      {"plugin:window.set_title", "main", true, AccessVerdict::Refused},
      {"plugin:window.close", "main", true, AccessVerdict::Refused},
      {"plugin:window.set_size", "main", true, AccessVerdict::Refused},
      {"plugin:window.set_position", "main", true, AccessVerdict::Refused},
      {"plugin:nope.nothing", "main", true, AccessVerdict::Refused},
      {"plugin:window.title ", "main", true, AccessVerdict::Refused},
      {"plugin:Window.title", "main", true, AccessVerdict::Refused},
      {"plugin:window", "main", true, AccessVerdict::Refused},
      {"window.title", "main", true, AccessVerdict::Refused},
      // Another window and remote content get nothing.
      {"plugin:window.title", "second", true, AccessVerdict::Refused},
      {"plugin:process.restart", "Main", true, AccessVerdict::Refused},
      {"plugin:process.restart", "main", false, AccessVerdict::Refused},
  };
  const auto table = main_window_access();
  for (const auto& c : cases) {
    EXPECT_EQ(table.check(c.name, c.window, c.local), c.verdict) << c.name << " " << c.window;
  }
}

TEST(AccessTable, EveryRowIsForTheMainWindowAndNamedOnce) {
  std::set<std::string> seen;
  for (const auto& row : main_window_access().rows()) {
    EXPECT_EQ(row.window, "main");
    EXPECT_TRUE(seen.insert(std::string(row.family) + "." + std::string(row.command)).second)
        << row.family << "." << row.command;
  }
  for (const char* command : {"check", "download", "install", "download_and_install"}) {
    EXPECT_EQ(main_window_access().check(std::string("plugin:updater.") + command, "main", true),
              AccessVerdict::Granted)
        << command;
  }
}

// The grants family by family: a row left out is a built-in command the interface is refused.
TEST(AccessTable, HoldsEveryFamilysGrants) {
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 9},   {"process", 2},
      {"resources", 1}, {"tray", 16}, {"updater", 4}, {"webview", 4}, {"window", 28}};
  std::map<std::string, int> rows;
  for (const auto& row : main_window_access().rows()) ++rows[std::string(row.family)];
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(main_window_access().rows().size(), 103u);
}

TEST(AccessTable, RefusalTexts) {
  EXPECT_EQ(refused_text("plugin:window.close"), "plugin:window.close not allowed");
  EXPECT_EQ(not_available_text("plugin:menu.new"),
            "plugin:menu.new is not available in this shell");
}

}  // namespace
}  // namespace tamberlow::window_shell
