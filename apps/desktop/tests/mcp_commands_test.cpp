// The MCP commands of the desktop application through the router.

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mcp_approval_fixture.hpp"
#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/mcp_server/catalog.hpp"

namespace tamberlow::desktop::testing {
namespace {

using namespace std::chrono_literals;
using ipc::expect_command_error;

using McpCommandsTest = McpApprovalTest;

TEST_F(McpCommandsTest, ConfigurationNamesThisExecutableAndTheCatalog) {
  const Json config = ok("get_mcp_config");
  const std::string root = state().paths.root.string();
  Json expected = Json::object();
  expected["command"] = std::filesystem::read_symlink("/proc/self/exe").string();
  expected["args"] = Json::array({"--mcp-stdio", root});
  expected["dataRoot"] = root;
  expected["allowBodies"] = false;
  expected["tools"] = Json::array();
  for (const auto& entry : mcp_server::tool_catalog().first(17))
    expected["tools"].push_back(entry.name);
  expected["actionTools"] =
      Json::array({"replay_request", "create_mock_rule", "create_breakpoint", "export_har",
                   "configure_capture_devices", "restore_capture_devices"});
  expected["approvalTimeoutSecs"] = 120;
  expected["note"] =
      "Local stdio server. Body tools require --allow-bodies. Action tools (replay, mock rules, "
      "breakpoints, HAR export, and mobile device setup/restore) require --allow-actions and "
      "explicit approval in the MCP page for every call.";
  EXPECT_EQ(config.dump(), expected.dump());
}

TEST_F(McpCommandsTest, AuditPagesNewestFirstWithinItsBounds) {
  std::string rows;
  for (int i = 0; i < 510; ++i) {
    rows += fmt::format(
        "INSERT INTO mcp_audit_log (timestamp, tool_name, outcome) VALUES ('{}', 't{}', "
        "'success');",
        i < 2 ? "2026-01-01T00:00:09.000Z" : "2026-01-01T00:00:00.000Z", i);
  }
  sqlite("BEGIN;" + rows + "COMMIT;");
  const Json first = ok("list_mcp_audit");
  ASSERT_EQ(first.size(), 100u);
  // Equal timestamps come by descending id.
  EXPECT_EQ(first[0]["toolName"], "t1");
  EXPECT_EQ(first[1]["toolName"], "t0");
  EXPECT_EQ(first[0].dump(),
            R"({"id":2,"timestamp":"2026-01-01T00:00:09Z","toolName":"t1","clientName":null,)"
            R"("argumentsJson":null,"outcome":"success","approved":null,"error":null})");
  EXPECT_EQ(ok("list_mcp_audit", Json{{"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("list_mcp_audit", Json{{"limit", 100000}}).size(), 500u);
  EXPECT_EQ(ok("list_mcp_audit", Json{{"offset", 505}}).size(), 5u);
}

TEST_F(McpCommandsTest, ListingExpiresOnlyPendingRowsPastTheirTime) {
  const std::string stale = queue("replay_request", "{}", 1, 121s);
  const std::string running = queue("replay_request", "{}", 2, 121s, "approved");
  const std::string newer = queue("create_mock_rule", "{}", 4, 5s);
  const std::string older = queue("create_breakpoint", "{}", 3, 10s);
  const Json listed = ok("list_mcp_approvals");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], older);
  EXPECT_EQ(listed[1]["id"], newer);
  EXPECT_EQ(listed[0]["status"], "pending");
  EXPECT_EQ(listed[0]["clientName"], "agent");
  EXPECT_EQ(row(stale), "expired|-|-|-|1");
  EXPECT_EQ(row(running), "approved|-|-|-|0");
}

TEST_F(McpCommandsTest, ResolutionsMoveAPendingRowOnce) {
  expect_command_error(resolve("abc", true), "invalid_argument", "invalid approval id");
  expect_command_error(resolve(std::string(kUnknownId), true), "not_found",
                       "not found: MCP approval " + std::string(kUnknownId) + " was not found");

  const std::string denied = queue("replay_request", R"({"exchangeId":"x"})", 1);
  EXPECT_EQ(ok("resolve_mcp_approval", Json{{"approvalId", denied}, {"approved", false}}).dump(),
            R"({"approved":false})");
  EXPECT_EQ(row(denied), "denied|0|-|-|1");
  EXPECT_EQ(audit(), "replay_request|agent|denied|0|-");
  expect_command_error(resolve(denied, true), "mcp_approval", "approval is already denied");

  const std::string late = queue("create_mock_rule", "{}", 2, 121s);
  expect_command_error(resolve(late, true), "mcp_approval", "approval is already expired");
  EXPECT_EQ(row(late), "expired|-|-|-|1");
}

TEST_F(McpCommandsTest, ApprovedMockRuleIsStoredAppliedAndAnswered) {
  const std::string id =
      queue("create_mock_rule", R"({"name":"mocked","matchUrlContains":"/api"})", 1);
  const Json rule = ok("resolve_mcp_approval", Json{{"approvalId", id}, {"approved", true}});
  EXPECT_EQ(rule["name"], "mocked");
  EXPECT_EQ(rule["priority"], 10);
  EXPECT_EQ(rule["description"], "Created via MCP action approval");
  EXPECT_EQ(rule["actions"][0],
            (Json{{"body", "{}"},
                  {"contentType", "application/json"},
                  {"headers",
                   Json::array({Json{{"name", "content-type"}, {"value", "application/json"}}})},
                  {"status", 200},
                  {"type", "mockResponse"}}));
  ASSERT_EQ(state().rules->list().size(), 1u);
  EXPECT_EQ(state().rules->list()[0].id.to_string(), rule["id"]);
  const std::string stored = sqlite("SELECT result_json FROM mcp_approval_requests;");
  EXPECT_EQ(stored, common::json::write_compact_sorted(nlohmann::json(rule)));
  EXPECT_EQ(sqlite("SELECT status, approved FROM mcp_approval_requests;"), "executed|1");
  EXPECT_EQ(audit(), "create_mock_rule|agent|success|1|-");
  expect_command_error(resolve(id, true), "mcp_approval", "approval is already executed");
}

TEST_F(McpCommandsTest, ActionArgumentsAreReadAsTheExecutorSays) {
  struct Case {
    const char* tool;
    const char* arguments;
    // The stored rule's member and its value, or the failure text.
    std::string member;
    Json value;
  };
  const Case cases[] = {
      {"create_mock_rule", R"({"name":"m","matchUrlContains":"/a","status":99})", "",
       "status must be between 100 and 599"},
      {"create_mock_rule", R"({"name":"m","matchUrlContains":"/a","status":600})", "",
       "status must be between 100 and 599"},
      {"create_mock_rule", R"({"name":"m","matchUrlContains":"/a","status":70000})", "",
       "status must be between 100 and 599"},
      {"create_mock_rule", R"({"name":"m","matchUrlContains":"/a","status":-1})", "status", 200},
      {"create_mock_rule", R"({"name":"m","matchUrlContains":"/a","status":404.5})", "status", 200},
      {"create_mock_rule", R"({"name":"m","matchUrlContains":"/a","status":"404"})", "status", 200},
      {"create_mock_rule", R"({"name":"m","matchUrlContains":"/a","status":404})", "status", 404},
      {"create_mock_rule", "[]", "", "name is required"},
      {"create_mock_rule", R"({"name":"m"})", "", "matchUrlContains is required"},
      {"create_breakpoint", R"({"name":"b","phase":"request","urlContains":"/x","method":" get "})",
       "method", "GET"},
      {"create_breakpoint", R"({"name":"b","phase":"response","urlContains":"/x","method":"  "})",
       "method", nullptr},
      {"create_breakpoint", R"({"name":"b","phase":"Request","urlContains":"/x"})", "",
       "phase must be request or response"},
      {"create_breakpoint", R"({"name":"b","phase":"request"})", "", "urlContains is required"},
      {"replay_request", "[]", "", "exchangeId is required"},
      {"replay_request", R"({"exchangeId":"x"})", "", "exchangeId must be a valid UUID"},
      {"export_har", R"({"exchangeId":42})", "", "export_har requires exchangeId or sessionId"},
      {"export_har", R"({"exchangeId":"x","sessionId":"0190a5b4-0000-7000-8000-000000000001"})", "",
       "exchangeId must be a valid UUID"},
      {"export_har", R"({"sessionId":"x"})", "", "sessionId must be a valid UUID"},
      {"rename_everything", "{}", "", "unsupported MCP action 'rename_everything'"},
      {"create_mock_rule", "{", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string id = queue(c.tool, c.arguments, ++n);
    auto answer = resolve(id, true);
    if (c.member.empty()) {
      ASSERT_FALSE(answer.success) << answer.json;
      const Json failure = Json::parse(answer.json);
      EXPECT_EQ(failure["code"], "mcp_action");
      const std::string text = failure["message"];
      if (c.value.get<std::string>().empty()) {
        EXPECT_EQ(text.rfind("invalid action arguments: ", 0), 0u) << text;
      } else {
        EXPECT_EQ(text, c.value.get<std::string>());
      }
      EXPECT_EQ(sqlite("SELECT status, error FROM mcp_approval_requests WHERE id = '" + id + "';"),
                "failed|" + text);
      EXPECT_EQ(sqlite("SELECT outcome, error FROM mcp_audit_log ORDER BY id DESC LIMIT 1;"),
                "error|" + text);
      continue;
    }
    ASSERT_TRUE(answer.success) << answer.json;
    const Json stored = Json::parse(answer.json);
    const Json& holder =
        std::string_view(c.tool) == "create_mock_rule" ? stored["actions"][0] : stored;
    EXPECT_EQ(holder[c.member], c.value);
  }
  // The broker holds exactly the stored breakpoints.
  EXPECT_EQ(state().breakpoints->rules().size(), 2u);
}

TEST_F(McpCommandsTest, ConcurrentApprovalsRunTheActionOnce) {
  const std::string id = queue("create_mock_rule", R"({"name":"once","matchUrlContains":"/a"})", 1);
  auto first = std::async(std::launch::async, [&] { return resolve(id, true); });
  auto second = std::async(std::launch::async, [&] { return resolve(id, true); });
  const ipc::Answer a = first.get();
  const ipc::Answer b = second.get();
  EXPECT_NE(a.success, b.success) << a.json << " / " << b.json;
  const ipc::Answer& refused = a.success ? b : a;
  const std::string message = Json::parse(refused.json)["message"];
  EXPECT_TRUE(message == "approval is already approved" ||
              message == "approval is already executed")
      << message;
  EXPECT_EQ(sqlite("SELECT count(*) FROM proxy_rules;"), "1");
}

}  // namespace
}  // namespace tamberlow::desktop::testing
