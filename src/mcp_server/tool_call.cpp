#include <algorithm>
#include <exception>

#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/mcp_server/stdio.hpp"
#include "tamberlow/traffic_storage/mcp_tables.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::mcp_server::stdio {

namespace {

namespace asio = boost::asio;
using traffic_storage::McpApprovalRequest;
using traffic_storage::Storage;
using traffic_storage::StorageError;

constexpr std::string_view kBodiesNotPermitted =
    "sensitive body access requires an explicit MCP permission";
constexpr std::string_view kTimedOut = "MCP action approval timed out; no action was executed.";
// The row was no longer pending at the deadline: the desktop application took the action on,
// and it may have run although its result never came back.
constexpr std::string_view kApprovedButLate =
    "MCP action was approved but its result did not arrive in time; it may have been executed.";

constexpr std::string_view kInsertApproval =
    "INSERT INTO mcp_approval_requests (id, created_at, expires_at, client_name, tool_name, "
    "arguments_json, status, approved, result_json, error, resolved_at) "
    "VALUES (?, ?, ?, ?, ?, ?, 'pending', NULL, NULL, NULL, NULL)";
constexpr std::string_view kSelectApproval = "SELECT * FROM mcp_approval_requests WHERE id = ?";
constexpr std::string_view kExpirePending =
    "UPDATE mcp_approval_requests SET status = 'expired', resolved_at = ? "
    "WHERE id = ? AND status = 'pending'";

std::string not_permitted(std::string_view name) {
  return "MCP tool '" + std::string(name) + "' is not permitted by the active policy";
}

Json tool_result(Json id, std::string text, bool is_error) {
  Json content = Json::array({Json{{"text", std::move(text)}, {"type", "text"}}});
  return Json{{"id", std::move(id)},
              {"jsonrpc", "2.0"},
              {"result", Json{{"content", std::move(content)}, {"isError", is_error}}}};
}

// What one call's audit rows share; failures to write them are ignored, the reply stands.
struct Audit {
  const Storage& storage;
  std::string_view tool_name;
  const std::optional<std::string>& client_name;
  const std::string& arguments_json;

  void write(std::string_view outcome, std::optional<std::string_view> error) const {
    std::optional<std::string_view> client;
    if (client_name) client = *client_name;
    (void)traffic_storage::insert_mcp_audit(storage, tool_name, client, arguments_json, outcome,
                                            std::nullopt, error);
  }
};

std::expected<void, StorageError> insert_approval(const Storage& storage,
                                                  const McpApprovalRequest& request) {
  const std::string id = request.id.to_string();
  const std::string created = traffic_storage::format_time(request.created_at);
  const std::string expires = traffic_storage::format_time(request.expires_at);
  return storage.write(
      [&](traffic_storage::sql::Connection& connection) -> std::expected<void, StorageError> {
        auto statement = connection.cached(kInsertApproval);
        if (!statement) return std::unexpected(statement.error());
        auto& s = **statement;
        if (auto b = s.bind(1, id); !b) return b;
        if (auto b = s.bind(2, created); !b) return b;
        if (auto b = s.bind(3, expires); !b) return b;
        if (auto b = s.bind(4, request.client_name); !b) return b;
        if (auto b = s.bind(5, request.tool_name); !b) return b;
        if (auto b = s.bind(6, request.arguments_json); !b) return b;
        return s.run();
      });
}

std::expected<McpApprovalRequest, StorageError> read_approval(const Storage& storage,
                                                              const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectApproval);
  if (!statement) return std::unexpected(statement.error());
  const std::string id_text = id.to_string();
  if (auto bound = (*statement)->bind(1, id_text); !bound) return std::unexpected(bound.error());
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) {
    return std::unexpected(StorageError::not_found("MCP approval " + id_text + " was not found"));
  }
  return traffic_storage::row_to_mcp_approval((*statement)->row());
}

// Whether the row was still pending and is now expired.
std::expected<bool, StorageError> expire_if_pending(const Storage& storage,
                                                    const common::Uuid& id) {
  const std::string now = traffic_storage::format_time(storage.now());
  const std::string id_text = id.to_string();
  bool expired = false;
  auto written = storage.write(
      [&](traffic_storage::sql::Connection& connection) -> std::expected<void, StorageError> {
        auto statement = connection.cached(kExpirePending);
        if (!statement) return std::unexpected(statement.error());
        if (auto b = (*statement)->bind(1, now); !b) return b;
        if (auto b = (*statement)->bind(2, id_text); !b) return b;
        if (auto ran = (*statement)->run(); !ran) return ran;
        expired = connection.changes() > 0;
        return {};
      });
  if (!written) return std::unexpected(written.error());
  return expired;
}

// The reply for a row read during the wait, or none while the action is still open.
std::optional<Json> reply_for(const Json& id, const McpApprovalRequest& request) {
  const std::string& status = request.status;
  if (status == "pending" || status == "approved") return std::nullopt;
  if (status == "executed") {
    if (!request.result_json) return tool_result_error(id, "approved action returned no result");
    auto value = common::json::parse_dynamic(*request.result_json);
    if (!value) {
      return tool_result_error(
          id, "approved action result was invalid JSON: " + value.error().message());
    }
    return tool_result(id, common::json::write_pretty_sorted(*value), false);
  }
  if (status == "denied" || status == "failed" || status == "expired") {
    return tool_result_error(id, request.error ? *request.error : "MCP action was " + status);
  }
  return tool_result_error(id, "unknown approval status '" + status + "'");
}

