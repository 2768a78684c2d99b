// The proxy rule, breakpoint and interceptor commands through the router, against a real state
// over a private data root: answers, what the store and the engine's copies hold afterwards,
// and what a running engine makes of each change.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clocked_command_fixture.hpp"
#include "tamberlow/commands/rule_commands.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/traffic_rules/rule_json.hpp"
#include "tamberlow/traffic_storage/breakpoint_rules.hpp"
#include "tamberlow/traffic_storage/interceptor_rules.hpp"
#include "tamberlow/traffic_storage/proxy_rules.hpp"
#include "test_support/clock.hpp"
#include "test_support/command.hpp"
#include "test_support/engine.hpp"
#include "test_support/fixture.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace asio = boost::asio;
namespace storage = traffic_storage;
using namespace std::chrono_literals;
using interceptor::InterceptorDecision;
using interceptor::PendingRequest;
using ipc::expect_command_error;
using ipc::expect_success;

Json proxy_rule(std::string_view id, std::string_view name, int priority = 0) {
  return Json{{"id", id},
              {"name", name},
              {"description", nullptr},
              {"enabled", true},
              {"priority", priority},
              {"matchers", Json::array({{{"type", "pathStartsWith"}, {"value", "/mocked"}}})},
              {"actions", Json::array({{{"type", "mockResponse"},
                                        {"status", 299},
                                        {"headers", Json::array()},
                                        {"body", "from the rule"}}})},
              {"createdAt", kOldTime},
              {"updatedAt", kOldTime}};
}

Json breakpoint_rule(std::string_view id, std::string_view name, std::string_view url_contains) {
  return Json{{"id", id},
              {"name", name},
              {"enabled", true},
              {"phase", "request"},
              {"urlContains", url_contains},
              {"method", nullptr},
              {"createdAt", kOldTime},
              {"updatedAt", kOldTime}};
}

Json interceptor_rule(std::string_view id, std::string_view name, std::string_view action,
                      std::string_view host) {
  return Json{{"id", id},          {"name", name},          {"enabled", true},
              {"action", action},  {"hostPattern", host},   {"pathPrefix", nullptr},
              {"method", nullptr}, {"createdAt", kOldTime}, {"updatedAt", kOldTime}};
}

Json with(Json base, const Json& changes) {
  base.update(changes);
  return base;
}

// Polls `done` under a generous bound.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

Json args(std::string_view key, Json value) {
  return Json{{key, std::move(value)}};
}

// One expected answer: success when `code` is empty, else the command error.
struct Expected {
  std::string code;
  std::string message;
};

// One call of a case table; `result`, when not null, is the success value expected.
struct CommandCase {
  const char* label;
  const char* command;
  Json arguments;
  Expected expected;
  Json result = nullptr;
};

void expect_answer(const ipc::Answer& answer, const Expected& expected, std::string_view label) {
  SCOPED_TRACE(label);
  if (expected.code.empty()) {
    EXPECT_TRUE(answer.success) << answer.json;
  } else if (expected.code == "router") {
    ipc::expect_failure_string(answer, expected.message);
  } else {
    expect_command_error(answer, expected.code, expected.message);
  }
}

class RuleCommandsTest : public ClockedCommandTest {
 protected:
  void TearDown() override {
    state().interceptor->release_all(InterceptorDecision::Block);
    ClockedCommandTest::TearDown();
  }

  void expect_cases(std::span<const CommandCase> cases) {
    for (const auto& c : cases) {
      auto answer = call(c.command, c.arguments);
      expect_answer(answer, c.expected, c.label);
      if (!c.result.is_null() && answer.success) {
        EXPECT_EQ(Json::parse(answer.json), c.result) << c.label;
      }
    }
  }

  // Breaks the table under the commands, so a command that reaches the store fails.
  void drop_table(std::string_view table) {
    auto connection = state().storage.connection();
    ASSERT_TRUE(connection) << connection.error().to_string();
    ASSERT_TRUE((*connection)->exec(fmt::format("DROP TABLE {}", table)));
  }

