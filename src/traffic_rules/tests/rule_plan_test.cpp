#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tamberlow/traffic_rules/rules.hpp"

namespace tamberlow::traffic_rules {
namespace {

using std::chrono::milliseconds;

const MatchContext kRequest{
    "POST", "https://shop.test/x/y?q=1", "shop.test", "/x/y", {{"content-type", "text/plain"}}};

// A rule that applies to kRequest unless `matchers` says otherwise; names give the order.
ProxyRule rule(std::string name, std::uint32_t priority, std::vector<RuleAction> actions,
               std::vector<MatchCondition> matchers = {HostEquals{"shop.test"}}) {
  ProxyRule r;
  r.id = common::Uuid::v7();
  r.name = std::move(name);
  r.priority = priority;
  r.matchers = std::move(matchers);
  r.actions = std::move(actions);
  return r;
}

RequestRulePlan request_plan(const std::vector<ProxyRule>& rules,
                             const MatchContext& request = kRequest) {
  const RuleSet set(rules);
  return plan_request(set.match(request), request);
}

ResponsePlan response_plan(const std::vector<ProxyRule>& rules, std::uint16_t status) {
  const RuleSet set(rules);
  return plan_response(set.match(kRequest), status);
}

using MockFacts = std::tuple<std::string, std::uint16_t, std::string, std::string, milliseconds>;
using LoadFacts = std::tuple<std::string, std::string, milliseconds>;

// What a case expects of the request plan; rule ids are left out (they are new per run).
struct Expected {
  std::vector<HeaderOp> request_header_ops;
  std::vector<HeaderOp> response_header_ops;
  std::optional<std::string> target_url;
  std::optional<BodyRewrite> rewrite_body;
  std::optional<std::string> blocked_by;
  std::optional<std::string> breakpoint_rule;
  // The mock's rule name, status, content type, body and delay.
  std::optional<MockFacts> mock;
  // The local file's rule name, path and delay.
  std::optional<LoadFacts> map_local;
  milliseconds delay{0};
};

struct RequestCase {
  const char* label;
  std::vector<ProxyRule> rules;
  Expected expected;
};

std::ostream& operator<<(std::ostream& out, const RequestCase& c) {
  return out << c.label;
}

class RequestPlanTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestPlanTest, FoldsTheApplyingRulesInOrder) {
  const RequestCase& c = GetParam();
  const RequestRulePlan plan = request_plan(c.rules);
  const Expected& want = c.expected;
  EXPECT_EQ(plan.request_header_ops, want.request_header_ops);
  EXPECT_EQ(plan.response_header_ops, want.response_header_ops);
  EXPECT_EQ(plan.target_url, want.target_url);
  EXPECT_EQ(plan.rewrite_body, want.rewrite_body);
  EXPECT_EQ(plan.blocked_by, want.blocked_by);
  EXPECT_EQ(plan.breakpoint_rule, want.breakpoint_rule);
  EXPECT_EQ(plan.delay, want.delay);
  ASSERT_EQ(plan.mock.has_value(), want.mock.has_value());
  if (want.mock) {
    ASSERT_TRUE(*plan.mock);
    const MockPlan& mock = **plan.mock;
    EXPECT_EQ(std::tie(mock.rule, mock.status, mock.content_type, mock.body, mock.delay),
              *want.mock);
    EXPECT_TRUE(mock.rule_id.has_value());
  }
  ASSERT_EQ(plan.map_local.has_value(), want.map_local.has_value());
  if (want.map_local) {
    EXPECT_EQ(std::tie(plan.map_local->rule, plan.map_local->action.path, plan.map_local->delay),
              *want.map_local);
  }
}

const std::string kText = "text/plain; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Precedence, RequestPlanTest,
    ::testing::Values(
        RequestCase{"NoApplyingRuleGivesAnEmptyPlan",
                    {rule("elsewhere", 0, {Block{}}, {HostEquals{"other.test"}})},
                    {}},
        RequestCase{
            "FirstTargetWinsAndLaterActionsStillCount",
            {rule("a", 0, {MapRemote{"https", "api.test", 8443}}),
             rule("b", 1, {RewriteUrl{"http://b.test/"}, RewriteRequestHeader{"x-b", "1"}})},
            {.request_header_ops = {{"x-b", "1"}}, .target_url = "https://api.test:8443/x/y?q=1"}},
        RequestCase{"RewriteUrlBeforeMapRemote",
                    {rule("a", 0, {RewriteUrl{"http://a.test/new"}}),
                     rule("b", 1, {MapRemote{"https", "api.test", 443}})},
                    {.target_url = "http://a.test/new"}},
        RequestCase{"BlockWinsOverALaterMockAndItsHeaderRewrites",
                    {rule("blocker", 1, {Block{}}),
                     rule("mocker", 2,
                          {RewriteResponseHeader{"x-a", "1"}, MockResponse{200, {}, "hi", {}}})},
                    {.blocked_by = "blocker"}},
        RequestCase{"BreakpointThenBlockInOneRule",
                    {rule("r", 0, {Breakpoint{}, Block{}, RewriteRequestHeader{"x-late", "1"}})},
                    {.blocked_by = "r", .breakpoint_rule = "r"}},
        RequestCase{"DelaysCountOnlyBeforeTheMock",
                    {rule("a", 0, {Delay{300}}),
                     rule("b", 1, {Delay{500}, MockResponse{201, {}, "made", {}}, Delay{1000}}),
                     rule("c", 2, {Delay{7000}})},
                    {.mock = MockFacts{"b", 201, kText, "made", milliseconds(800)},
                     .delay = milliseconds(800)}},
        RequestCase{
            "ResponseHeaderRewriteBeforeTheMockIsKept",
            {rule("r", 0, {RewriteResponseHeader{"X-A", "1"}, MockResponse{200, {}, "", {}}})},
            {.response_header_ops = {{"X-A", "1"}},
             .mock = MockFacts{"r", 200, kText, "", milliseconds(0)}}},
        RequestCase{
            "ResponseHeaderRewriteAfterTheMockIsNot",
            {rule("r", 0, {MockResponse{200, {}, "", {}}, RewriteResponseHeader{"X-A", "1"}})},
            {.mock = MockFacts{"r", 200, kText, "", milliseconds(0)}}},
        RequestCase{"StatusRulesNeverApplyToRequests",
                    {rule("status", 0, {RewriteResponseHeader{"x", "1"}, RewriteBody{"a", "b"}},
                          {HostEquals{"shop.test"}, StatusEquals{200}})},
                    {}},
        RequestCase{"FirstBodyRewriteOnlyAndHeaderOpsAccumulate",
                    {rule("a", 0, {RewriteBody{"x", "y"}, RewriteRequestHeader{"h", std::nullopt}}),
                     rule("b", 1, {RewriteBody{"p", "q"}, RewriteRequestHeader{"h", "2"}})},
                    {.request_header_ops = {{"h", std::nullopt}, {"h", "2"}},
                     .rewrite_body = BodyRewrite{"x", "y"}}},
        RequestCase{"FirstBreakpointNamesItsRule",
                    {rule("a", 0, {Breakpoint{}}), rule("b", 1, {Breakpoint{}})},
                    {.breakpoint_rule = "a"}},
        RequestCase{"LocalFileEndsTheWalkWithWhatToLoad",
                    {rule("a", 0, {Delay{200}, MapLocal{"~/a.json", 200, {}, {}}, Block{}}),
                     rule("b", 1, {MockResponse{200, {}, "", {}}})},
                    {.map_local = LoadFacts{"a", "~/a.json", milliseconds(200)},
                     .delay = milliseconds(200)}},
        RequestCase{"StoredDelaysBeyondTheRangeSaturate",
                    {rule("a", 0,
                          {Delay{std::numeric_limits<std::uint64_t>::max()},
                           Delay{std::numeric_limits<std::uint64_t>::max()}})},
                    {.delay = milliseconds::max()}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    MockContentType, RequestPlanTest,
    ::testing::Values(
        RequestCase{
            "ActionContentTypeFirst",
            {rule("m", 0,
                  {MockResponse{200, {{"Content-Type", "text/csv"}}, "{}", "application/x"}})},
            {.mock = MockFacts{"m", 200, "application/x", "{}", milliseconds(0)}}},
        RequestCase{"EmptyContentTypeIsKept",
                    {rule("m", 0, {MockResponse{200, {{"Content-Type", "text/csv"}}, "{}", ""}})},
                    {.mock = MockFacts{"m", 200, "", "{}", milliseconds(0)}}},
        RequestCase{"ElseTheFirstContentTypeHeader",
                    {rule("m", 0,
                          {MockResponse{200,
                                        {{"content-type", "application/json"},
                                         {"Content-Type", "text/plain"}},
                                        "{}",
                                        {}}})},
                    {.mock = MockFacts{"m", 200, "application/json", "{}", milliseconds(0)}}},
        RequestCase{"ElsePlainText",
                    {rule("m", 0, {MockResponse{404, {{"x-a", "1"}}, "gone", {}}})},
                    {.mock = MockFacts{"m", 404, kText, "gone", milliseconds(0)}}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

struct RemoteCase {
  const char* label;
  const char* url;
  const char* target;
};

class MapRemoteTest : public ::testing::TestWithParam<RemoteCase> {};

TEST_P(MapRemoteTest, KeepsTheRestOfTheUrl) {
  const RemoteCase& c = GetParam();
  MatchContext request = kRequest;
  request.url = c.url;
  const auto plan = request_plan(
      {rule("r", 0, {MapRemote{"https", "api.test", 443}}, {MethodEquals{"post"}})}, request);
  EXPECT_EQ(plan.target_url, c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, MapRemoteTest,
    ::testing::Values(
        RemoteCase{"PathAndQuery", "http://shop.test:8080/x/y?q=1", "https://api.test:443/x/y?q=1"},
        RemoteCase{"NothingAfterTheAuthority", "http://shop.test", "https://api.test:443/"},
        RemoteCase{"QueryWithoutPath", "http://shop.test?q=1", "https://api.test:443/"},
        RemoteCase{"NoScheme", "shop.test/x", "https://api.test:443/"}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

struct ResponseCase {
  const char* label;
  std::vector<ProxyRule> rules;
  std::uint16_t status;
  ResponsePlan expected;
};

std::ostream& operator<<(std::ostream& out, const ResponseCase& c) {
  return out << c.label;
}

class ResponsePlanTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponsePlanTest, GathersHeaderOpsAndTheFirstBodyRewrite) {
  const ResponseCase& c = GetParam();
  EXPECT_EQ(response_plan(c.rules, c.status), c.expected);
}

const ProxyRule kOn404 =
    rule("on 404", 0, {RewriteResponseHeader{"x-missing", "1"}}, {StatusEquals{404}});

INSTANTIATE_TEST_SUITE_P(
    Phases, ResponsePlanTest,
    ::testing::Values(
        ResponseCase{"StatusRuleOnItsStatus", {kOn404}, 404, {{{"x-missing", "1"}}, {}}},
        ResponseCase{"StatusRuleOnAnother", {kOn404}, 200, {}},
        ResponseCase{"RuleWithoutStatusOnEveryStatus",
                     {rule("any", 0, {RewriteResponseHeader{"x", std::nullopt}})},
                     503,
                     {{{"x", std::nullopt}}, {}}},
        ResponseCase{"SameNameFromTwoRulesInOrder",
                     {rule("b", 1, {RewriteResponseHeader{"x", "2"}}),
                      rule("a", 0, {RewriteResponseHeader{"x", "1"}})},
                     200,
                     {{{"x", "1"}, {"x", "2"}}, {}}},
        ResponseCase{"FirstBodyRewriteOnly",
                     {rule("a", 0, {RewriteBody{"x", "y"}}), rule("b", 1, {RewriteBody{"p", "q"}})},
                     200,
                     {{}, BodyRewrite{"x", "y"}}},
        ResponseCase{"StatusHoldsButAnotherConditionDoesNot",
                     {rule("r", 0, {RewriteResponseHeader{"x", "1"}},
                           {StatusEquals{500}, HostEquals{"other.test"}})},
                     500,
                     {}},
        ResponseCase{
            "BlocksAndMocksNeitherCountNorEndTheWalk",
            {rule("a", 0,
                  {Block{}, MockResponse{200, {}, "", {}}, RewriteResponseHeader{"x", "1"}}),
             rule("b", 1, {RewriteResponseHeader{"y", "2"}})},
            200,
            {{{"x", "1"}, {"y", "2"}}, {}}},
        ResponseCase{"NoRules", {}, 200, {}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(RuleAnswerTest, BlockAndRuleErrorAnswers) {
  const MockPlan block = block_mock("No ads", milliseconds(5));
  EXPECT_EQ(block, (MockPlan{"No ads",
                             std::nullopt,
                             403,
                             {{"content-type", "text/plain; charset=utf-8"}},
                             "text/plain; charset=utf-8",
                             "Blocked by Tamberlow rule: No ads",
                             milliseconds(5)}));
  const MockPlan error = rule_error_mock("Map Local path must not be empty", milliseconds(7));
  EXPECT_EQ(error, (MockPlan{"Rule error",
                             std::nullopt,
                             500,
                             {},
                             "text/plain; charset=utf-8",
                             "Tamberlow rule error: Map Local path must not be empty",
                             milliseconds(7)}));
}

}  // namespace
}  // namespace tamberlow::traffic_rules
