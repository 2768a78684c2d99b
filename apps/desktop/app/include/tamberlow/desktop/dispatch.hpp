#pragma once

// Process entry: the first argument alone, compared byte for byte, picks one of the three modes.
// The only code that reads the command line.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlow::desktop {

struct DesktopMode {
  friend bool operator==(const DesktopMode&, const DesktopMode&) = default;
};

struct WatchdogMode {
  std::filesystem::path state_file;
  friend bool operator==(const WatchdogMode&, const WatchdogMode&) = default;
};

struct McpMode {
  std::filesystem::path data_root;
  bool allow_bodies = false;
  bool allow_actions = false;
  friend bool operator==(const McpMode&, const McpMode&) = default;
};

// A mode flag without its argument: the message is written and the process exits with 2.
struct UsageError {
  std::string message;
  friend bool operator==(const UsageError&, const UsageError&) = default;
};

struct Dispatch {
  std::variant<DesktopMode, WatchdogMode, McpMode, UsageError> mode;
  // Lines for standard error before the mode starts, in argument order.
  std::vector<std::string> warnings;
  friend bool operator==(const Dispatch&, const Dispatch&) = default;
};

// `arguments` as the system gave them, the program path first. Paths keep their bytes.
Dispatch dispatch(std::span<const std::string_view> arguments);

// What each mode runs; each returns the process's exit code.
struct Modes {
  std::function<int()> desktop;
  std::function<int(const std::filesystem::path& state_file)> proxy_watchdog;
  std::function<int(const std::filesystem::path& data_root, bool allow_bodies, bool allow_actions)>
      mcp_stdio;
};

// Writes the warnings (and a usage error) to `err`, then runs the mode and returns its code
// unchanged; 2 for a usage error.
int enter(const Dispatch& decision, const Modes& modes, std::FILE* err);

// The modes this program has: the desktop application, the watchdog and the MCP server.
Modes program_modes();

// main's body.
int main_entry(int argc, char** argv);

}  // namespace tamberlow::desktop