  // A request held by the interceptor, as the gate would hold it; resolves to its outcome.
  std::future<std::expected<interceptor::HoldOutcome, interceptor::InterceptorError>> hold(
      std::string host) {
    PendingRequest request;
    request.id = common::Uuid::v7();
    request.method = "GET";
    request.host = std::move(host);
    request.url = "http://" + request.host + "/";
    request.path = "/";
    request.created_at = manual_->now();
    return asio::co_spawn(pool_, state().interceptor->hold(std::move(request)), asio::use_future);
  }
  PendingRequest held_one() {
    std::vector<PendingRequest> list;
    EXPECT_TRUE(eventually([&] { return !(list = state().interceptor->list_paused()).empty(); }))
        << "nothing was held";
    return list.empty() ? PendingRequest{} : list.front();
  }

  std::future<std::expected<breakpoints::PauseOutcome, breakpoints::BreakpointError>> pause() {
    breakpoints::PausedBreakpoint paused;
    paused.id = common::Uuid::v7();
    paused.method = "GET";
    paused.url = "http://example.test/";
    paused.created_at = manual_->now();
    return asio::co_spawn(pool_, state().breakpoints->pause(std::move(paused)), asio::use_future);
  }
  breakpoints::PausedBreakpoint paused_one() {
    std::vector<breakpoints::PausedBreakpoint> list;
    EXPECT_TRUE(eventually([&] { return !(list = state().breakpoints->list_paused()).empty(); }))
        << "nothing was paused";
    return list.empty() ? breakpoints::PausedBreakpoint{} : list.front();
  }
};

// ---- proxy rules ----

TEST_F(RuleCommandsTest, SaveRuleRefusalsStoreNothing) {
  auto missing_matchers = proxy_rule(id_text(1), "x");
  missing_matchers.erase("matchers");
  auto no_actions = proxy_rule(id_text(1), "x");
  no_actions["actions"] = Json::array();
  auto bad_time = proxy_rule(id_text(1), "x");
  bad_time["createdAt"] = "yesterday";
  const struct {
    const char* label;
    Json rule;
    Expected expected;
  } cases[] = {
      {"blank name",
       proxy_rule(id_text(1), "  "),
       {"invalid_argument", "rule name must not be empty"}},
      {"no action", no_actions, {"invalid_argument", "at least one action is required"}},
      {"missing member",
       missing_matchers,
       {"router", "invalid args `rule` for command `save_rule`: missing field `matchers`"}},
  };
  for (const auto& c : cases)
    expect_answer(call("save_rule", args("rule", c.rule)), c.expected, c.label);
  auto unreadable = call("save_rule", args("rule", bad_time));
  EXPECT_FALSE(unreadable.success);
  EXPECT_EQ(ok("list_rules"), Json::array());
  EXPECT_EQ(storage::list_rules(state().storage)->size(), 0u);
}

TEST_F(RuleCommandsTest, SaveRuleTimesOrderAndNames) {
  const std::string t0 = now_text();
  auto first = ok("save_rule", args("rule", proxy_rule(id_text(1), "  spaced  ", 50)));
  EXPECT_EQ(first["createdAt"], t0);
  EXPECT_EQ(first["updatedAt"], t0);
  EXPECT_EQ(first["name"], "  spaced  ");
  // A new rule goes at the end whatever its priority and name.
  ok("save_rule", args("rule", proxy_rule(id_text(2), "a first by name", 0)));
  manual_->advance(90s);
  const std::string t1 = now_text();
  auto again = ok("save_rule", args("rule", proxy_rule(id_text(1), "  spaced  ", 50)));
  EXPECT_EQ(again["createdAt"], t0);
  EXPECT_EQ(again["updatedAt"], t1);
  EXPECT_EQ(names_of(ok("list_rules")), Json::array({"  spaced  ", "a first by name"}));

  // The row holds the trimmed name; the enable switch brings it into memory.
  auto switched = ok("set_rule_enabled", Json{{"ruleId", id_text(1)}, {"enabled", false}});
  EXPECT_EQ(switched["name"], "spaced");
  EXPECT_EQ(switched["enabled"], false);
  EXPECT_EQ(switched["createdAt"], t0);
  EXPECT_EQ(names_of(ok("list_rules")), Json::array({"spaced", "a first by name"}));
}

