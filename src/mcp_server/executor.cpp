#include "tools_internal.hpp"

namespace tamberlow::mcp_server::stdio {

namespace asio = boost::asio;

namespace {

constexpr ToolArmEntry kReadToolArms[] = {
    {"get_proxy_status", get_proxy_status},
    {"list_sessions", list_sessions},
    {"list_requests", list_requests},
    {"search_requests", search_requests},
    {"get_request_details", get_request_details},
    {"get_request_body", get_body},
    {"get_response_body", get_body},
    {"get_timing", get_timing},
    {"compare_requests", compare_requests},
    {"get_domain_summary", get_domain_summary},
    {"query_requests", query_requests},
    {"get_traffic_summary", get_traffic_summary},
    {"list_websocket_sessions", list_websocket_sessions},
    {"get_websocket_frames", get_websocket_frames},
    {"get_websocket_frame_payload", get_websocket_frame_payload},
    {"get_certificate_authority", get_certificate_authority},
    {"list_mobile_devices", list_mobile_devices},
};

}  // namespace

std::span<const ToolArmEntry> read_tool_arms() {
  return kReadToolArms;
}

asio::awaitable<std::expected<ToolReply, std::string>> execute_tool(
    ToolCatalogEntry entry, std::string name, Json arguments, traffic_storage::Storage storage,
    std::string database_path, std::string data_root, mobile::DiscoveryOptions discovery) {
  if (entry.tool_class != ToolClass::Read) {
    co_return std::unexpected(std::string("only read tools are enabled in this MCP build"));
  }
  for (const auto& candidate : read_tool_arms()) {
    if (candidate.name != name) continue;
    const ToolContext context{name, arguments, storage, database_path, data_root, discovery};
    ToolOutcome outcome = co_await candidate.arm(context);
    co_return outcome;
  }
  co_return std::unexpected("tool '" + name + "' is not implemented");
}

}  // namespace tamberlow::mcp_server::stdio
