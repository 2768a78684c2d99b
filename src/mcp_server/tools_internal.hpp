#pragma once

// The arms of the read-tool executor: one function a tool, found by its exact name, and the
// pieces of the summaries that tests reach directly.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/mcp_server/stdio.hpp"

namespace tamberlow::mcp_server::stdio {

// What one call of an arm has to work with; it outlives the arm's run.
struct ToolContext {
  const std::string& name;
  const Json& arguments;
  const traffic_storage::Storage& storage;
  const std::string& database_path;
  const std::string& data_root;
  const mobile::DiscoveryOptions& discovery;
};

using ToolOutcome = std::expected<ToolReply, std::string>;
using ToolArm = boost::asio::awaitable<ToolOutcome> (*)(const ToolContext& context);

struct ToolArmEntry {
  std::string_view name;
  ToolArm arm;
};

// The read tools this build answers.
std::span<const ToolArmEntry> read_tool_arms();

// Single exchanges, bodies and WebSocket connections.
boost::asio::awaitable<ToolOutcome> get_request_details(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_timing(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> compare_requests(const ToolContext& context);
// get_request_body and get_response_body: the side follows from the tool's name.
boost::asio::awaitable<ToolOutcome> get_body(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> list_websocket_sessions(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_websocket_frames(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_websocket_frame_payload(const ToolContext& context);

// The MCP process itself and the local CA's public certificate.
boost::asio::awaitable<ToolOutcome> get_proxy_status(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_certificate_authority(const ToolContext& context);
// Booted simulators and running emulators with their saved set-up and the capture settings.
boost::asio::awaitable<ToolOutcome> list_mobile_devices(const ToolContext& context);

// Listing, search and summaries.
boost::asio::awaitable<ToolOutcome> list_sessions(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> list_requests(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> search_requests(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> query_requests(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_domain_summary(const ToolContext& context);
boost::asio::awaitable<ToolOutcome> get_traffic_summary(const ToolContext& context);

// The window of the summary tools: the newest exchanges they look at.
inline constexpr std::uint32_t kSummaryWindow = 5000;
inline constexpr std::size_t kFailedBriefs = 20;

// The summaries of the window that contain the (lower-cased) query in a lower-cased method,
// host, path, query string or client app, in window order, at most `limit`.
std::vector<traffic_storage::ExchangeSummary> search_summaries(
    std::span<const traffic_storage::ExchangeSummary> summaries, std::string_view query,
    std::size_t limit);
// Count descending, then key in byte order.
std::vector<std::pair<std::string, std::uint64_t>> sorted_counts(
    const std::map<std::string, std::uint64_t>& counts);
// The longest `n` of the summaries with a duration; equal durations keep window order.
Json slowest_request_briefs(std::span<const traffic_storage::ExchangeSummary> summaries,
                            std::size_t n);
// The traffic summary object of a window and the total of its scope.
Json traffic_summary(std::span<const traffic_storage::ExchangeSummary> summaries,
                     std::uint64_t total, std::optional<common::Uuid> session, std::size_t top);

}  // namespace tamberlow::mcp_server::stdio
