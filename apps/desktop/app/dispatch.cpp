#include "tamberlow/desktop/dispatch.hpp"

#include <fmt/format.h>

#include "tamberlow/common/text.hpp"

namespace tamberlow::desktop {

namespace {

constexpr std::string_view kWatchdogFlag = "--proxy-watchdog";
constexpr std::string_view kMcpFlag = "--mcp-stdio";

// From the argument's bytes, never through a conversion.
std::filesystem::path native_path(std::string_view bytes) {
  return std::filesystem::path(std::string(bytes));
}

}  // namespace

Dispatch dispatch(std::span<const std::string_view> arguments) {
  Dispatch decision{DesktopMode{}, {}};
  if (arguments.size() < 2) return decision;
  const std::string_view first = arguments[1];
  if (first == kWatchdogFlag) {
    if (arguments.size() < 3) {
      decision.mode = UsageError{"Tamberlow watchdog requires a state file path"};
    } else {
      decision.mode = WatchdogMode{native_path(arguments[2])};
    }
    return decision;
  }
  if (first != kMcpFlag) return decision;
  if (arguments.size() < 3) {
    decision.mode = UsageError{"Tamberlow MCP requires an application data root"};
    return decision;
  }
  McpMode mcp{native_path(arguments[2])};
  for (const std::string_view raw : arguments.subspan(3)) {
    const std::string word = common::lossy_utf8(raw);
    if (word == "--allow-bodies") {
      mcp.allow_bodies = true;
    } else if (word == "--allow-actions") {
      mcp.allow_actions = true;
    } else {
      decision.warnings.push_back(fmt::format("Tamberlow MCP ignores unknown flag '{}'", word));
    }
  }
  decision.mode = std::move(mcp);
  return decision;
}

int enter(const Dispatch& decision, const Modes& modes, std::FILE* err) {
  for (const auto& line : decision.warnings) std::fprintf(err, "%s\n", line.c_str());
  std::fflush(err);
  struct Visitor {
    const Modes& modes;
    std::FILE* err;
    int operator()(const DesktopMode&) const { return modes.desktop(); }
    int operator()(const WatchdogMode& m) const { return modes.proxy_watchdog(m.state_file); }
    int operator()(const McpMode& m) const {
      return modes.mcp_stdio(m.data_root, m.allow_bodies, m.allow_actions);
    }
    int operator()(const UsageError& e) const {
      std::fprintf(err, "%s\n", e.message.c_str());
      std::fflush(err);
      return 2;
    }
  };
  return std::visit(Visitor{modes, err}, decision.mode);
}

int main_entry(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv, argv + argc);
  return enter(dispatch(arguments), program_modes(), stderr);
}

}  // namespace tamberlow::desktop