TEST_F(RuleCommandsTest, RuleIdCommands) {
  ok("save_rule", args("rule", proxy_rule(id_text(1), "one")));
  const std::string missing = fmt::format("not found: rule {} was not found", kUnknownId);
  const CommandCase cases[] = {
      {"enable: not an id",
       "set_rule_enabled",
       Json{{"ruleId", "abc"}, {"enabled", true}},
       {"invalid_argument", "invalid rule id"},
       nullptr},
      {"enable: unknown",
       "set_rule_enabled",
       Json{{"ruleId", kUnknownId}, {"enabled", true}},
       {"not_found", missing},
       nullptr},
      {"enable: braces form",
       "set_rule_enabled",
       Json{{"ruleId", "{" + id_text(1) + "}"}, {"enabled", false}},
       {},
       nullptr},
      {"delete: not an id",
       "delete_rule",
       args("ruleId", "abc"),
       {"invalid_argument", "invalid rule id"},
       nullptr},
      {"delete: unknown", "delete_rule", args("ruleId", kUnknownId), {}, false},
      {"delete: 32 digits",
       "delete_rule",
       args("ruleId", "0190a5b4000070008000000000000001"),
       {},
       true},
      {"delete: again", "delete_rule", args("ruleId", id_text(1)), {}, false},
  };
  expect_cases(cases);
  EXPECT_EQ(ok("list_rules"), Json::array());
}

TEST_F(RuleCommandsTest, IdsAreCheckedBeforeTheStoreAndStoreFailuresAreReported) {
  ok("save_rule", args("rule", proxy_rule(id_text(1), "one")));
  drop_table("proxy_rules");
  expect_command_error(call("delete_rule", args("ruleId", "abc")), "invalid_argument",
                       "invalid rule id");
  auto failed = call("delete_rule", args("ruleId", id_text(1)));
  EXPECT_NE(failed.json.find(R"("code":"storage")"), std::string::npos) << failed.json;
  auto save = call("save_rule", args("rule", proxy_rule(id_text(2), "two")));
  EXPECT_NE(save.json.find(R"("code":"storage")"), std::string::npos) << save.json;
  // A failed write leaves memory alone.
  EXPECT_EQ(names_of(ok("list_rules")), Json::array({"one"}));
}

// ---- breakpoints ----

TEST_F(RuleCommandsTest, SaveBreakpointRule) {
  auto empty_method = breakpoint_rule(id_text(1), "b", "/x");
  empty_method["method"] = "";
  const struct {
    const char* label;
    Json rule;
    Expected expected;
  } cases[] = {
      {"blank name",
       breakpoint_rule(id_text(1), " ", "/x"),
       {"invalid_argument", "invalid breakpoint: breakpoint name must not be empty"}},
      {"blank URL text",
       breakpoint_rule(id_text(1), "b", "  "),
       {"invalid_argument", "invalid breakpoint: URL contains must not be empty"}},
      {"empty method",
       empty_method,
       {"invalid_argument", "invalid breakpoint: method must be empty or a valid HTTP method"}},
      {"bad phase",
       with(breakpoint_rule(id_text(1), "b", "/x"), {{"phase", "later"}}),
       {"router",
        "invalid args `rule` for command `save_breakpoint_rule`: unknown variant `later`, "
        "expected `request` or `response`"}},
  };
  for (const auto& c : cases)
    expect_answer(call("save_breakpoint_rule", args("rule", c.rule)), c.expected, c.label);
  EXPECT_EQ(ok("list_breakpoint_rules"), Json::array());

  const std::string t0 = now_text();
  auto saved = ok("save_breakpoint_rule", args("rule", breakpoint_rule(id_text(1), " b ", "/x")));
  EXPECT_EQ(saved["name"], " b ");
  EXPECT_EQ(saved["createdAt"], t0);
  EXPECT_EQ(saved["updatedAt"], t0);
  EXPECT_EQ(names_of(ok("list_breakpoint_rules")), Json::array({"b"}));
  manual_->advance(5s);
  auto again = ok("save_breakpoint_rule", args("rule", breakpoint_rule(id_text(1), "b", "/x")));
  EXPECT_EQ(again["createdAt"], t0);
  EXPECT_EQ(again["updatedAt"], now_text());
  EXPECT_TRUE(state().breakpoints->should_pause(breakpoints::BreakpointPhase::Request, "PUT",
                                                "http://h/x"));
}

