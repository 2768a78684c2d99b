#include "tamberlow/mcp_server/catalog.hpp"

#include <array>

namespace tamberlow::mcp_server {

namespace {

constexpr ToolClass R = ToolClass::Read;
constexpr ToolClass A = ToolClass::Analysis;
constexpr ToolClass X = ToolClass::Action;

constexpr std::array<ToolCatalogEntry, 27> kCatalog{{
    {"get_proxy_status", R, false, false},
    {"list_sessions", R, false, false},
    {"list_requests", R, false, false},
    {"search_requests", R, false, false},
    {"get_request_details", R, false, false},
    {"get_request_body", R, true, false},
    {"get_response_body", R, true, false},
    {"get_timing", R, false, false},
    {"compare_requests", R, false, false},
    {"get_domain_summary", R, false, false},
    {"query_requests", R, false, false},
    {"get_traffic_summary", R, false, false},
    {"list_websocket_sessions", R, false, false},
    {"get_websocket_frames", R, true, false},
    {"get_websocket_frame_payload", R, true, false},
    {"get_certificate_authority", R, false, false},
    {"list_mobile_devices", R, false, false},
    {"analyze_request", A, false, false},
    {"diagnose_failed_requests", A, false, false},
    {"summarize_session", A, false, false},
    {"explain_response", A, false, false},
    {"replay_request", X, false, true},
    {"create_mock_rule", X, false, true},
    {"create_breakpoint", X, false, true},
    {"export_har", X, true, true},
    {"configure_capture_devices", X, false, true},
    {"restore_capture_devices", X, false, true},
}};

constexpr std::string_view kStatusDescription = "Tamberlow read-only status.";

Json text_property() {
  return Json{{"type", "string"}};
}

Json integer_property(std::int64_t minimum, std::optional<std::int64_t> maximum = std::nullopt) {
  Json property{{"type", "integer"}, {"minimum", minimum}};
  if (maximum) property["maximum"] = *maximum;
  return property;
}

Json enum_property(std::initializer_list<std::string_view> values) {
  Json list = Json::array();
  for (const auto value : values) list.push_back(value);
  return Json{{"type", "string"}, {"enum", std::move(list)}};
}

Json boolean_property(std::string_view description) {
  return Json{{"type", "boolean"}, {"description", description}};
}

using Properties = std::initializer_list<std::pair<std::string_view, Json>>;

Json schema(Properties properties, std::initializer_list<std::string_view> required = {}) {
  Json object = Json::object();
  for (const auto& [name, property] : properties) object[std::string(name)] = property;
  Json out{{"type", "object"}, {"properties", std::move(object)}};
  if (required.size() > 0) {
    Json names = Json::array();
    for (const auto name : required) names.push_back(name);
    out["required"] = std::move(names);
  }
  return out;
}

Json exchange_id_schema() {
  return schema({{"exchangeId", text_property()}}, {"exchangeId"});
}

}  // namespace

McpPolicy McpPolicy::from_flags(bool allow_bodies, bool allow_actions) {
  return McpPolicy{allow_bodies, allow_actions,
                   allow_actions ? AccessLevel::Actions : AccessLevel::ReadOnly};
}

std::span<const ToolCatalogEntry> tool_catalog() {
  return kCatalog;
}

std::optional<ToolCatalogEntry> find_tool(std::string_view name) {
  for (const auto& entry : kCatalog) {
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

std::pair<std::string, Json> tool_input_schema(std::string_view name) {
  const auto entry = [](std::string_view description, Json input) {
    return std::pair<std::string, Json>{std::string(description), std::move(input)};
  };
  if (name == "list_sessions") {
    return entry("List recent capture sessions.", schema({{"limit", integer_property(1, 500)}}));
  }
  if (name == "list_requests") {
    return entry("List captured exchange summaries, newest first.",
                 schema({{"sessionId", text_property()},
                         {"limit", integer_property(1, 5000)},
                         {"offset", integer_property(0)}}));
  }
  if (name == "search_requests") {
    return entry(
        "Search loaded exchange summaries by method, host, path, query, or client.",
        schema({{"query", text_property()}, {"limit", integer_property(1, 5000)}}, {"query"}));
  }
  if (name == "get_request_details") {
    return entry(
        "Get headers, query parameters, timing, TLS, and body references for one exchange.",
        exchange_id_schema());
  }
  if (name == "get_request_body" || name == "get_response_body") {
    return entry("Read a captured body. Requires the MCP server to be started with --allow-bodies.",
                 exchange_id_schema());
  }
  if (name == "get_timing") {
    return entry("Read timing, sizes, state, and error for one exchange.", exchange_id_schema());
  }
  if (name == "compare_requests") {
    return entry("Compare URL, status, and timing for two exchanges.",
                 schema({{"leftExchangeId", text_property()}, {"rightExchangeId", text_property()}},
                        {"leftExchangeId", "rightExchangeId"}));
  }
  if (name == "get_domain_summary") {
    return entry("Count exchanges by host for a session or the recent workspace.",
                 schema({{"sessionId", text_property()}}));
  }
  if (name == "query_requests") {
    return entry(
        "Query captured exchanges with structured filters (search, transport, content kind, "
        "status class, client app, domain) and pagination.",
        schema({{"sessionId", text_property()},
                {"search", text_property()},
                {"transport", enum_property({"all", "http", "https", "websocket"})},
                {"content", enum_property({"all", "json", "form", "xml", "js", "css", "graphql",
                                           "document", "media", "other"})},
                {"status", enum_property({"all", "success", "redirect", "client-error",
                                          "server-error", "failed"})},
                {"app", text_property()},
                {"domain", text_property()},
                {"limit", integer_property(1, 1000)},
                {"offset", integer_property(0)}}));
  }
  if (name == "get_traffic_summary") {
    return entry(
        "Summarize a session or recent workspace: status classes, errors, top hosts/clients, "
        "slowest and failed requests, and transfer totals.",
        schema({{"sessionId", text_property()}, {"top", integer_property(1, 25)}}));
  }
  if (name == "list_websocket_sessions") {
    return entry("List captured WebSocket connections with frame counts, bytes, and close state.",
                 schema({{"sessionId", text_property()},
                         {"limit", integer_property(1, 500)},
                         {"offset", integer_property(0)}}));
  }
  if (name == "get_websocket_frames") {
    return entry(
        "List frames for a WebSocket session, including bounded payload previews. Requires "
        "--allow-bodies.",
        schema({{"websocketSessionId", text_property()},
                {"limit", integer_property(1, 1000)},
                {"offset", integer_property(0)}},
               {"websocketSessionId"}));
  }
  if (name == "get_websocket_frame_payload") {
    return entry(
        "Read the captured payload of one WebSocket frame as base64. Requires --allow-bodies.",
        schema({{"frameId", text_property()}}, {"frameId"}));
  }
  if (name == "get_certificate_authority") {
    return entry(
        "Return the local Tamberlow CA certificate path, SHA-256 fingerprint, and public PEM for "
        "device trust setup.",
        schema({}));
  }
  if (name == "list_mobile_devices") {
    return entry(
        "Discover booted iOS Simulators and running Android Emulators, with saved Tamberlow "
        "setup status and capture settings.",
        schema({}));
  }
  if (name == "replay_request") {
    return entry("Replay a captured exchange. Requires explicit desktop approval.",
                 exchange_id_schema());
  }
  if (name == "create_mock_rule") {
    return entry("Create a Mock Response rule. Requires explicit desktop approval.",
                 schema({{"name", text_property()},
                         {"matchUrlContains", text_property()},
                         {"status", integer_property(100, 599)},
                         {"contentType", text_property()},
                         {"body", text_property()}},
                        {"name", "matchUrlContains"}));
  }
  if (name == "create_breakpoint") {
    return entry("Create a request or response breakpoint. Requires explicit desktop approval.",
                 schema({{"name", text_property()},
                         {"phase", enum_property({"request", "response"})},
                         {"urlContains", text_property()},
                         {"method", text_property()}},
                        {"name", "phase", "urlContains"}));
  }
  if (name == "export_har") {
    Json input = schema({{"exchangeId", text_property()}, {"sessionId", text_property()}});
    input["anyOf"] = Json::array({Json{{"required", Json::array({"exchangeId"})}},
                                  Json{{"required", Json::array({"sessionId"})}}});
    return entry(
        "Export one exchange or a session as HAR JSON. Requires explicit desktop approval.",
        std::move(input));
  }
  if (name == "configure_capture_devices") {
    return entry(
        "Configure booted iOS Simulators and/or running Android Emulators for capture. Requires "
        "capture to be running and explicit desktop approval.",
        schema({{"ios", boolean_property("Configure booted iOS Simulators (default true).")},
                {"android",
                 boolean_property("Configure running Android Emulators (default true).")}}));
  }
  if (name == "restore_capture_devices") {
    return entry(
        "Restore snapshot simulator/emulator proxy settings and relaunch simulator user apps. "
        "Requires explicit desktop approval.",
        schema({}));
  }
  return entry(kStatusDescription, schema({}));
}

Json tool_definition(const ToolCatalogEntry& entry) {
  auto [description, input] = tool_input_schema(entry.name);
  return Json{{"name", entry.name},
              {"description", std::move(description)},
              {"inputSchema", std::move(input)}};
}

Json tool_definitions(const McpPolicy& policy) {
  Json out = Json::array();
  for (const auto& entry : kCatalog) {
    bool listed = false;
    switch (entry.tool_class) {
      case ToolClass::Read:
        listed = true;
        break;
      case ToolClass::Analysis:
        listed = false;
        break;
      case ToolClass::Action:
        listed = policy.access_level == AccessLevel::Actions && policy.allow_actions &&
                 (!entry.requires_bodies || policy.allow_bodies);
        break;
    }
    if (listed) out.push_back(tool_definition(entry));
  }
  return out;
}

std::string summary_url(const traffic_storage::ExchangeSummary& summary) {
  std::string url = summary.scheme + "://" + summary.host;
  const bool default_port = (summary.scheme == "http" && summary.port == 80) ||
                            (summary.scheme == "https" && summary.port == 443);
  if (!default_port) url += ":" + std::to_string(summary.port);
  url += summary.path;
  if (!summary.query_string.empty()) url += "?" + summary.query_string;
  return url;
}

Json request_brief(const traffic_storage::ExchangeSummary& summary) {
  Json brief{{"id", summary.id.to_string()},
             {"method", summary.method},
             {"url", summary_url(summary)},
             {"state", summary.state}};
  brief["statusCode"] = summary.status_code ? Json(*summary.status_code) : Json(nullptr);
  brief["durationMs"] = summary.duration_ms ? Json(*summary.duration_ms) : Json(nullptr);
  brief["error"] = summary.error ? Json(*summary.error) : Json(nullptr);
  return brief;
}

Json failed_request_briefs(std::span<const traffic_storage::ExchangeSummary> summaries,
                           std::size_t count) {
  Json out = Json::array();
  for (const auto& summary : summaries) {
    if (out.size() >= count) break;
    const bool succeeded =
        summary.state == "completed" && (!summary.status_code || *summary.status_code < 400);
    if (!succeeded) out.push_back(request_brief(summary));
  }
  return out;
}

}  // namespace tamberlow::mcp_server
