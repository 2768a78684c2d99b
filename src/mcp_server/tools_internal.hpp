#pragma once

// The arms of the read-tool executor: one function a tool, found by its exact name.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tamberlow/mcp_server/stdio.hpp"

namespace tamberlow::mcp_server::stdio {

// What one call of an arm has to work with; it outlives the arm's run.
struct ToolContext {
  const std::string& name;
  const Json& arguments;
  const traffic_storage::Storage& storage;
  const std::string& database_path;
  const std::string& data_root;
};

using ToolOutcome = std::expected<Json, std::string>;
using ToolArm = boost::asio::awaitable<ToolOutcome> (*)(const ToolContext& context);

struct ToolArmEntry {
  std::string_view name;
  ToolArm arm;
};

// The read tools this build answers.
std::span<const ToolArmEntry> read_tool_arms();

}  // namespace tamberlow::mcp_server::stdio
