#pragma once

// The two tables that the MCP mode and the desktop application share: the audit log of tool
// calls and the approval requests of action tools. Writes go through the store's writer, so in
// the desktop process they queue behind exchange saves.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// One row of mcp_audit_log.
struct McpAuditEntry {
  std::int64_t id = 0;
  common::Timestamp timestamp{};
  std::string tool_name;
  std::optional<std::string> client_name;
  std::optional<std::string> arguments_json;
  // "success", "error", "denied" or "pending".
  std::string outcome;
  std::optional<bool> approved;
  std::optional<std::string> error;

  friend bool operator==(const McpAuditEntry&, const McpAuditEntry&) = default;
};

// One row of mcp_approval_requests. Status "pending" or "approved" while the action is open;
// "executed", "denied", "failed" and "expired" are final.
struct McpApprovalRequest {
  common::Uuid id;
  common::Timestamp created_at{};
  common::Timestamp expires_at{};
  std::optional<std::string> client_name;
  std::string tool_name;
  std::string arguments_json;
  std::string status;
  std::optional<bool> approved;
  std::optional<std::string> result_json;
  std::optional<std::string> error;
  std::optional<common::Timestamp> resolved_at;

  friend bool operator==(const McpApprovalRequest&, const McpApprovalRequest&) = default;
};

// Whether a status is one of the four final ones (exact, lower case).
bool is_final_mcp_status(std::string_view status);

// Appends one audit row stamped with the store's current time; absent values are NULL.
std::expected<void, StorageError> insert_mcp_audit(
    const Storage& storage, std::string_view tool_name, std::optional<std::string_view> client_name,
    std::optional<std::string_view> arguments_json, std::string_view outcome,
    std::optional<bool> approved, std::optional<std::string_view> error);

// Overwrites the decision columns of one request, whatever its status was; resolved_at is set
// for the final statuses only. NotFound "MCP approval {id} was not found" when no row changed.
std::expected<void, StorageError> update_mcp_approval(const Storage& storage,
                                                      const common::Uuid& id,
                                                      std::string_view status,
                                                      std::optional<bool> approved,
                                                      std::optional<std::string_view> result_json,
                                                      std::optional<std::string_view> error);

// The same update only while the row's status is `current` (and, when `unexpired_at` is given,
// its expires_at is not earlier than that time): whether a row changed. Two callers that race
// for one row cannot both move it.
std::expected<bool, StorageError> update_mcp_approval_if(
    const Storage& storage, const common::Uuid& id, std::string_view current,
    std::optional<common::Timestamp> unexpired_at, std::string_view status,
    std::optional<bool> approved, std::optional<std::string_view> result_json,
    std::optional<std::string_view> error);

// The request of that id; NotFound "MCP approval {id} was not found".
std::expected<McpApprovalRequest, StorageError> get_mcp_approval(const Storage& storage,
                                                                 const common::Uuid& id);

// Marks every "pending" request whose expires_at has passed "expired" (resolved now); how many.
std::expected<std::int64_t, StorageError> expire_mcp_approvals(const Storage& storage);

// Row readers for statements that select the table's columns by their names. `approved` reads
// true for every value but 0.
std::expected<McpAuditEntry, StorageError> row_to_mcp_audit(const sql::Row& row);
std::expected<McpApprovalRequest, StorageError> row_to_mcp_approval(const sql::Row& row);

}  // namespace tamberlow::traffic_storage
