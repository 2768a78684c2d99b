#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tamberlow/traffic_rules/rule.hpp"

namespace tamberlow::traffic_rules {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

ProxyRule rule(std::string name, std::vector<MatchCondition> matchers,
               std::vector<RuleAction> actions) {
  ProxyRule r;
  r.name = std::move(name);
  r.matchers = std::move(matchers);
  r.actions = std::move(actions);
  return r;
}

// A rule that passes, with one condition or one action swapped in.
ProxyRule with_condition(MatchCondition condition) {
  return rule("r", {std::move(condition)}, {Block{}});
}
ProxyRule with_action(RuleAction action) {
  return rule("r", {HostEquals{"a.test"}}, {std::move(action)});
}

struct ValidateCase {
  const char* label;
  ProxyRule rule;
  // Empty when the rule passes.
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const ValidateCase& c) {
  return out << c.label;
}

class RuleValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(RuleValidateTest, PassesOrGivesTheFirstFailingCheck) {
  const ValidateCase& c = GetParam();
  const ProxyRule before = c.rule;
  auto result = c.rule.validate();
  if (c.message.empty()) {
    EXPECT_TRUE(result) << result.error();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_EQ(c.rule, before);
}

const std::string kMockStatus = "mock status must be between 100 and 599";
const std::string kStatusOnly =
    "rules with a status matcher only support rewriteResponseHeader and rewriteBody actions";

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleValidateTest,
    ::testing::Values(
        // Name, then the presence of conditions and actions.
        ValidateCase{"Passes", with_action(Block{}), ""},
        ValidateCase{"BlankNameBeforeEverything", rule(" \t\u3000", {}, {}),
                     "rule name must not be empty"},
        ValidateCase{"Name160TwoByteLetters",
                     rule(repeat("\u00e9", 160), {HostEquals{"a"}}, {Block{}}), ""},
        ValidateCase{"Name161Letters", rule(repeat("a", 161), {}, {}),
                     "rule name must be 160 characters or fewer"},
        ValidateCase{"NameCountedUntrimmed", rule(" " + repeat("a", 159) + " ", {}, {}),
                     "rule name must be 160 characters or fewer"},
        ValidateCase{"NoMatchers", rule("r", {}, {}), "at least one matcher is required"},
        ValidateCase{"NoActions", rule("r", {HostEquals{"a"}}, {}),
                     "at least one action is required"},
        // Conditions.
        ValidateCase{"BlankConditionValue", with_condition(UrlContains{" \n"}),
                     "matcher values must not be empty"},
        ValidateCase{"BlankHostEquals", with_condition(HostEquals{""}),
                     "matcher values must not be empty"},
        ValidateCase{"HeaderWithoutName", with_condition(HeaderEquals{" ", "v"}),
                     "header matchers need a name and value"},
        ValidateCase{"HeaderWithoutValue", with_condition(HeaderEquals{"X-A", ""}),
                     "header matchers need a name and value"},
        ValidateCase{"Status99", rule("r", {StatusEquals{99}}, {RewriteBody{"a", "b"}}),
                     "status matcher must be between 100 and 599"},
        ValidateCase{"Status100", rule("r", {StatusEquals{100}}, {RewriteBody{"a", "b"}}), ""},
        ValidateCase{"Status599", rule("r", {StatusEquals{599}}, {RewriteBody{"a", "b"}}), ""},
        ValidateCase{"Status600", rule("r", {StatusEquals{600}}, {RewriteBody{"a", "b"}}),
                     "status matcher must be between 100 and 599"},
        ValidateCase{"ConditionsBeforeActions",
                     rule("r", {MethodEquals{""}}, {MapLocal{"", 0, {}, {}}}),
                     "matcher values must not be empty"},
        // Answers.
        ValidateCase{"MapLocalPathBeforeStatus", with_action(MapLocal{" ", 0, {}, {}}),
                     "Map Local needs a file path"},
        ValidateCase{"MapLocalStatus", with_action(MapLocal{"/f", 600, {}, {}}), kMockStatus},
        ValidateCase{"MockStatus99", with_action(MockResponse{99, {}, "", {}}), kMockStatus},
        ValidateCase{"HeaderNameQuotedUntrimmed",
                     with_action(MockResponse{200, {{" X-A ", "ok"}, {" X-B ", "v\r"}}, "", {}}),
                     "header ' X-B ' is invalid"},
        ValidateCase{"HeaderNameWithLineFeed", with_action(MapLocal{"/f", 200, {{"X\nA", ""}}, {}}),
                     "header 'X\nA' is invalid"},
        ValidateCase{"HeaderBlankName", with_action(MapLocal{"/f", 200, {{"  ", "v"}}, {}}),
                     "header '  ' is invalid"},
        ValidateCase{"HeadersBeforeContentType",
                     with_action(MockResponse{200, {{"", ""}}, "", "text/\nplain"}),
                     "header '' is invalid"},
        ValidateCase{"ContentTypeWithLineBreak",
                     with_action(MapLocal{"/f", 200, {{"X-A", ""}}, "text/plain\r"}),
                     "content type must not contain newlines"},
        ValidateCase{"EmptyContentTypePasses", with_action(MockResponse{200, {}, "", ""}), ""},
        // Map Remote: the scheme byte for byte, a host, a port.
        ValidateCase{"MapRemotePasses", with_action(MapRemote{"https", "h", 1}), ""},
        ValidateCase{"MapRemoteCapitalScheme", with_action(MapRemote{"HTTP", "h", 80}),
                     "Map Remote needs http/https, host, and port"},
        ValidateCase{"MapRemoteSchemeWithSpace", with_action(MapRemote{"http ", "h", 80}),
                     "Map Remote needs http/https, host, and port"},
        ValidateCase{"MapRemoteOtherScheme", with_action(MapRemote{"ws", "h", 80}),
                     "Map Remote needs http/https, host, and port"},
        ValidateCase{"MapRemoteBlankHost", with_action(MapRemote{"http", "  ", 80}),
                     "Map Remote needs http/https, host, and port"},
        ValidateCase{"MapRemotePortZero", with_action(MapRemote{"http", "h", 0}),
                     "Map Remote needs http/https, host, and port"},
        // Rewrites.
        ValidateCase{"BlankRewriteUrl", with_action(RewriteUrl{"\t"}),
                     "rewrite values must not be empty"},
        ValidateCase{"BlankFind", with_action(RewriteBody{"  ", "x"}),
                     "rewrite values must not be empty"},
        ValidateCase{"EmptyReplacePasses", with_action(RewriteBody{"a", ""}), ""},
        ValidateCase{"HeaderRewriteBlankName", with_action(RewriteRequestHeader{" ", "v"}),
                     "rewrite header name is invalid"},
        ValidateCase{"HeaderRewriteNameLineFeed", with_action(RewriteResponseHeader{"X\n", {}}),
                     "rewrite header name is invalid"},
        ValidateCase{"HeaderRewriteValueUnchecked", with_action(RewriteResponseHeader{"X", "a\nb"}),
                     ""},
        // Delays.
        ValidateCase{"Delay0", with_action(Delay{0}), ""},
        ValidateCase{"Delay60000", with_action(Delay{60000}), ""},
        ValidateCase{"Delay60001", with_action(Delay{60001}), "delay is limited to 60 seconds"},
        ValidateCase{"Breakpoint", with_action(Breakpoint{}), ""},
        // Status conditions allow only response rewrites, checked after every action.
        ValidateCase{"StatusWithDelay", rule("r", {StatusEquals{404}}, {Delay{10}}), kStatusOnly},
        ValidateCase{"StatusWithBadDelay",
                     rule("r", {StatusEquals{404}}, {RewriteBody{"a", ""}, Delay{70000}}),
                     "delay is limited to 60 seconds"},
        ValidateCase{"StatusWithResponseRewrites",
                     rule("r", {HostEquals{"h"}, StatusEquals{404}},
                          {RewriteResponseHeader{"X", {}}, RewriteBody{"a", "b"}}),
                     ""}),
    [](const auto& case_info) { return case_info.param.label; });

// Kept out of the table so that its 50 MiB bodies are built once, not for every case.
TEST(RuleValidateBodyTest, MockBodyOfFiftyMebibytesAtMost) {
  std::string body(52428800, 'x');
  EXPECT_TRUE(with_action(MockResponse{200, {}, body, {}}).validate());
  body.push_back('x');
  EXPECT_EQ(with_action(MockResponse{200, {}, body, {}}).validate().error(),
            "mock response body is limited to 50 MiB");
  EXPECT_EQ(with_action(MockResponse{0, {}, body, {}}).validate().error(), kMockStatus);
}

}  // namespace
}  // namespace tamberlow::traffic_rules
