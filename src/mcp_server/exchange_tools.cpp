#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_model/exchange_values.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"
#include "tools_internal.hpp"

namespace tamberlow::mcp_server::stdio {

namespace {

namespace asio = boost::asio;
using traffic_model::TrafficExchange;

constexpr std::uint32_t kSessionsDefault = 100;
constexpr std::uint32_t kSessionsMax = 500;
constexpr std::uint32_t kFramesDefault = 200;
constexpr std::uint32_t kFramesMax = 1000;

std::expected<TrafficExchange, std::string> load_exchange(const ToolContext& context,
                                                          std::string_view argument) {
  auto id = required_uuid(context.arguments, argument);
  if (!id) return std::unexpected(std::move(id.error()));
  auto exchange = context.storage.get_exchange(*id);
  if (!exchange) return std::unexpected(exchange.error().to_string());
  return std::move(*exchange);
}

// Textual by the recorded content type alone, byte-wise and case-sensitive.
bool is_textual(std::string_view content_type) {
  return content_type.find("json") != std::string_view::npos ||
         content_type.find("xml") != std::string_view::npos ||
         content_type.find("javascript") != std::string_view::npos ||
         content_type.find("css") != std::string_view::npos || content_type.starts_with("text/");
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

asio::awaitable<ToolOutcome> get_request_details(const ToolContext& context) {
  auto exchange = load_exchange(context, "exchangeId");
  if (!exchange) co_return std::unexpected(std::move(exchange.error()));
  co_return traffic_model::exchange_detail_value(*exchange);
}

asio::awaitable<ToolOutcome> get_timing(const ToolContext& context) {
  auto exchange = load_exchange(context, "exchangeId");
  if (!exchange) co_return std::unexpected(std::move(exchange.error()));
  co_return Json{
      {"error", exchange->error ? Json(*exchange->error) : Json(nullptr)},
      {"exchangeId", exchange->id.to_string()},
      {"sizes", traffic_model::transfer_sizes_to_value(exchange->sizes)},
      {"state", traffic_model::exchange_state_to_value(exchange->state)},
      {"timing", traffic_model::timing_info_to_value(exchange->timing)},
  };
}

asio::awaitable<ToolOutcome> compare_requests(const ToolContext& context) {
  auto left_id = required_uuid(context.arguments, "leftExchangeId");
  if (!left_id) co_return std::unexpected(std::move(left_id.error()));
  auto right_id = required_uuid(context.arguments, "rightExchangeId");
  if (!right_id) co_return std::unexpected(std::move(right_id.error()));
  Json out = Json::object();
  for (const auto& [side, id] : {std::pair{"left", *left_id}, std::pair{"right", *right_id}}) {
    auto exchange = context.storage.get_exchange(id);
    if (!exchange) co_return std::unexpected(exchange.error().to_string());
    out[side] = Json{
        {"id", exchange->id.to_string()},
        {"status", exchange->response ? Json(exchange->response->status) : Json(nullptr)},
        {"timing", traffic_model::timing_info_to_value(exchange->timing)},
        {"url", exchange->request.url()},
    };
  }
  co_return out;
}

asio::awaitable<ToolOutcome> get_body(const ToolContext& context) {
  auto exchange = load_exchange(context, "exchangeId");
  if (!exchange) co_return std::unexpected(std::move(exchange.error()));
  std::optional<traffic_model::BodyReference> reference;
  if (context.name == "get_request_body") {
    reference = exchange->request.body;
  } else if (exchange->response) {
    reference = exchange->response->body;
  }
  if (!reference) co_return Json{{"message", "No captured body for this exchange."}};
  auto bytes = traffic_storage::read_body(context.storage, reference->id);
  if (!bytes) co_return std::unexpected(bytes.error().to_string());
  const bool textual = is_textual(reference->content_type.value_or(""));
  Json out{
      {"capturedBytes", reference->captured_bytes},
      {"contentType", reference->content_type ? Json(*reference->content_type) : Json(nullptr)},
      {"encoding", textual ? "utf8" : "base64"},
      {"exchangeId", exchange->id.to_string()},
      {"sha256", reference->sha256},
      {"sizeBytes", reference->size_bytes},
      {"truncated", reference->truncated},
  };
  out["data"] =
      textual ? common::lossy_utf8(as_text(*bytes)) : common::base64_encode(as_text(*bytes));
  co_return out;
}

asio::awaitable<ToolOutcome> list_websocket_sessions(const ToolContext& context) {
  auto session = optional_uuid(context.arguments, "sessionId");
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::uint32_t limit = std::clamp<std::uint32_t>(
      argument_u32(context.arguments, "limit").value_or(kSessionsDefault), 1, kSessionsMax);
  const std::uint32_t offset = argument_u32(context.arguments, "offset").value_or(0);
  auto sessions =
      traffic_storage::list_websocket_sessions(context.storage, *session, limit, offset);
  if (!sessions) co_return std::unexpected(sessions.error().to_string());
  Json out = Json::array();
  for (const auto& s : *sessions) out.push_back(traffic_storage::websocket_session_to_value(s));
  co_return out;
}

asio::awaitable<ToolOutcome> get_websocket_frames(const ToolContext& context) {
  auto id = required_uuid(context.arguments, "websocketSessionId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::uint32_t limit = std::clamp<std::uint32_t>(
      argument_u32(context.arguments, "limit").value_or(kFramesDefault), 1, kFramesMax);
  const std::uint32_t offset = argument_u32(context.arguments, "offset").value_or(0);
  auto session = traffic_storage::get_websocket_session(context.storage, *id);
  if (!session) co_return std::unexpected(session.error().to_string());
  auto frames = traffic_storage::list_websocket_frames(context.storage, *id, limit, offset);
  if (!frames) co_return std::unexpected(frames.error().to_string());
  Json list = Json::array();
  for (const auto& frame : *frames)
    list.push_back(traffic_storage::websocket_frame_to_value(frame));
  co_return Json{{"frames", std::move(list)},
                 {"session", traffic_storage::websocket_session_to_value(*session)}};
}

asio::awaitable<ToolOutcome> get_websocket_frame_payload(const ToolContext& context) {
  auto id = required_uuid(context.arguments, "frameId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto payload = traffic_storage::read_websocket_frame_payload(context.storage, *id);
  if (!payload) co_return std::unexpected(payload.error().to_string());
  co_return Json{{"byteLength", payload->size()},
                 {"data", common::base64_encode(as_text(*payload))},
                 {"encoding", "base64"},
                 {"frameId", id->to_string()}};
}

}  // namespace tamberlow::mcp_server::stdio
