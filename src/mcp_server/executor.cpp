#include "tools_internal.hpp"

namespace tamberlow::mcp_server::stdio {

namespace asio = boost::asio;

std::span<const ToolArmEntry> read_tool_arms() {
  return {};
}

asio::awaitable<std::expected<Json, std::string>> execute_tool(ToolCatalogEntry entry,
                                                               std::string name, Json arguments,
                                                               traffic_storage::Storage storage,
                                                               std::string database_path,
                                                               std::string data_root) {
  if (entry.tool_class != ToolClass::Read) {
    co_return std::unexpected(std::string("only read tools are enabled in this MCP build"));
  }
  for (const auto& candidate : read_tool_arms()) {
    if (candidate.name != name) continue;
    const ToolContext context{name, arguments, storage, database_path, data_root};
    ToolOutcome outcome = co_await candidate.arm(context);
    co_return outcome;
  }
  co_return std::unexpected("tool '" + name + "' is not implemented");
}

}  // namespace tamberlow::mcp_server::stdio
