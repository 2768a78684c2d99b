#pragma once

// The desktop side of the MCP server: the client configuration, the audit log, the approval
// requests that MCP processes queue on this data root, and the executor of approved actions.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/mcp_server/catalog.hpp"
#include "tamberlow/traffic_storage/mcp_tables.hpp"

namespace tamberlow::desktop {
class AppState;
}

namespace tamberlow::commands {

inline constexpr int kMcpApprovalTimeoutSecs = 120;

// Runs one approved action in this application: its result value, or the error text that the
// row keeps and the agent is told.
boost::asio::awaitable<std::expected<mcp_server::Json, std::string>> execute_approved_action(
    desktop::AppState& state, const traffic_storage::McpApprovalRequest& request);

void register_mcp_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
