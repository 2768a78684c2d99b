#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tamberlow/proxy_core/mock.hpp"

namespace tamberlow::proxy_core {
namespace {

using std::chrono::milliseconds;
using traffic_rules::RuleHeader;

struct OpsCase {
  const char* label;
  std::vector<RuleHeader> headers;
  std::vector<HeaderOp> ops;
  std::vector<RuleHeader> expected;
};

std::ostream& operator<<(std::ostream& out, const OpsCase& c) {
  return out << c.label;
}

class MockHeaderOpsTest : public ::testing::TestWithParam<OpsCase> {};

TEST_P(MockHeaderOpsTest, AppliesInOrder) {
  const OpsCase& c = GetParam();
  auto headers = c.headers;
  apply_mock_header_ops(headers, c.ops);
  EXPECT_EQ(headers, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MockHeaderOpsTest,
    ::testing::Values(
        OpsCase{"SetChangesTheFirstInPlace",
                {{"x-a", "1"}, {"B", "b"}, {"X-A", "3"}},
                {{"X-A", "2"}},
                {{"x-a", "2"}, {"B", "b"}, {"X-A", "3"}}},
        OpsCase{"RemoveTakesEveryOne",
                {{"x-a", "1"}, {"B", "2"}, {"X-A", "3"}},
                {{"X-A", std::nullopt}},
                {{"B", "2"}}},
        OpsCase{"SetAppendsWithTheNameAsStored", {}, {{"X-New", "v"}}, {{"X-New", "v"}}},
        OpsCase{"LaterOpsSeeEarlierOnes",
                {},
                {{"x-a", "1"}, {"X-A", "2"}, {"y", "1"}, {"y", std::nullopt}},
                {{"x-a", "2"}}},
        OpsCase{"FramingHeadersAreSkipped",
                {{"Content-Type", "text/csv"}},
                {{"Content-Type", "text/html"},
                 {"content-length", "9"},
                 {"Transfer-Encoding", "chunked"},
                 {"content-type", std::nullopt}},
                {{"Content-Type", "text/csv"}}},
        // Other managed names are listed but never sent, so they need no skipping here.
        OpsCase{"OtherManagedNamesAreListed",
                {},
                {{"Connection", "close"}},
                {{"Connection", "close"}}}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST(MockManagedHeaderTest, NamesTheEngineFramesItself) {
  for (const char* name :
       {"te", "TE", "Upgrade", "trailer", "Connection", "Keep-Alive", "content-type",
        "Content-Length", "proxy-connection", "Transfer-Encoding"}) {
    EXPECT_TRUE(is_mock_managed_header(name)) << name;
  }
  for (const char* name : {"Host", "Cache-Control", "", " te", "te ", "x-te"}) {
    EXPECT_FALSE(is_mock_managed_header(name)) << name;
  }
}

// The answers a completed request plan gives instead of the upstream's.
TEST(RuleAnswerTest, BlocksTakeNoHeaderRewritesMocksAndRuleErrorsDo) {
  traffic_rules::RequestRulePlan plan;
  plan.response_header_ops = {{"x-rule", "1"}};
  plan.delay = milliseconds(250);
  EXPECT_FALSE(rule_answer(plan)) << "nothing ended the plan";

  plan.mock = traffic_rules::MockPlan{"mocker",          common::Uuid::v7(), 201,
                                      {{"x-rule", "0"}}, "application/json", "{}",
                                      milliseconds(250)};
  auto mock = rule_answer(plan);
  ASSERT_TRUE(mock);
  EXPECT_EQ(mock->headers, (std::vector<RuleHeader>{{"x-rule", "1"}}));
  EXPECT_EQ(mock->status, 201);
  EXPECT_EQ(mock->body, "{}");

  plan.mock = std::unexpected("Map Local path must not be empty");
  auto error = rule_answer(plan);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error,
            (traffic_rules::MockPlan{"Rule error",
                                     std::nullopt,
                                     500,
                                     {{"x-rule", "1"}},
                                     "text/plain; charset=utf-8",
                                     "Tamberlow rule error: Map Local path must not be empty",
                                     milliseconds(250)}));

  plan.mock.reset();
  plan.blocked_by = "No ads";
  auto block = rule_answer(plan);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->status, 403);
  EXPECT_EQ(block->body, "Blocked by Tamberlow rule: No ads");
  EXPECT_EQ(block->headers,
            (std::vector<RuleHeader>{{"content-type", "text/plain; charset=utf-8"}}));
  EXPECT_EQ(block->delay, milliseconds(250));
}

}  // namespace
}  // namespace tamberlow::proxy_core
