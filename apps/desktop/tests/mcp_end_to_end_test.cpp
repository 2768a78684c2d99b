// An agent's actions end to end: the SDK's MCP client starts the MCP server on the data root of
// a running application whose engine captures curl's requests; each action waits in the store
// until the application approves it, and then changes what the proxy does.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live_command_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/composer/client.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "test_support/command.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::desktop::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Polls until the condition holds; a minute bounds a hang.
bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class McpEndToEndTest : public LiveCommandTest {
 protected:
  void SetUp() override {
    LiveCommandTest::SetUp();
    auto& state = make_commands(
        [](ipc::CommandRegistry& registry) { commands::register_all_commands(registry); });
    auto client = composer::ComposerClient::with_extra_roots({});
    ASSERT_TRUE(client) << client.error().to_string();
    state.composer = std::move(*client);
    const Json started = ok("start_capture");
    proxy_ = "http://" + started["proxy"]["listenAddress"].get<std::string>();
  }

  Json ok(const std::string& name, const Json& arguments = Json::object()) {
    return ipc::expect_success(invoker().call(name, arguments.dump()));
  }

  // The agent calls the tool; the application approves the request it queues, and the tool's
  // result comes back to the agent.
  Json approved_call(const std::string& tool, const Json& arguments) {
    auto agent = std::async(std::launch::async, [this, tool, arguments] {
      return test_support::run_command(
          {"node", MCP_AGENT_SCRIPT, TAMBERLOW_BINARY, root_.string(), tool, arguments.dump()},
          180s);
    });
    Json pending;
    EXPECT_TRUE(eventually([&] {
      pending = ok("list_mcp_approvals");
      return !pending.empty();
    })) << tool;
    if (pending.empty()) return nullptr;
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["toolName"], tool);
    EXPECT_EQ(pending[0]["clientName"], "tamberlow-e2e-agent");
    EXPECT_EQ(nlohmann::json::parse(pending[0]["argumentsJson"].get<std::string>()),
              nlohmann::json(arguments));
    const Json value =
        ok("resolve_mcp_approval", Json{{"approvalId", pending[0]["id"]}, {"approved", true}});
    const auto done = agent.get();
    EXPECT_EQ(done.exit_code, 0) << done.out;
    const Json result = Json::parse(done.out);
    EXPECT_EQ(result["isError"], false) << done.out;
    // The agent is told what the application stored as the action's result.
    const Json told = Json::parse(result["content"][0]["text"].get<std::string>());
    EXPECT_EQ(told, value);
    return told;
  }

  test_support::CommandResult curl(const std::string& url) {
    return test_support::run_command(
        {"curl", "-sS", "-x", proxy_, "-w", "\n%{http_code}", "--max-time", "120", url}, 150s);
  }

  std::size_t captured() {
    auto listed = traffic_storage::list_exchange_summaries(state_->storage, std::nullopt, 100, 0);
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? listed->size() : 0;
  }

  test_support::RecordingOrigin origin_{
      [](const auto&) { return test_support::plain_reply("from the origin"); }};
  std::string proxy_;
};

TEST_F(McpEndToEndTest, AnApprovedMockRuleAnswersInPlaceOfTheOrigin) {
  const Json rule = approved_call("create_mock_rule", {{"name", "agent mock"},
                                                       {"matchUrlContains", "/mocked"},
                                                       {"status", 418},
                                                       {"body", R"({"mock":true})"}});
  EXPECT_EQ(rule["name"], "agent mock");

  const auto mocked = curl(origin_.url("/mocked/item"));
  ASSERT_EQ(mocked.exit_code, 0);
  EXPECT_EQ(mocked.out, "{\"mock\":true}\n418");
  const auto passed = curl(origin_.url("/other"));
  EXPECT_EQ(passed.out, "from the origin\n200");
  const auto seen = origin_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target(), "/other");

  // Both processes audit the call: the request it queued, and its approval.
  const Json audit = ok("list_mcp_audit");
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[0]["outcome"], "success");
  EXPECT_EQ(audit[0]["toolName"], "create_mock_rule");
  EXPECT_EQ(audit[1]["outcome"], "pending");
}

TEST_F(McpEndToEndTest, AnApprovedBreakpointHoldsARequestUntilItIsResumed) {
  approved_call("create_breakpoint",
                {{"name", "hold"}, {"phase", "request"}, {"urlContains", "/held"}});
  auto held = std::async(std::launch::async, [this] { return curl(origin_.url("/held?n=1")); });
  Json paused;
  ASSERT_TRUE(eventually([&] {
    paused = ok("list_paused_breakpoints");
    return !paused.empty();
  }));
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0]["url"], origin_.url("/held?n=1"));
  EXPECT_TRUE(origin_.take().empty());
  ok("resolve_breakpoint",
     Json{{"breakpointId", paused[0]["id"]}, {"decision", {{"abort", false}}}});
  const auto done = held.get();
  EXPECT_EQ(done.out, "from the origin\n200");
  const auto seen = origin_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target(), "/held?n=1");
}

TEST_F(McpEndToEndTest, ACapturedRequestIsReplayedAndExported) {
  ASSERT_EQ(test_support::run_command({"curl", "-sS", "-o", "/dev/null", "-x", proxy_, "-H",
                                       "X-Agent: e2e", "--data-binary", "posted",
                                       origin_.url("/form?x=1")})
                .exit_code,
            0);
  std::string id;
  ASSERT_TRUE(eventually([&] {
    auto listed = traffic_storage::list_exchange_summaries(state_->storage, std::nullopt, 10, 0);
    if (!listed || listed->size() != 1 || listed->front().state == "pending") return false;
    id = listed->front().id.to_string();
    return true;
  }));
  origin_.take();

  const Json response = approved_call("replay_request", {{"exchangeId", id}});
  ASSERT_TRUE(response.is_object());
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(response["bodyText"], "from the origin");
  const auto again = origin_.take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].method_string(), "POST");
  EXPECT_EQ(again[0].target(), "/form?x=1");
  EXPECT_EQ(again[0]["x-agent"], "e2e");
  EXPECT_EQ(again[0].body(), "posted");
  EXPECT_EQ(captured(), 1u);

  const Json exported = approved_call("export_har", {{"exchangeId", id}});
  ASSERT_TRUE(exported.is_object());
  const Json document = Json::parse(exported["har"].get<std::string>());
  ASSERT_EQ(document["log"]["entries"].size(), 1u);
  const Json& entry = document["log"]["entries"][0];
  EXPECT_EQ(entry["request"]["url"], origin_.url("/form?x=1"));
  EXPECT_EQ(entry["request"]["postData"]["text"], "posted");
  EXPECT_EQ(entry["response"]["content"]["text"], "from the origin");
}

}  // namespace
}  // namespace tamberlow::desktop::testing
