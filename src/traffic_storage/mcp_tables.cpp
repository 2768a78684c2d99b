#include "tamberlow/traffic_storage/mcp_tables.hpp"

#include <array>

#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kInsertAudit =
    "INSERT INTO mcp_audit_log ( timestamp, tool_name, client_name, arguments_json, outcome, "
    "approved, error ) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdateApproval =
    "UPDATE mcp_approval_requests SET status = ?, approved = ?, result_json = ?, error = ?, "
    "resolved_at = ? WHERE id = ?";

std::optional<std::int64_t> flag_value(std::optional<bool> flag) {
  if (!flag) return std::nullopt;
  return *flag ? 1 : 0;
}

std::expected<std::optional<bool>, StorageError> row_flag(const sql::Row& row,
                                                          std::string_view column) {
  auto value = row_get_optional_i64(row, column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<bool>{};
  return std::optional<bool>{**value != 0};
}

// Runs the steps in order and stops at the first failure.
template <class... Steps>
std::expected<void, StorageError> all_of(Steps&&... steps) {
  std::expected<void, StorageError> result;
  ((result = steps(), result.has_value()) && ...);
  return result;
}

}  // namespace

bool is_final_mcp_status(std::string_view status) {
  constexpr std::array<std::string_view, 4> kFinal{"executed", "denied", "failed", "expired"};
  for (const auto final_status : kFinal) {
    if (status == final_status) return true;
  }
  return false;
}

std::expected<void, StorageError> insert_mcp_audit(
    const Storage& storage, std::string_view tool_name, std::optional<std::string_view> client_name,
    std::optional<std::string_view> arguments_json, std::string_view outcome,
    std::optional<bool> approved, std::optional<std::string_view> error) {
  const std::string timestamp = format_time(storage.now());
  return storage.write([&](sql::Connection& connection) -> std::expected<void, StorageError> {
    auto statement = connection.cached(kInsertAudit);
    if (!statement) return std::unexpected(statement.error());
    sql::Statement& s = **statement;
    return all_of([&] { return s.bind(1, timestamp); }, [&] { return s.bind(2, tool_name); },
                  [&] { return s.bind(3, client_name); }, [&] { return s.bind(4, arguments_json); },
                  [&] { return s.bind(5, outcome); },
                  [&] { return s.bind(6, flag_value(approved)); }, [&] { return s.bind(7, error); },
                  [&] { return s.run(); });
  });
}

std::expected<void, StorageError> update_mcp_approval(const Storage& storage,
                                                      const common::Uuid& id,
                                                      std::string_view status,
                                                      std::optional<bool> approved,
                                                      std::optional<std::string_view> result_json,
                                                      std::optional<std::string_view> error) {
  std::optional<std::string> resolved_at;
  if (is_final_mcp_status(status)) resolved_at = format_time(storage.now());
  const std::string id_text = id.to_string();
  bool changed = false;
  auto written =
      storage.write([&](sql::Connection& connection) -> std::expected<void, StorageError> {
        auto statement = connection.cached(kUpdateApproval);
        if (!statement) return std::unexpected(statement.error());
        sql::Statement& s = **statement;
        auto ran = all_of([&] { return s.bind(1, status); },
                          [&] { return s.bind(2, flag_value(approved)); },
                          [&] { return s.bind(3, result_json); }, [&] { return s.bind(4, error); },
                          [&] { return s.bind(5, resolved_at); },
                          [&] { return s.bind(6, id_text); }, [&] { return s.run(); });
        if (!ran) return ran;
        changed = connection.changes() > 0;
        return {};
      });
  if (!written) return written;
  if (!changed) {
    return std::unexpected(StorageError::not_found("MCP approval " + id_text + " was not found"));
  }
  return {};
}

std::expected<bool, StorageError> update_mcp_approval_if(
    const Storage& storage, const common::Uuid& id, std::string_view current,
    std::optional<common::Timestamp> unexpired_at, std::string_view status,
    std::optional<bool> approved, std::optional<std::string_view> result_json,
    std::optional<std::string_view> error) {
  std::optional<std::string> resolved_at;
  if (is_final_mcp_status(status)) resolved_at = format_time(storage.now());
  std::optional<std::string> not_before;
  if (unexpired_at) not_before = format_time(*unexpired_at);
  const std::string id_text = id.to_string();
  bool changed = false;
  auto written =
      storage.write([&](sql::Connection& connection) -> std::expected<void, StorageError> {
        auto statement = connection.cached(
            "UPDATE mcp_approval_requests SET status = ?, approved = ?, result_json = ?, "
            "error = ?, resolved_at = ? WHERE id = ? AND status = ? "
            "AND (? IS NULL OR expires_at >= ?)");
        if (!statement) return std::unexpected(statement.error());
        sql::Statement& s = **statement;
        auto ran = all_of(
            [&] { return s.bind(1, status); }, [&] { return s.bind(2, flag_value(approved)); },
            [&] { return s.bind(3, result_json); }, [&] { return s.bind(4, error); },
            [&] { return s.bind(5, resolved_at); }, [&] { return s.bind(6, id_text); },
            [&] { return s.bind(7, current); }, [&] { return s.bind(8, not_before); },
            [&] { return s.bind(9, not_before); }, [&] { return s.run(); });
        if (!ran) return ran;
        changed = connection.changes() > 0;
        return {};
      });
  if (!written) return std::unexpected(written.error());
  return changed;
}