TEST_F(RuleCommandsTest, BreakpointIdCommands) {
  ok("save_breakpoint_rule", args("rule", breakpoint_rule(id_text(1), "b", "/x")));
  const CommandCase cases[] = {
      {"enable: not an id",
       "set_breakpoint_enabled",
       Json{{"breakpointId", "abc"}, {"enabled", true}},
       {"invalid_argument", "invalid breakpoint id"}},
      {"enable: unknown",
       "set_breakpoint_enabled",
       Json{{"breakpointId", kUnknownId}, {"enabled", true}},
       {"not_found", fmt::format("not found: breakpoint {} was not found", kUnknownId)}},
      {"delete: not an id",
       "delete_breakpoint_rule",
       args("breakpointId", "abc"),
       {"invalid_argument", "invalid breakpoint id"}},
      {"resolve: not an id",
       "resolve_breakpoint",
       Json{{"breakpointId", "abc"}, {"decision", {{"abort", true}}}},
       {"invalid_argument", "invalid breakpoint id"}},
      {"resolve: bad decision",
       "resolve_breakpoint",
       Json{{"breakpointId", "abc"}, {"decision", {{"method", "GET"}}}},
       {"router",
        "invalid args `decision` for command `resolve_breakpoint`: missing field `abort`"}},
      {"resolve: nothing paused",
       "resolve_breakpoint",
       Json{{"breakpointId", kUnknownId}, {"decision", {{"abort", true}}}},
       {"breakpoint", fmt::format("breakpoint {} is no longer paused", kUnknownId)}},
  };
  expect_cases(cases);

  auto disabled =
      ok("set_breakpoint_enabled", Json{{"breakpointId", id_text(1)}, {"enabled", false}});
  EXPECT_EQ(disabled["enabled"], false);
  EXPECT_EQ(ok("list_breakpoint_rules")[0]["enabled"], false);
  EXPECT_EQ(ok("delete_breakpoint_rule", args("breakpointId", id_text(1))), true);
  EXPECT_EQ(ok("delete_breakpoint_rule", args("breakpointId", id_text(1))), false);
  EXPECT_EQ(ok("list_breakpoint_rules"), Json::array());
}

TEST_F(RuleCommandsTest, ResolveBreakpointOnceAndNotAfterTheTimeOut) {
  EXPECT_EQ(ok("list_paused_breakpoints"), Json::array());
  auto first = pause();
  const auto paused = paused_one();
  EXPECT_EQ(ok("list_paused_breakpoints")[0]["id"], paused.id.to_string());
  const Json decision{{"breakpointId", paused.id.to_string()},
                      {"decision", {{"abort", false}, {"headers", {{"x-edited", "yes"}}}}}};
  EXPECT_EQ(ok("resolve_breakpoint", decision), nullptr);
  auto outcome = first.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->decision.headers->at("x-edited"), "yes");
  const std::string gone = fmt::format("breakpoint {} is no longer paused", paused.id.to_string());
  expect_command_error(call("resolve_breakpoint", decision), "breakpoint", gone);

  auto second = pause();
  const auto late = paused_one();
  ASSERT_TRUE(test_support::sleepers_reach(*manual_, 1));
  manual_->advance(120s);
  EXPECT_TRUE(second.get()->timed_out);
  expect_command_error(
      call("resolve_breakpoint",
           Json{{"breakpointId", late.id.to_string()}, {"decision", {{"abort", true}}}}),
      "breakpoint", fmt::format("breakpoint {} is no longer paused", late.id.to_string()));
}

// ---- interceptor ----