asio::awaitable<Json> await_approval(Json id, const ServerState& state, const Audit& audit) {
  McpApprovalRequest request;
  request.id = common::Uuid::v7();
  request.created_at = state.storage.now();
  const auto whole_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(state.approval_timeout).count();
  request.expires_at =
      request.created_at + std::chrono::seconds(std::clamp<std::int64_t>(whole_seconds, 1, 600));
  request.client_name = state.client_name;
  request.tool_name = std::string(audit.tool_name);
  request.arguments_json = audit.arguments_json;
  request.status = "pending";
  if (auto queued = insert_approval(state.storage, request); !queued) {
    co_return tool_result_error(std::move(id),
                                "could not queue approval: " + queued.error().to_string());
  }
  audit.write("pending", std::nullopt);

  common::Clock& clock = *state.clock;
  auto deadline = clock.steady_now() + state.approval_timeout;
  bool extended = false;
  for (;;) {
    if (clock.steady_now() >= deadline) {
      // Only a row nobody has decided on yet may expire here. One that is approved is being
      // run by the desktop application: wait one more time-out for its outcome. A failed
      // statement leaves the row's state unknown, so it counts as not expired.
      auto expired = expire_if_pending(state.storage, request.id);
      if (expired && *expired) {
        audit.write("error", kTimedOut);
        co_return tool_result_error(std::move(id), kTimedOut);
      }
      if (extended) {
        audit.write("error", kApprovedButLate);
        co_return tool_result_error(std::move(id), kApprovedButLate);
      }
      extended = true;
      deadline += state.approval_timeout;
    }
    co_await clock.sleep_for(kApprovalPoll);
    auto current = read_approval(state.storage, request.id);
    if (!current) {
      co_return tool_result_error(std::move(id),
                                  "could not read approval status: " + current.error().to_string());
    }
    if (auto reply = reply_for(id, *current)) co_return std::move(*reply);
  }
}

asio::awaitable<Json> call_tool(Json id, Json params, SharedState shared) {
  const Json* name_member = nullptr;
  if (params.is_object()) {
    if (const auto it = params.find("name"); it != params.end() && it->is_string()) {
      name_member = &*it;
    }
  }
  if (name_member == nullptr) co_return tool_result_error(std::move(id), "missing tool name");
  const std::string name = name_member->get<std::string>();
  Json arguments = Json::object();
  if (const auto it = params.find("arguments"); it != params.end()) arguments = *it;

  const std::optional<ToolCatalogEntry> entry = find_tool(name);
  if (!entry) co_return tool_result_error(std::move(id), "unknown tool '" + name + "'");

  std::optional<ServerState> copy;
  {
    auto guard = co_await shared->lock();
    copy.emplace(*guard);
  }
  const ServerState& state = *copy;
  const std::string arguments_json = common::json::write_compact_sorted(arguments);
  const Audit audit{state.storage, name, state.client_name, arguments_json};

  std::optional<std::string> denial;
  if (entry->requires_bodies && !state.policy.allow_bodies) {
    denial = std::string(kBodiesNotPermitted);
  } else if (entry->tool_class == ToolClass::Analysis &&
             state.policy.access_level == AccessLevel::ReadOnly) {
    denial = not_permitted(name);
  } else if (entry->tool_class == ToolClass::Action &&
             !(state.policy.access_level == AccessLevel::Actions && state.policy.allow_actions)) {
    denial = not_permitted(name);
  }
  if (denial) {
    audit.write("denied", *denial);
    co_return tool_result_error(std::move(id), *denial);
  }

  if (entry->tool_class == ToolClass::Action) {
    Json reply = co_await await_approval(std::move(id), state, audit);
    co_return reply;
  }
  std::string tool_name = name;
  Storage storage = state.storage;
  std::string database_path = state.database_path;
  std::string data_root = state.data_root;
  mobile::DiscoveryOptions discovery = state.discovery;
  auto result =
      co_await execute_tool(*entry, std::move(tool_name), std::move(arguments), std::move(storage),
                            std::move(database_path), std::move(data_root), std::move(discovery));
  if (!result) {
    audit.write("error", result.error());
    co_return tool_result_error(std::move(id), result.error());
  }
  audit.write("success", std::nullopt);
  if (auto* written = std::get_if<WrittenReply>(&*result)) {
    co_return tool_result(std::move(id), std::move(written->text), false);
  }
  co_return tool_result_value(std::move(id), std::get<Json>(*result));
}

}  // namespace

Json tool_result_error(Json id, std::string_view message) {
  return tool_result(std::move(id), std::string(message), true);
}

Json tool_result_value(Json id, const Json& value) {
  return tool_result(std::move(id), common::json::write_pretty_sorted(value), false);
}

asio::awaitable<Json> handle_tool_call(Json id, Json params, SharedState state) {
  // A fault of the server's own code still answers the call instead of ending the session.
  Json kept_id = id;
  std::string fault;
  try {
    Json reply = co_await call_tool(std::move(id), std::move(params), std::move(state));
    co_return reply;
  } catch (const std::exception& error) {
    fault = std::string("internal error: ") + error.what();
  }
  co_return tool_result_error(std::move(kept_id), fault);
}

}  // namespace tamberlow::mcp_server::stdio
