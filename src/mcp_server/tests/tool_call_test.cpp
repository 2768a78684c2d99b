#include <gtest/gtest.h>

#include "server_fixture.hpp"
#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/mcp_server/stdio.hpp"
#include "tamberlow/traffic_storage/mcp_tables.hpp"

namespace tamberlow::mcp_server::stdio {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTimedOut = "MCP action approval timed out; no action was executed.";
constexpr std::string_view kApprovedButLate =
    "MCP action was approved but its result did not arrive in time; it may have been executed.";

using testing::Reply;

class ToolCallTest : public testing::ServerTest {
 protected:
  std::string approval_id() { return query("SELECT id FROM mcp_approval_requests"); }

  void resolve(std::string_view status, std::optional<std::string_view> result,
               std::optional<std::string_view> error = std::nullopt) {
    auto id = common::Uuid::parse(approval_id());
    ASSERT_TRUE(id);
    ASSERT_TRUE(traffic_storage::update_mcp_approval(*storage_, *id, status, status != "denied",
                                                     result, error));
  }

  std::string audit() {
    return query(
        "SELECT tool_name, client_name, arguments_json, outcome, approved IS NULL, "
        "ifnull(error, '-') FROM mcp_audit_log ORDER BY id");
  }
};

Json call_params(std::string_view name, Json arguments = Json::object()) {
  return Json{{"name", name}, {"arguments", std::move(arguments)}};
}

TEST_F(ToolCallTest, GatesDecideBeforeAnythingRuns) {
  struct Case {
    const char* label;
    bool bodies;
    bool actions;
    Json params;
    std::string text;
    // The audit row written, empty for none.
    std::string audit;
  };
  const std::string replay_denied =
      "MCP tool 'replay_request' is not permitted by the active policy";
  const std::string analysis_denied =
      "MCP tool 'analyze_request' is not permitted by the active policy";
  const std::string bodies = "sensitive body access requires an explicit MCP permission";
  const Case cases[] = {
      {"no params", false, false, nullptr, "missing tool name", ""},
      {"name not a string", false, false, Json{{"name", 3}}, "missing tool name", ""},
      {"name in another case", false, false, call_params("List_Sessions"),
       "unknown tool 'List_Sessions'", ""},
      {"body tool without bodies", false, true, call_params("get_request_body"), bodies,
       "get_request_body|agent-one|{}|denied|1|" + bodies},
      {"frame payload without bodies", false, false, Json{{"name", "get_websocket_frame_payload"}},
       bodies, "get_websocket_frame_payload|agent-one|{}|denied|1|" + bodies},
      {"bodies gate before the class gate", false, true, call_params("export_har"), bodies,
       "export_har|agent-one|{}|denied|1|" + bodies},
      {"action without actions", true, false,
       call_params("replay_request", Json{{"exchangeId", "x"}}), replay_denied,
       "replay_request|agent-one|{\"exchangeId\":\"x\"}|denied|1|" + replay_denied},
      {"analysis without actions", false, false, call_params("analyze_request"), analysis_denied,
       "analyze_request|agent-one|{}|denied|1|" + analysis_denied},
      {"analysis with actions", false, true,
       call_params("analyze_request", Json{{"z", 1}, {"a", 2}}),
       "only read tools are enabled in this MCP build",
       "analyze_request|agent-one|{\"a\":2,\"z\":1}|error|1|only read tools are enabled in this "
       "MCP build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    plant("DELETE FROM mcp_audit_log;");
    start_server(c.bodies, c.actions);
    const Reply reply = call(c.params);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(audit(), c.audit);
  }
  EXPECT_EQ(query("SELECT count(*) FROM mcp_approval_requests"), "0");
}

TEST_F(ToolCallTest, PendingRowExpiresAtTheDeadline) {
  start_server(false, true);
  auto pending = start_call(call_params("replay_request", Json{{"exchangeId", "e"}}));
  wait_until_asleep();
  EXPECT_EQ(query("SELECT status, client_name, tool_name, arguments_json, created_at, expires_at, "
                  "approved IS NULL, resolved_at IS NULL FROM mcp_approval_requests"),
            "pending|agent-one|replay_request|{\"exchangeId\":\"e\"}|2026-06-01T00:00:00.000Z|"
            "2026-06-01T00:00:01.000Z|1|1");
  const std::string id = approval_id();
  EXPECT_EQ(common::Uuid::parse(id)->version(), 7);
  const Reply reply = drive(pending);
  EXPECT_EQ(reply.text, kTimedOut);
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(query("SELECT status, resolved_at FROM mcp_approval_requests"),
            "expired|2026-06-01T00:00:01.000Z");
  EXPECT_EQ(audit(),
            "replay_request|agent-one|{\"exchangeId\":\"e\"}|pending|1|-\n"
            "replay_request|agent-one|{\"exchangeId\":\"e\"}|error|1|" +
                std::string(kTimedOut));
}

TEST_F(ToolCallTest, ApprovedRowIsNotExpiredAndItsLateResultStillArrives) {
  start_server(false, true);
  auto pending = start_call(call_params("create_breakpoint"));
  wait_until_asleep();
  resolve("approved", std::nullopt);
  // Ten polls reach the deadline; the result lands five polls after it.
  const Reply reply = drive(pending, [&](int poll) {
    if (poll == 15) {
      EXPECT_EQ(query("SELECT status FROM mcp_approval_requests"), "approved");
      resolve("executed", R"({"rule":{"name":"b"},"created":true})");
    }
  });
  EXPECT_FALSE(reply.is_error);
  EXPECT_EQ(reply.text, "{\n  \"created\": true,\n  \"rule\": {\n    \"name\": \"b\"\n  }\n}");
  EXPECT_EQ(query("SELECT outcome FROM mcp_audit_log ORDER BY id"), "pending");
}

TEST_F(ToolCallTest, ApprovedRowWithoutAResultEndsAfterASecondTimeOut) {
  start_server(false, true);
  auto pending = start_call(call_params("restore_capture_devices"));
  wait_until_asleep();
  resolve("approved", std::nullopt);
  const Reply reply = drive(pending);
  EXPECT_EQ(reply.text, kApprovedButLate);
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(clock_->steady_now() - common::ManualClock().steady_now(), 2s);
  EXPECT_EQ(query("SELECT status FROM mcp_approval_requests"), "approved");
  EXPECT_EQ(query("SELECT outcome, error FROM mcp_audit_log ORDER BY id"),
            "pending|\nerror|" + std::string(kApprovedButLate));
}

TEST_F(ToolCallTest, FinalRowsAnswerTheAgent) {
  struct Case {
    const char* label;
    const char* status;
    std::optional<std::string_view> result;
    std::optional<std::string_view> error;
    std::string text;
    bool is_error;
  };
  const Case cases[] = {
      {"null result", "executed", "null", std::nullopt, "null", false},
      {"empty array", "executed", "[]", std::nullopt, "[]", false},
      {"no result", "executed", std::nullopt, std::nullopt, "approved action returned no result",
       true},
      {"invalid result", "executed", "{\"a\":", std::nullopt,
       "approved action result was invalid JSON: " +
           common::json::parse_dynamic("{\"a\":").error().message(),
       true},
      {"denied without error", "denied", std::nullopt, std::nullopt, "MCP action was denied", true},
      {"failed with error", "failed", std::nullopt, "upstream refused", "upstream refused", true},
      {"expired by the desktop", "expired", std::nullopt, std::nullopt, "MCP action was expired",
       true},
      {"unknown status", "parked", std::nullopt, std::nullopt, "unknown approval status 'parked'",
       true},
  };
  start_server(true, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    plant("DELETE FROM mcp_approval_requests;");
    auto pending = start_call(call_params("export_har", Json{{"sessionId", "s"}}));
    wait_until_asleep();
    resolve(c.status, c.result, c.error);
    const Reply reply = drive(pending);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_EQ(reply.is_error, c.is_error);
  }
}

TEST_F(ToolCallTest, RowDeletedDuringTheWaitEndsTheCall) {
  start_server(false, true);
  auto pending = start_call(call_params("replay_request"));
  wait_until_asleep();
  const std::string id = approval_id();
  plant("DELETE FROM mcp_approval_requests;");
  const Reply reply = drive(pending);
  EXPECT_EQ(reply.text,
            "could not read approval status: not found: MCP approval " + id + " was not found");
  EXPECT_EQ(query("SELECT outcome FROM mcp_audit_log"), "pending");
}

TEST_F(ToolCallTest, FailedQueueingWritesNoAuditRow) {
  plant(
      "CREATE TRIGGER refuse BEFORE INSERT ON mcp_approval_requests "
      "BEGIN SELECT RAISE(ABORT, 'queue is closed'); END;");
  start_server(false, true);
  const Reply reply = call(call_params("create_mock_rule"));
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.text.rfind("could not queue approval: database error: ", 0), 0u) << reply.text;
  EXPECT_NE(reply.text.find("queue is closed"), std::string::npos) << reply.text;
  EXPECT_EQ(query("SELECT count(*) FROM mcp_audit_log"), "0");
}

}  // namespace
}  // namespace tamberlow::mcp_server::stdio