TEST_F(RuleCommandsTest, InterceptorStateAndSwitch) {
  EXPECT_EQ(ok("get_interceptor_state"),
            Json::parse(R"({"enabled":false,"rules":[],"pending":[]})"));
  EXPECT_EQ(ok("set_interceptor_enabled", args("enabled", true)), true);
  EXPECT_EQ(storage::interceptor_enabled(state().storage), true);
  auto a = hold("a.test");
  held_one();
  manual_->advance(1s);
  auto b = hold("b.test");
  ASSERT_TRUE(eventually([&] { return state().interceptor->list_paused().size() == 2; }));
  auto view = ok("get_interceptor_state");
  EXPECT_EQ(view["enabled"], true);
  ASSERT_EQ(view["pending"].size(), 2u);
  EXPECT_EQ(view["pending"][0]["host"], "a.test");
  EXPECT_EQ(view["pending"][1]["host"], "b.test");

  EXPECT_EQ(ok("set_interceptor_enabled", args("enabled", false)), false);
  EXPECT_EQ(a.get(), interceptor::HoldOutcome::Allow);
  EXPECT_EQ(b.get(), interceptor::HoldOutcome::Allow);
  EXPECT_EQ(ok("get_interceptor_state")["pending"], Json::array());
  EXPECT_EQ(storage::interceptor_enabled(state().storage), false);
}

TEST_F(RuleCommandsTest, SaveInterceptorRuleNormalizesAndRefuses) {
  auto rule = interceptor_rule(id_text(1), " Api ", "allow", "  API.Example.COM..");
  rule["method"] = " get ";
  rule["pathPrefix"] = "   ";
  const std::string t0 = now_text();
  auto saved = ok("save_interceptor_rule", args("rule", rule));
  EXPECT_EQ(saved, Json::parse(fmt::format(
                       R"({{"id":"{}","name":"Api","enabled":true,"action":"allow",)"
                       R"("hostPattern":"api.example.com","pathPrefix":null,"method":"GET",)"
                       R"("createdAt":"{}","updatedAt":"{}"}})",
                       id_text(1), t0, t0)));
  EXPECT_EQ(ok("get_interceptor_state")["rules"], Json::array({saved}));
  manual_->advance(3s);
  auto again = ok("save_interceptor_rule", args("rule", rule));
  EXPECT_EQ(again["createdAt"], t0);
  EXPECT_EQ(again["updatedAt"], now_text());

  const struct {
    const char* label;
    Json rule;
    Expected expected;
  } cases[] = {
      {"blank name",
       interceptor_rule(id_text(2), "   ", "block", "x.test"),
       {"invalid_argument", "invalid interceptor rule: rule name must not be empty"}},
      {"bad host",
       interceptor_rule(id_text(2), "n", "block", "a b"),
       {"invalid_argument",
        "invalid interceptor rule: host pattern must be a hostname such as api.example.com, "
        "*.example.com, or *"}},
      {"bad action",
       interceptor_rule(id_text(2), "n", "hold", "x.test"),
       {"router",
        "invalid args `rule` for command `save_interceptor_rule`: unknown variant `hold`, "
        "expected `allow` or `block`"}},
  };
  for (const auto& c : cases)
    expect_answer(call("save_interceptor_rule", args("rule", c.rule)), c.expected, c.label);
  EXPECT_EQ(storage::list_interceptor_rules(state().storage)->size(), 1u);
}

