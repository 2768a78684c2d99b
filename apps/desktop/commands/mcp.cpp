#include "tamberlow/commands/mcp.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "tamberlow/commands/capture_devices.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/har.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/rule_commands.hpp"
#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/composer/client.hpp"
#include "tamberlow/composer/curl.hpp"
#include "tamberlow/composer/executor.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/traffic_rules/rule_json.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
using desktop::AppState;
using mcp_server::Json;
using traffic_storage::McpApprovalRequest;
using traffic_storage::McpAuditEntry;
using traffic_storage::StorageError;

constexpr std::string_view kNote =
    "Local stdio server. Body tools require --allow-bodies. Action tools (replay, mock rules, "
    "breakpoints, HAR export, and mobile device setup/restore) require --allow-actions and "
    "explicit approval in the MCP page for every call.";

// A session export reads at most this many exchanges, the most recent first.
constexpr std::uint32_t kHarSessionLimit = 5'000;
// Past this many bytes of bodies read in all an export stops: its text is held whole three times
// over (the result, the stored row, the answer), and one line of the agent's stream carries it.
constexpr HarBodyBudget kHarBodyBudget{64ull * 1024 * 1024,
                                       "export_har bodies exceed 64 MiB; export fewer exchanges"};

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_flag(std::optional<bool> flag) {
  return flag ? nlohmann::ordered_json(*flag) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json audit_value(const McpAuditEntry& entry) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["id"] = entry.id;
  v["timestamp"] = common::format_json_time(entry.timestamp);
  v["toolName"] = entry.tool_name;
  v["clientName"] = optional_text(entry.client_name);
  v["argumentsJson"] = optional_text(entry.arguments_json);
  v["outcome"] = entry.outcome;
  v["approved"] = optional_flag(entry.approved);
  v["error"] = optional_text(entry.error);
  return v;
}

nlohmann::ordered_json approval_value(const McpApprovalRequest& request) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["id"] = request.id.to_string();
  v["createdAt"] = common::format_json_time(request.created_at);
  v["expiresAt"] = common::format_json_time(request.expires_at);
  v["clientName"] = optional_text(request.client_name);
  v["toolName"] = request.tool_name;
  v["argumentsJson"] = request.arguments_json;
  v["status"] = request.status;
  v["approved"] = optional_flag(request.approved);
  v["resultJson"] = optional_text(request.result_json);
  v["error"] = optional_text(request.error);
  v["resolvedAt"] = request.resolved_at
                        ? nlohmann::ordered_json(common::format_json_time(*request.resolved_at))
                        : nlohmann::ordered_json(nullptr);
  return v;
}

ipc::Result<ipc::RawJson> get_mcp_config(ipc::Context&, AppState& state) {
  std::error_code error;
  const std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(
        CommandError::with(code::kInternal, "binary path unavailable: " + error.message()));
  }
  const std::string root = common::lossy_utf8(state.paths.root.string());
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  nlohmann::ordered_json actions = nlohmann::ordered_json::array();
  for (const auto& entry : mcp_server::tool_catalog()) {
    if (entry.tool_class == mcp_server::ToolClass::Read) tools.push_back(entry.name);
    if (entry.tool_class == mcp_server::ToolClass::Action) actions.push_back(entry.name);
  }
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["command"] = common::lossy_utf8(binary.string());
  config["args"] = nlohmann::ordered_json::array({"--mcp-stdio", root});
  config["dataRoot"] = root;
  config["allowBodies"] = false;
  config["tools"] = std::move(tools);
  config["actionTools"] = std::move(actions);
  config["approvalTimeoutSecs"] = kMcpApprovalTimeoutSecs;
  config["note"] = kNote;
  return ipc::RawJson{common::json::write_dynamic(config)};
}

template <class Row, class Map>
std::expected<nlohmann::ordered_json, StorageError> collect(traffic_storage::sql::Statement& s,
                                                            Row row_reader, Map to_value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (;;) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    auto record = row_reader(s.row());
    if (!record) return std::unexpected(record.error());
    out.push_back(to_value(*record));
  }
}