std::expected<McpApprovalRequest, StorageError> get_mcp_approval(const Storage& storage,
                                                                 const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached("SELECT * FROM mcp_approval_requests WHERE id = ?");
  if (!statement) return std::unexpected(statement.error());
  const std::string id_text = id.to_string();
  if (auto bound = (*statement)->bind(1, id_text); !bound) return std::unexpected(bound.error());
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) {
    return std::unexpected(StorageError::not_found("MCP approval " + id_text + " was not found"));
  }
  return row_to_mcp_approval((*statement)->row());
}

std::expected<std::int64_t, StorageError> expire_mcp_approvals(const Storage& storage) {
  const std::string now = format_time(storage.now());
  // The waiting list is polled twice a second: a read that finds nothing due keeps the poll off
  // the writer, which costs a transaction on every call.
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto due = (*connection)
                   ->cached(
                       "SELECT 1 FROM mcp_approval_requests WHERE status = 'pending' AND "
                       "expires_at < ? LIMIT 1");
    if (!due) return std::unexpected(due.error());
    if (auto b = (*due)->bind(1, now); !b) return std::unexpected(b.error());
    auto found = (*due)->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return 0;
  }
  std::int64_t expired = 0;
  auto written =
      storage.write([&](sql::Connection& connection) -> std::expected<void, StorageError> {
        auto statement = connection.cached(
            "UPDATE mcp_approval_requests SET status = 'expired', resolved_at = ? "
            "WHERE status = 'pending' AND expires_at < ?");
        if (!statement) return std::unexpected(statement.error());
        sql::Statement& s = **statement;
        auto ran = all_of([&] { return s.bind(1, now); }, [&] { return s.bind(2, now); },
                          [&] { return s.run(); });
        if (!ran) return ran;
        expired = connection.changes();
        return {};
      });
  if (!written) return std::unexpected(written.error());
  return expired;
}

std::expected<McpAuditEntry, StorageError> row_to_mcp_audit(const sql::Row& row) {
  McpAuditEntry entry;
  auto id = row_get_i64(row, "id");
  if (!id) return std::unexpected(id.error());
  entry.id = *id;
  auto timestamp_text = row_get_string(row, "timestamp");
  if (!timestamp_text) return std::unexpected(timestamp_text.error());
  auto timestamp = parse_time(*timestamp_text);
  if (!timestamp) return std::unexpected(timestamp.error());
  entry.timestamp = *timestamp;
  auto tool_name = row_get_string(row, "tool_name");
  if (!tool_name) return std::unexpected(tool_name.error());
  entry.tool_name = std::move(*tool_name);
  auto client_name = row_get_optional_string(row, "client_name");
  if (!client_name) return std::unexpected(client_name.error());
  entry.client_name = std::move(*client_name);
  auto arguments = row_get_optional_string(row, "arguments_json");
  if (!arguments) return std::unexpected(arguments.error());
  entry.arguments_json = std::move(*arguments);
  auto outcome = row_get_string(row, "outcome");
  if (!outcome) return std::unexpected(outcome.error());
  entry.outcome = std::move(*outcome);
  auto approved = row_flag(row, "approved");
  if (!approved) return std::unexpected(approved.error());
  entry.approved = *approved;
  auto error = row_get_optional_string(row, "error");
  if (!error) return std::unexpected(error.error());
  entry.error = std::move(*error);
  return entry;
}

std::expected<McpApprovalRequest, StorageError> row_to_mcp_approval(const sql::Row& row) {
  McpApprovalRequest request;
  auto id_text = row_get_string(row, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = parse_uuid(*id_text, "approval id");
  if (!id) return std::unexpected(id.error());
  request.id = *id;
  for (auto [column, field] : {std::pair{"created_at", &request.created_at},
                               std::pair{"expires_at", &request.expires_at}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    auto time = parse_time(*text);
    if (!time) return std::unexpected(time.error());
    *field = *time;
  }
  auto client_name = row_get_optional_string(row, "client_name");
  if (!client_name) return std::unexpected(client_name.error());
  request.client_name = std::move(*client_name);
  for (auto [column, field] : {std::pair{"tool_name", &request.tool_name},
                               std::pair{"arguments_json", &request.arguments_json},
                               std::pair{"status", &request.status}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto approved = row_flag(row, "approved");
  if (!approved) return std::unexpected(approved.error());
  request.approved = *approved;
  for (auto [column, field] :
       {std::pair{"result_json", &request.result_json}, std::pair{"error", &request.error}}) {
    auto text = row_get_optional_string(row, column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto resolved_text = row_get_optional_string(row, "resolved_at");
  if (!resolved_text) return std::unexpected(resolved_text.error());
  if (*resolved_text) {
    auto resolved = parse_time(**resolved_text);
    if (!resolved) return std::unexpected(resolved.error());
    request.resolved_at = *resolved;
  }
  return request;
}

}  // namespace tamberlow::traffic_storage