TEST_F(RuleCommandsTest, InterceptorRuleIdCommands) {
  ok("save_interceptor_rule", args("rule", interceptor_rule(id_text(1), "r", "block", "x.test")));
  const CommandCase cases[] = {
      {"enable: not an id",
       "set_interceptor_rule_enabled",
       Json{{"interceptorRuleId", "abc"}, {"enabled", true}},
       {"invalid_argument", "invalid interceptor rule id"}},
      {"enable: unknown",
       "set_interceptor_rule_enabled",
       Json{{"interceptorRuleId", kUnknownId}, {"enabled", true}},
       {"not_found", fmt::format("not found: interceptor rule {} was not found", kUnknownId)}},
      {"delete: not an id",
       "delete_interceptor_rule",
       args("interceptorRuleId", "abc"),
       {"invalid_argument", "invalid interceptor rule id"}},
  };
  expect_cases(cases);
  auto off = ok("set_interceptor_rule_enabled",
                Json{{"interceptorRuleId", id_text(1)}, {"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_FALSE(state().interceptor->rules().front().enabled);
  EXPECT_EQ(ok("delete_interceptor_rule", args("interceptorRuleId", id_text(1))), true);
  EXPECT_EQ(ok("delete_interceptor_rule", args("interceptorRuleId", id_text(1))), false);
  EXPECT_TRUE(state().interceptor->rules().empty());
}

TEST_F(RuleCommandsTest, ResolveInterceptorRefusalsLeaveTheRequestWaiting) {
  ok("set_interceptor_enabled", args("enabled", true));
  const std::string host154(150, 'a');
  const struct {
    const char* label;
    std::string host;
    Json decision;
    bool use_held_id;
    Expected expected;
  } cases[] = {
      {"not an id",
       "a.test",
       {{"allow", true}},
       false,
       {"invalid_argument", "invalid interceptor request id"}},
      {"remember does not match",
       "a.test",
       {{"allow", true}, {"remember", "block"}},
       true,
       {"invalid_argument", "remember action must match the allow/block decision"}},
      {"bad decision",
       "a.test",
       {{"allow", "yes"}},
       false,
       {"router",
        "invalid args `decision` for command `resolve_interceptor`: invalid type: string "
        "\"yes\", expected a boolean"}},
      {"IPv6 literal",
       "::1",
       {{"allow", true}, {"remember", "allow"}},
       true,
       {"invalid_argument",
        "invalid interceptor rule: host pattern must be a hostname such as api.example.com, "
        "*.example.com, or *"}},
      // "Allow " and 155 characters make a name of 161.
      {"host of 155",
       std::string(151, 'b') + ".com",
       {{"allow", true}, {"remember", "allow"}},
       true,
       {"invalid_argument", "invalid interceptor rule: rule name must be 160 characters or fewer"}},
  };
  for (const auto& c : cases) {
    auto waiting = hold(c.host);
    const auto held = held_one();
    const Json arguments{{"interceptorId", c.use_held_id ? held.id.to_string() : "abc"},
                         {"decision", c.decision}};
    expect_answer(call("resolve_interceptor", arguments), c.expected, c.label);
    EXPECT_EQ(state().interceptor->list_paused().size(), 1u) << c.label;
    EXPECT_TRUE(storage::list_interceptor_rules(state().storage)->empty()) << c.label;
    state().interceptor->release_all(InterceptorDecision::Block);
    waiting.get();
  }

  // 154 characters give a name of exactly 160.
  auto waiting = hold(host154 + ".com");
  const auto held = held_one();
  EXPECT_EQ(
      ok("resolve_interceptor", Json{{"interceptorId", held.id.to_string()},
                                     {"decision", {{"allow", false}, {"remember", "block"}}}}),
      nullptr);
  EXPECT_EQ(waiting.get(), interceptor::HoldOutcome::Block);
  auto stored = storage::list_interceptor_rules(state().storage);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().name, "Block " + host154 + ".com");
  EXPECT_EQ(state().interceptor->rules(), *stored);
}

TEST_F(RuleCommandsTest, ResolveInterceptorTwiceAndAfterTheTimeOut) {
  ok("set_interceptor_enabled", args("enabled", true));
  auto first = hold("a.test");
  const auto held = held_one();
  const Json allow{{"interceptorId", held.id.to_string()},
                   {"decision", {{"allow", true}, {"remember", nullptr}}}};
  EXPECT_EQ(ok("resolve_interceptor", allow), nullptr);
  EXPECT_EQ(first.get(), interceptor::HoldOutcome::Allow);
  const std::string gone =
      fmt::format("interceptor request {} is no longer waiting", held.id.to_string());
  expect_command_error(call("resolve_interceptor", allow), "interceptor", gone);
  // Remembering for a request that is gone stores nothing.
  expect_command_error(
      call("resolve_interceptor", Json{{"interceptorId", held.id.to_string()},
                                       {"decision", Json::array({true, "allow"})}}),
      "interceptor", gone);
  EXPECT_TRUE(storage::list_interceptor_rules(state().storage)->empty());

  auto second = hold("b.test");
  const auto late = held_one();
  ASSERT_TRUE(test_support::sleepers_reach(*manual_, 1));
  manual_->advance(120s);
  EXPECT_EQ(second.get(), interceptor::HoldOutcome::TimedOut);
  expect_command_error(
      call("resolve_interceptor",
           Json{{"interceptorId", late.id.to_string()}, {"decision", {{"allow", false}}}}),
      "interceptor",
      fmt::format("interceptor request {} is no longer waiting", late.id.to_string()));
}

TEST_F(RuleCommandsTest, RememberWithAnExistingAllowRule) {
  ok("set_interceptor_enabled", args("enabled", true));
  const struct {
    const char* label;
    std::optional<std::string> method;
    std::size_t rules_after;
  } cases[] = {
      {"plain rule decides the host already", std::nullopt, 1},
      {"rule narrowed to a method", "GET", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto existing = interceptor_rule(id_text(1), "existing", "allow", "api.example.com");
    existing["method"] = c.method ? Json(*c.method) : Json(nullptr);
    ok("save_interceptor_rule", args("rule", existing));
    auto waiting = hold("API.example.com");
    const auto held = held_one();
    EXPECT_EQ(
        ok("resolve_interceptor", Json{{"interceptorId", held.id.to_string()},
                                       {"decision", {{"allow", true}, {"remember", "allow"}}}}),
        nullptr);
    EXPECT_EQ(waiting.get(), interceptor::HoldOutcome::Allow);
    auto stored = *storage::list_interceptor_rules(state().storage);
    ASSERT_EQ(stored.size(), c.rules_after);
    EXPECT_EQ(state().interceptor->rules(), stored);
    for (const auto& rule : stored) {
      if (rule.id.to_string() == id_text(1)) continue;
      EXPECT_EQ(rule.name, "Allow API.example.com");
      EXPECT_EQ(rule.host_pattern, "api.example.com");
      ok("delete_interceptor_rule", args("interceptorRuleId", rule.id.to_string()));
    }
  }
}

// ---- concurrent writers ----

// Many saves, deletes and switches of one kind at once end with the copy in memory equal to
// the table: each writer refreshes memory in the order it wrote.
TEST_F(RuleCommandsTest, ConcurrentEditsEndWithMemoryEqualToTheStore) {
  std::mt19937 random(7);
  std::vector<std::shared_ptr<ipc::RecordingReply::Log>> logs;
  auto send = [&](std::string name, const Json& arguments) {
    logs.push_back(invoker_->send(std::move(name), ipc::Payload::json(arguments.dump())));
  };
  for (int i = 0; i < 300; ++i) {
    const std::string id = id_text(1 + static_cast<int>(random() % 6));
    const bool flag = random() % 2 == 0;
    const std::string name = fmt::format("n{}", random() % 1000);
    switch (random() % 3) {
      case 0:
        send("save_rule", args("rule", with(proxy_rule(id, name), {{"enabled", flag}})));
        send("save_breakpoint_rule", args("rule", breakpoint_rule(id, name, "/x")));
        send("save_interceptor_rule", args("rule", interceptor_rule(id, name, "allow", "x.test")));
        break;
      case 1:
        send("delete_rule", args("ruleId", id));
        send("delete_breakpoint_rule", args("breakpointId", id));
        send("delete_interceptor_rule", args("interceptorRuleId", id));
        break;
      default:
        send("set_rule_enabled", Json{{"ruleId", id}, {"enabled", flag}});
        send("set_breakpoint_enabled", Json{{"breakpointId", id}, {"enabled", flag}});
        send("set_interceptor_rule_enabled", Json{{"interceptorRuleId", id}, {"enabled", flag}});
        break;
    }
    if (i % 50 == 49) manual_->advance(1s);
  }
  for (const auto& log : logs) ASSERT_TRUE(log->wait(60s)) << "a command did not answer";

  auto by_id = [](std::vector<traffic_rules::ProxyRule> rules) {
    std::ranges::sort(rules, {}, &traffic_rules::ProxyRule::id);
    return rules;
  };
  EXPECT_EQ(by_id(state().rules->list()), by_id(*storage::list_rules(state().storage)));
  EXPECT_EQ(state().breakpoints->rules(), *storage::list_breakpoint_rules(state().storage));
  EXPECT_EQ(state().interceptor->rules(), *storage::list_interceptor_rules(state().storage));
}

// ---- a running engine ----

class RuleCommandsEngineTest : public RuleCommandsTest {
 protected:
  void TearDown() override {
    state().interceptor->release_all(InterceptorDecision::Block);
    test_support::stop_engine(engine_, loop_.executor());
    RuleCommandsTest::TearDown();
  }

  void start_engine() {
    proxy_core::EngineStartArgs engine_args;
    engine_args.settings = shared_types::AppSettings::defaults();
    engine_args.listen_port = 0;
    engine_args.storage = state().storage;
    engine_args.rules = state().rules;
    engine_args.breakpoints = state().breakpoints;
    engine_args.interceptor = state().interceptor;
    engine_args.workers = 2;
    auto port = test_support::start_into(engine_, loop_.executor(), std::move(engine_args));
    ASSERT_TRUE(port) << port.error().to_string();
    port_ = *port;
  }

  // curl through the engine in the background: the body, a line break and the status.
  std::future<test_support::CommandResult> curl(std::string path) {
    std::vector<std::string> command{
        "curl",           "-s", "-S", "-x", test_support::proxy_url(port_), "-w", "\n%{http_code}",
        origin_.url(path)};
    return std::async(std::launch::async,
                      [command] { return test_support::run_command(command, 60s); });
  }
  std::string fetch(std::string path) { return curl(std::move(path)).get().out; }

  test_support::RecordingOrigin origin_{
      [](const auto& request) { return test_support::plain_reply(std::string(request.target())); }};
  test_support::LoopThreads loop_{2};
  std::optional<proxy_core::ProxyEngine> engine_;
  std::uint16_t port_ = 0;
};

TEST_F(RuleCommandsEngineTest, ProxyRuleChangesReachTheNextRequest) {
  start_engine();
  ok("save_rule", args("rule", proxy_rule(id_text(1), "mock")));
  EXPECT_EQ(fetch("/mocked"), "from the rule\n299");
  ok("set_rule_enabled", Json{{"ruleId", id_text(1)}, {"enabled", false}});
  EXPECT_EQ(fetch("/mocked"), "/mocked\n200");
  EXPECT_EQ(origin_.served(), 1u);
}

TEST_F(RuleCommandsEngineTest, BreakpointPausesAndAnEditReachesTheOrigin) {
  start_engine();
  ok("save_breakpoint_rule", args("rule", breakpoint_rule(id_text(1), "b", "/paused")));
  auto response = curl("/paused");
  Json listed;
  EXPECT_TRUE(eventually([&] { return !(listed = ok("list_paused_breakpoints")).empty(); }));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["url"], origin_.url("/paused"));
  auto headers = listed[0]["headers"];
  headers["x-edited"] = "by the user";
  ok("resolve_breakpoint", Json{{"breakpointId", listed[0]["id"]},
                                {"decision", {{"abort", false}, {"headers", headers}}}});
  EXPECT_EQ(response.get().out, "/paused\n200");
  auto seen = origin_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["x-edited"], "by the user");
}

TEST_F(RuleCommandsEngineTest, InterceptorHoldsAndRemembersTheHost) {
  start_engine();
  ok("set_interceptor_enabled", args("enabled", true));
  auto first = curl("/first");
  Json pending;
  EXPECT_TRUE(
      eventually([&] { return !(pending = ok("get_interceptor_state")["pending"]).empty(); }));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["host"], "127.0.0.1");
  ok("resolve_interceptor", Json{{"interceptorId", pending[0]["id"]},
                                 {"decision", {{"allow", true}, {"remember", "allow"}}}});
  EXPECT_EQ(first.get().out, "/first\n200");
  auto stored = *storage::list_interceptor_rules(state().storage);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Allow 127.0.0.1");
  // The remembered rule lets the next request to the host through unheld.
  EXPECT_EQ(fetch("/second"), "/second\n200");

  ok("delete_interceptor_rule", args("interceptorRuleId", stored[0].id.to_string()));
  auto third = curl("/third");
  auto fourth = curl("/fourth");
  ASSERT_TRUE(eventually([&] { return state().interceptor->list_paused().size() == 2; }));
  EXPECT_EQ(ok("set_interceptor_enabled", args("enabled", false)), false);
  EXPECT_EQ(third.get().out, "/third\n200");
  EXPECT_EQ(fourth.get().out, "/fourth\n200");
}

}  // namespace
}  // namespace tamberlow::desktop::testing