asio::awaitable<ipc::Result<ipc::RawJson>> list_mcp_audit(ipc::Context&, AppState& state,
                                                          std::optional<std::uint32_t> limit,
                                                          std::optional<std::uint32_t> offset) {
  const std::int64_t rows = std::clamp<std::uint32_t>(limit.value_or(100), 1, 500);
  const std::int64_t skip = offset.value_or(0);
  auto task = [storage = state.storage, rows,
               skip]() -> std::expected<nlohmann::ordered_json, StorageError> {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto s = (*connection)
                 ->cached(
                     "SELECT id, timestamp, tool_name, client_name, arguments_json, outcome, "
                     "approved, error FROM mcp_audit_log ORDER BY timestamp DESC, id DESC "
                     "LIMIT ? OFFSET ?");
    if (!s) return std::unexpected(s.error());
    if (auto b = (*s)->bind(1, rows); !b) return std::unexpected(b.error());
    if (auto b = (*s)->bind(2, skip); !b) return std::unexpected(b.error());
    return collect(**s, &traffic_storage::row_to_mcp_audit, &audit_value);
  };
  auto listed = co_await state.blocking().run(std::move(task));
  if (!listed) co_return std::unexpected(map_storage(listed.error()));
  co_return ipc::RawJson{common::json::write_dynamic(*listed)};
}

asio::awaitable<ipc::Result<ipc::RawJson>> list_mcp_approvals(ipc::Context&, AppState& state) {
  auto task = [storage = state.storage]() -> std::expected<nlohmann::ordered_json, StorageError> {
    // Only rows nobody has decided on expire: an approved row's action may be running here.
    (void)traffic_storage::expire_mcp_approvals(storage);
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto s = (*connection)
                 ->cached(
                     "SELECT * FROM mcp_approval_requests WHERE status = 'pending' "
                     "ORDER BY created_at ASC, id ASC");
    if (!s) return std::unexpected(s.error());
    return collect(**s, &traffic_storage::row_to_mcp_approval, &approval_value);
  };
  auto listed = co_await state.blocking().run(std::move(task));
  if (!listed) co_return std::unexpected(map_storage(listed.error()));
  co_return ipc::RawJson{common::json::write_dynamic(*listed)};
}

void audit(const traffic_storage::Storage& storage, const McpApprovalRequest& request,
           std::string_view outcome, bool approved, std::optional<std::string_view> error) {
  std::optional<std::string_view> client;
  if (request.client_name) client = *request.client_name;
  (void)traffic_storage::insert_mcp_audit(storage, request.tool_name, client,
                                          request.arguments_json, outcome, approved, error);
}

asio::awaitable<ipc::Result<ipc::RawJson>> resolve_mcp_approval(ipc::Context&, AppState& state,
                                                                std::string approval_id,
                                                                bool approved) {
  auto id = common::Uuid::parse(approval_id);
  if (!id) co_return std::unexpected(invalid_argument_error("invalid approval id"));
  const traffic_storage::Storage storage = state.storage;
  // The move out of "pending" is one conditional statement, so two resolutions of one request
  // cannot both go on, and a request past its expiry is not acted on.
  auto decide = [storage, id = *id, approved]() -> std::expected<McpApprovalRequest, CommandError> {
    auto request = traffic_storage::get_mcp_approval(storage, id);
    if (!request) return std::unexpected(map_storage(request.error()));
    const std::string_view next = approved ? "approved" : "denied";
    auto moved = traffic_storage::update_mcp_approval_if(
        storage, id, "pending", storage.now(), next, approved, std::nullopt, std::nullopt);
    if (!moved) return std::unexpected(map_storage(moved.error()));
    if (*moved) return std::move(*request);
    auto now = traffic_storage::get_mcp_approval(storage, id);
    if (!now) return std::unexpected(map_storage(now.error()));
    std::string status = now->status;
    if (status == "pending") {
      // Still pending, so past its expiry: nobody waits for it any more.
      (void)traffic_storage::update_mcp_approval_if(storage, id, "pending", std::nullopt, "expired",
                                                    now->approved, std::nullopt, std::nullopt);
      status = "expired";
    }
    return std::unexpected(CommandError::with(code::kMcpApproval, "approval is already " + status));
  };
  auto decided = co_await state.blocking().run(std::move(decide));
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  McpApprovalRequest request = std::move(*decided);
  if (!approved) {
    auto write = [storage, request] { audit(storage, request, "denied", false, std::nullopt); };
    co_await state.blocking().run(std::move(write));
    co_return ipc::RawJson{R"({"approved":false})"};
  }
  auto outcome = co_await execute_approved_action(state, request);
  if (outcome) {
    std::string text = common::json::write_compact_sorted(*outcome);
    // A HAR export's value is as large as its text: only the text is needed from here on.
    *outcome = Json();
    auto finish = [storage, request, text]() -> std::expected<void, StorageError> {
      auto stored = traffic_storage::update_mcp_approval(storage, request.id, "executed", true,
                                                         text, std::nullopt);
      if (!stored) return stored;
      audit(storage, request, "success", true, std::nullopt);
      return {};
    };
    auto finished = co_await state.blocking().run(std::move(finish));
    if (!finished) co_return std::unexpected(map_storage(finished.error()));
    co_return ipc::RawJson{std::move(text)};
  }
  std::string failure = std::move(outcome.error());
  auto finish = [storage, request, failure]() -> std::expected<void, StorageError> {
    auto stored = traffic_storage::update_mcp_approval(storage, request.id, "failed", true,
                                                       std::nullopt, failure);
    if (!stored) return stored;
    audit(storage, request, "error", true, failure);
    return {};
  };
  auto finished = co_await state.blocking().run(std::move(finish));
  if (!finished) co_return std::unexpected(map_storage(finished.error()));
  co_return std::unexpected(CommandError::with(code::kMcpAction, std::move(failure)));
}

