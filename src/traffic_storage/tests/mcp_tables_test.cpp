#include "tamberlow/traffic_storage/mcp_tables.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::BadRowCase;
using testing::StoreTest;
using testing::uuid;

constexpr std::string_view kId = "018f2b5c-0000-7000-8000-00000000000a";

class McpTablesTest : public StoreTest {
 protected:
  void plant_pending(std::string_view id = kId) {
    plant(
        "INSERT INTO mcp_approval_requests (id, created_at, expires_at, tool_name, "
        "arguments_json) VALUES ('" +
        std::string(id) +
        "', '2026-06-01T00:00:00.000Z', '2026-06-01T00:02:00.000Z', 'replay_request', '{}');");
  }

  std::vector<McpAuditEntry> audit_rows() {
    std::vector<McpAuditEntry> out;
    auto connection = storage_->connection();
    EXPECT_TRUE(connection);
    auto statement = (*connection)->prepare("SELECT * FROM mcp_audit_log ORDER BY id");
    EXPECT_TRUE(statement);
    while (*statement->step()) {
      auto entry = row_to_mcp_audit(statement->row());
      EXPECT_TRUE(entry) << entry.error().to_string();
      if (entry) out.push_back(*entry);
    }
    return out;
  }

  std::expected<McpApprovalRequest, StorageError> approval(std::string_view id = kId) {
    auto connection = storage_->connection();
    if (!connection) return std::unexpected(connection.error());
    auto statement = (*connection)->prepare("SELECT * FROM mcp_approval_requests WHERE id = ?");
    if (!statement) return std::unexpected(statement.error());
    EXPECT_TRUE(statement->bind(1, id));
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    EXPECT_TRUE(*stepped);
    return row_to_mcp_approval(statement->row());
  }
};

TEST_F(McpTablesTest, AuditRowsStoreAbsentValuesAsNullAndReadBackToTheMillisecond) {
  clock_->set(at("2026-06-01T10:20:30.456789Z"));
  ASSERT_TRUE(insert_mcp_audit(*storage_, "list_sessions", std::nullopt, std::nullopt, "success",
                               std::nullopt, std::nullopt));
  ASSERT_TRUE(insert_mcp_audit(*storage_, "replay_request", "agent", R"({"exchangeId":"x"})",
                               "denied", false, "refused"));
  EXPECT_EQ(query("SELECT timestamp, client_name IS NULL, arguments_json IS NULL, approved IS "
                  "NULL, error IS NULL, approved FROM mcp_audit_log ORDER BY id"),
            "2026-06-01T10:20:30.456Z|1|1|1|1|\n2026-06-01T10:20:30.456Z|0|0|0|0|0");

  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (McpAuditEntry{.id = 1,
                                    .timestamp = at("2026-06-01T10:20:30.456Z"),
                                    .tool_name = "list_sessions",
                                    .outcome = "success"}));
  EXPECT_EQ(rows[1].client_name, "agent");
  EXPECT_EQ(rows[1].arguments_json, R"({"exchangeId":"x"})");
  EXPECT_EQ(rows[1].approved, false);
  EXPECT_EQ(rows[1].error, "refused");
}

TEST_F(McpTablesTest, OnlyFinalStatusesSetTheResolvedTime) {
  struct Case {
    const char* status;
    bool resolved;
  };
  const Case cases[] = {{"approved", false}, {"pending", false}, {"executed", true},
                        {"denied", true},    {"failed", true},   {"expired", true},
                        {"Executed", false}};
  plant_pending();
  clock_->set(at("2026-06-01T00:01:00.250Z"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(update_mcp_approval(*storage_, uuid(kId), c.status, true, "{\"n\":1}", "why"));
    auto row = approval();
    ASSERT_TRUE(row) << row.error().to_string();
    EXPECT_EQ(row->status, c.status);
    EXPECT_EQ(row->approved, true);
    EXPECT_EQ(row->result_json, "{\"n\":1}");
    EXPECT_EQ(row->error, "why");
    EXPECT_EQ(row->resolved_at.has_value(), c.resolved);
    if (c.resolved) {
      EXPECT_EQ(*row->resolved_at, at("2026-06-01T00:01:00.250Z"));
    }
  }
  // Absent values clear the columns again.
  ASSERT_TRUE(update_mcp_approval(*storage_, uuid(kId), "approved", std::nullopt, std::nullopt,
                                  std::nullopt));
  EXPECT_EQ(query("SELECT approved IS NULL, result_json IS NULL, error IS NULL, resolved_at IS "
                  "NULL FROM mcp_approval_requests"),
            "1|1|1|1");
}

TEST_F(McpTablesTest, UpdatingAnUnknownApprovalIsNotFound) {
  const auto id = uuid("018F2B5C-0000-7000-8000-0000000000FF");
  auto updated = update_mcp_approval(*storage_, id, "denied", false, std::nullopt, std::nullopt);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(updated.error().detail(),
            "MCP approval 018f2b5c-0000-7000-8000-0000000000ff was not found");
}

TEST_F(McpTablesTest, AnyNonZeroApprovedFlagReadsAsApproved) {
  plant_pending();
  plant("UPDATE mcp_approval_requests SET approved = 2;");
  auto row = approval();
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(row->approved, true);
  EXPECT_EQ(row->client_name, std::nullopt);
  EXPECT_EQ(row->status, "pending");
  EXPECT_EQ(row->expires_at, at("2026-06-01T00:02:00Z"));
  plant("UPDATE mcp_approval_requests SET approved = 0;");
  EXPECT_EQ(approval()->approved, false);
}

class McpBadApprovalRowTest : public McpTablesTest,
                              public ::testing::WithParamInterface<BadRowCase> {};

TEST_P(McpBadApprovalRowTest, FailsWithTheReadersError) {
  plant_pending();
  damage("mcp_approval_requests", std::string(kId), GetParam());
  const std::string id = GetParam().update.starts_with("id") ? "not-a-uuid" : std::string(kId);
  expect_failure(approval(id), GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, McpBadApprovalRowTest,
    ::testing::Values(
        BadRowCase{"malformed id", "id = 'not-a-uuid'", StorageErrorKind::InvalidData,
                   "invalid approval id 'not-a-uuid': invalid length: expected 32 or 36 "
                   "characters, found 10"},
        BadRowCase{"malformed expiry", "expires_at = 'soon'", StorageErrorKind::InvalidData,
                   "invalid timestamp 'soon': input contains invalid characters"},
        BadRowCase{"malformed resolved time", "resolved_at = '2026-13-01T00:00:00Z'",
                   StorageErrorKind::InvalidData,
                   "invalid timestamp '2026-13-01T00:00:00Z': input is out of range"}));

}  // namespace
}  // namespace tamberlow::traffic_storage