// Reading the arguments of an action.
const Json* member(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> required_text(const Json& arguments,
                                                      std::string_view name) {
  const Json* value = member(arguments, name);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected(std::string(name) + " is required");
  }
  return value->get<std::string>();
}

std::optional<std::string> optional_string(const Json& arguments, std::string_view name) {
  const Json* value = member(arguments, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

asio::awaitable<std::expected<Json, std::string>> create_mock_rule(AppState& state,
                                                                   const Json& arguments) {
  auto name = required_text(arguments, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto url = required_text(arguments, "matchUrlContains");
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::uint64_t status = 200;
  if (const Json* given = member(arguments, "status");
      given != nullptr && (given->is_number_unsigned() ||
                           (given->is_number_integer() && given->get<std::int64_t>() >= 0))) {
    status = given->get<std::uint64_t>();
  }
  if (status < 100 || status > 599) {
    co_return std::unexpected(std::string("status must be between 100 and 599"));
  }
  const std::string content_type =
      optional_string(arguments, "contentType").value_or("application/json");
  const std::string body = optional_string(arguments, "body").value_or("{}");
  const common::Timestamp now = state.clock().now();
  traffic_rules::ProxyRule rule;
  rule.id = common::Uuid::v7();
  rule.name = std::move(*name);
  rule.description = "Created via MCP action approval";
  rule.enabled = true;
  rule.priority = 10;
  rule.matchers.push_back(traffic_rules::UrlContains{std::move(*url)});
  rule.actions.push_back(traffic_rules::MockResponse{
      .status = static_cast<std::uint16_t>(status),
      .headers = {traffic_rules::RuleHeader{"content-type", content_type}},
      .body = body,
      .content_type = content_type,
  });
  rule.created_at = now;
  rule.updated_at = now;
  if (auto valid = rule.validate(); !valid) co_return std::unexpected(std::move(valid.error()));
  auto saved = co_await save_proxy_rule(state, std::move(rule));
  if (!saved) co_return std::unexpected(std::move(saved.error().message));
  co_return Json(common::json::to_value(*saved));
}

asio::awaitable<std::expected<Json, std::string>> create_breakpoint(AppState& state,
                                                                    const Json& arguments) {
  auto name = required_text(arguments, "name");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto phase = required_text(arguments, "phase");
  if (!phase) co_return std::unexpected(std::move(phase.error()));
  if (*phase != "request" && *phase != "response") {
    co_return std::unexpected(std::string("phase must be request or response"));
  }
  auto url = required_text(arguments, "urlContains");
  if (!url) co_return std::unexpected(std::move(url.error()));
  std::optional<std::string> method;
  if (auto given = optional_string(arguments, "method")) {
    std::string trimmed(common::trim_unicode_whitespace(*given));
    for (char& c : trimmed) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!trimmed.empty()) method = std::move(trimmed);
  }
  const common::Timestamp now = state.clock().now();
  breakpoints::BreakpointRule rule{
      .id = common::Uuid::v7(),
      .name = std::move(*name),
      .enabled = true,
      .phase = *phase == "request" ? breakpoints::BreakpointPhase::Request
                                   : breakpoints::BreakpointPhase::Response,
      .url_contains = std::move(*url),
      .method = std::move(method),
      .created_at = now,
      .updated_at = now,
  };
  if (auto valid = rule.validate(); !valid) {
    co_return std::unexpected("invalid breakpoint: " + valid.error().to_string());
  }
  auto saved = co_await save_breakpoint_rule(state, std::move(rule));
  if (!saved) co_return std::unexpected(std::move(saved.error().message));
  co_return Json(common::json::to_value(*saved));
}

// The UUID that the text of the member `name` holds, or "{name} must be a valid UUID".
std::expected<common::Uuid, std::string> uuid_member(std::string_view text, std::string_view name) {
  auto id = common::Uuid::parse(text);
  if (!id) return std::unexpected(std::string(name) + " must be a valid UUID");
  return *id;
}

asio::awaitable<std::expected<Json, std::string>> replay_request(AppState& state,
                                                                 const Json& arguments) {
  auto text = required_text(arguments, "exchangeId");
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto id = uuid_member(*text, "exchangeId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto loaded = co_await load_exchange_with_bodies(state.blocking(), state.storage, *id,
                                                   traffic_model::BodyKind::Request);
  if (!loaded) co_return std::unexpected(std::move(loaded.error().message));
  traffic_model::ComposerRequest request =
      composer::curl::request_from_exchange(loaded->exchange, loaded->body);
  // No environment applies, and the composer's own client sends it: the replay is not captured.
  composer::VariableMap variables;
  auto response = co_await state.composer->execute(std::move(request), std::move(variables));
  if (!response) co_return std::unexpected(response.error().to_string());
  co_return Json(composer::composer_response_to_value(*response));
}

asio::awaitable<std::expected<Json, std::string>> export_har(AppState& state,
                                                             const Json& arguments) {
  std::optional<common::Uuid> exchange;
  std::optional<common::Uuid> session;
  // An exchangeId that is not a string falls through to the session.
  if (auto text = optional_string(arguments, "exchangeId")) {
    auto id = uuid_member(*text, "exchangeId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    exchange = *id;
  } else if (auto other = optional_string(arguments, "sessionId")) {
    auto id = uuid_member(*other, "sessionId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    session = *id;
  } else {
    co_return std::unexpected(std::string("export_har requires exchangeId or sessionId"));
  }
  auto task = [storage = state.storage, exchange,
               session]() -> std::expected<std::string, std::string> {
    std::vector<common::Uuid> ids;
    if (exchange) {
      ids.push_back(*exchange);
    } else {
      auto summaries =
          traffic_storage::list_exchange_summaries(storage, *session, kHarSessionLimit, 0);
      if (!summaries) return std::unexpected(map_storage(summaries.error()).message);
      ids.reserve(summaries->size());
      for (const auto& summary : *summaries) ids.push_back(summary.id);
    }
    std::string text;
    auto written = write_exchanges_har(storage, ids, composer::har::string_sink(text),
                                       kHarExportLimitBytes, kHarBodyBudget);
    if (!written) return std::unexpected(std::move(written.error().message));
    return text;
  };
  auto written = co_await state.blocking().run(std::move(task));
  if (!written) co_return std::unexpected(std::move(written.error()));
  Json result = Json::object();
  result["har"] = std::move(*written);
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<Json, std::string>> execute_approved_action(
    AppState& state, const McpApprovalRequest& request) {
  auto parsed = common::json::parse_dynamic(request.arguments_json);
  if (!parsed) {
    co_return std::unexpected("invalid action arguments: " + parsed.error().message());
  }
  const Json arguments(*parsed);
  using Action = asio::awaitable<std::expected<Json, std::string>> (*)(AppState&, const Json&);
  static constexpr std::pair<std::string_view, Action> kActions[] = {
      {"replay_request", &replay_request},
      {"create_mock_rule", &create_mock_rule},
      {"create_breakpoint", &create_breakpoint},
      {"export_har", &export_har},
  };
  for (const auto& [name, action] : kActions) {
    if (request.tool_name != name) continue;
    auto result = co_await action(state, arguments);
    co_return result;
  }
  if (request.tool_name == "configure_capture_devices") {
    // A flag is off only when it is the boolean false.
    auto flag = [&](std::string_view name) {
      const Json* value = member(arguments, name);
      return value == nullptr || !value->is_boolean() || value->get<bool>();
    };
    const bool ios = flag("ios");
    const bool android = flag("android");
    if (!ios && !android) {
      co_return std::unexpected(
          std::string("configure_capture_devices requires ios or android to be true"));
    }
    auto result = co_await configure_devices_action(state, ios, android);
    co_return result;
  }
  if (request.tool_name == "restore_capture_devices") {
    auto result = co_await restore_devices_action(state);
    co_return result;
  }
  co_return std::unexpected("unsupported MCP action '" + request.tool_name + "'");
}

void register_mcp_commands(ipc::CommandRegistry& registry) {
  registry.add_sync("get_mcp_config", ipc::arguments(), &get_mcp_config);
  registry.add_async("list_mcp_audit",
                     ipc::arguments(ipc::optional_count("limit"), ipc::optional_count("offset")),
                     &list_mcp_audit);
  registry.add_async("list_mcp_approvals", ipc::arguments(), &list_mcp_approvals);
  registry.add_async("resolve_mcp_approval",
                     ipc::arguments(ipc::text("approvalId"), ipc::boolean("approved")),
                     &resolve_mcp_approval);
}

}  // namespace tamberlow::commands
