#include "tamberlow/traffic_rules/rule_json.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tamberlow::traffic_rules {
namespace {

constexpr std::string_view kId = "0190f5b2-7c3a-7def-8123-456789abcdef";

// A rule text with `matchers` and `actions` filled in.
std::string rule_text(std::string_view matchers, std::string_view actions) {
  return std::string(R"({"id":")") + std::string(kId) +
         R"(","name":"r","enabled":true,"priority":7,"matchers":)" + std::string(matchers) +
         R"(,"actions":)" + std::string(actions) +
         R"(,"createdAt":"2026-01-02T03:04:05.006Z","updatedAt":"2026-01-02T04:04:05.006+01:00"})";
}

// ---------------------------------------------------------------------------------------------
// Reading: what each text reads as, written back, or the reader's exact error

enum class Reads { Rule, Conditions, Actions, Header };

struct ReadCase {
  const char* label;
  Reads what;
  std::string input;
  // The record written back, or the error with its position.
  std::string expected;
  bool fails = false;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c) {
  return out << c.label;
}

std::expected<std::string, common::json::JsonError> read_and_write(Reads what,
                                                                   std::string_view input) {
  auto write = [](const auto& read) -> std::expected<std::string, common::json::JsonError> {
    if (!read) return std::unexpected(read.error());
    return common::json::to_text(*read);
  };
  switch (what) {
    case Reads::Rule:
      return write(proxy_rule_from_json(input));
    case Reads::Conditions:
      return write(match_conditions_from_json(input));
    case Reads::Actions:
      return write(rule_actions_from_json(input));
    case Reads::Header:
      return write(common::json::from_text<RuleHeader>(input));
  }
  return {};
}

class RuleJsonReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RuleJsonReadTest, ReadsOrNamesTheFirstFault) {
  const ReadCase& c = GetParam();
  auto result = read_and_write(c.what, c.input);
  if (c.fails) {
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().message(), c.expected);
  } else {
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleJsonReadTest,
    ::testing::Values(
        // Defaults and optionals.
        ReadCase{"MapLocalDefaults", Reads::Actions, R"([{"type":"mapLocal","path":"/tmp/a"}])",
                 R"([{"type":"mapLocal","path":"/tmp/a","status":200,"headers":[],)"
                 R"("contentType":null}])"},
        ReadCase{
            "MapLocalNullContentType", Reads::Actions,
            R"([{"type":"mapLocal","path":"p","contentType":null,"status":201}])",
            R"([{"type":"mapLocal","path":"p","status":201,"headers":[],"contentType":null}])"},
        ReadCase{"NullOnDefaultedStatusRefused", Reads::Actions,
                 R"([{"type":"mapLocal","path":"p","status":null}])",
                 "invalid type: null, expected u16 at line 1 column 44", true},
        ReadCase{"NullOnDefaultedHeadersRefused", Reads::Actions,
                 R"([{"type":"mockResponse","status":200,"headers":null}])",
                 "invalid type: null, expected a sequence at line 1 column 51", true},
        ReadCase{"MockWithStatusOnly", Reads::Actions, R"([{"type":"mockResponse","status":404}])",
                 R"([{"type":"mockResponse","status":404,"headers":[],"body":"",)"
                 R"("contentType":null}])"},
        ReadCase{"MockWithoutStatus", Reads::Actions, R"([{"type":"mockResponse","body":"x"}])",
                 "missing field `status` at line 1 column 35", true},
        ReadCase{"HeaderRewriteRemovals", Reads::Actions,
                 R"([{"type":"rewriteRequestHeader","name":"A"},)"
                 R"({"value":null,"type":"rewriteResponseHeader","name":"B"}])",
                 R"([{"type":"rewriteRequestHeader","name":"A","value":null},)"
                 R"({"type":"rewriteResponseHeader","name":"B","value":null}])"},
        ReadCase{"RuleWithoutDescription", Reads::Rule, rule_text("[]", "[]"),
                 std::string(R"({"id":")") + std::string(kId) +
                     R"(","name":"r","description":null,"enabled":true,"priority":7,)"
                     R"("matchers":[],"actions":[],"createdAt":"2026-01-02T03:04:05.006Z",)"
                     R"("updatedAt":"2026-01-02T03:04:05.006Z"})"},
        ReadCase{"RuleWithoutPriority", Reads::Rule,
                 R"({"id":"0190f5b2-7c3a-7def-8123-456789abcdef","name":"r","enabled":true,)"
                 R"("matchers":[],"actions":[],"createdAt":"2026-01-02T03:04:05Z",)"
                 R"("updatedAt":"2026-01-02T03:04:05Z"})",
                 "missing field `priority` at line 1 column 168", true},
        ReadCase{"RuleWithoutEnabled", Reads::Rule,
                 R"({"id":"0190f5b2-7c3a-7def-8123-456789abcdef","name":"r","priority":1,)"
                 R"("matchers":[],"actions":[],"createdAt":"2026-01-02T03:04:05Z",)"
                 R"("updatedAt":"2026-01-02T03:04:05Z"})",
                 "missing field `enabled` at line 1 column 166", true},
        // Tags.
        ReadCase{"TypeAfterTheOtherMembers", Reads::Actions,
                 R"([{"path":"/p","status":202,"type":"mapLocal"}])",
                 R"([{"type":"mapLocal","path":"/p","status":202,"headers":[],)"
                 R"("contentType":null}])"},
        ReadCase{"TagInOtherCase", Reads::Actions, R"([{"type":"MapLocal","path":"p"}])",
                 "unknown variant `MapLocal`, expected one of `mapLocal`, `mockResponse`, "
                 "`mapRemote`, `rewriteUrl`, `rewriteRequestHeader`, `rewriteResponseHeader`, "
                 "`rewriteBody`, `block`, `delay`, `breakpoint` at line 1 column 19",
                 true},
        ReadCase{"UnknownConditionTag", Reads::Conditions, R"([{"type":"hostIs","value":"a"}])",
                 "unknown variant `hostIs`, expected one of `hostEquals`, `hostContains`, "
                 "`pathStartsWith`, `methodEquals`, `headerEquals`, `statusEquals`, "
                 "`urlContains` at line 1 column 17",
                 true},
        ReadCase{"NoType", Reads::Conditions, R"([{"value":"a"}])",
                 "missing field `type` at line 1 column 14", true},
        ReadCase{"TypeTwice", Reads::Conditions,
                 R"([{"type":"hostEquals","value":"a","type":"hostEquals"}])",
                 "duplicate field `type` at line 1 column 41", true},
        ReadCase{"MemberTwice", Reads::Conditions,
                 R"([{"type":"hostEquals","value":"a","value":"b"}])",
                 "duplicate field `value` at line 1 column 42", true},
        ReadCase{"TypeNotText", Reads::Conditions, R"([{"type":1,"value":"a"}])",
                 "invalid type: integer `1`, expected variant identifier at line 1 column 10",
                 true},
        ReadCase{"ConditionNotAnObject", Reads::Conditions, R"([["hostEquals","a"]])",
                 "invalid type: sequence, expected internally tagged enum MatchCondition at line 1 "
                 "column 1",
                 true},
        ReadCase{"ActionNotAnObject", Reads::Actions, R"(["block"])",
                 "invalid type: string \"block\", expected internally tagged enum RuleAction at "
                 "line 1 column 8",
                 true},
        ReadCase{"UnitVariantKeepsNothingElse", Reads::Actions,
                 R"([{"type":"block","status":403},{"x":[1],"type":"breakpoint"}])",
                 R"([{"type":"block"},{"type":"breakpoint"}])"},
        // Numbers by width.
        ReadCase{"StatusAsText", Reads::Conditions, R"([{"type":"statusEquals","value":"200"}])",
                 "invalid type: string \"200\", expected u16 at line 1 column 37", true},
        ReadCase{"StatusOutOfRange", Reads::Conditions,
                 R"([{"type":"statusEquals","value":70000}])",
                 "invalid value: integer `70000`, expected u16 at line 1 column 37", true},
        ReadCase{"NegativePort", Reads::Actions,
                 R"([{"type":"mapRemote","scheme":"http","host":"h","port":-1}])",
                 "invalid value: integer `-1`, expected u16 at line 1 column 57", true},
        ReadCase{"FractionalDelay", Reads::Actions, R"([{"type":"delay","milliseconds":1.0}])",
                 "invalid type: floating point `1.0`, expected u64 at line 1 column 35", true},
        ReadCase{"LargestDelay", Reads::Actions,
                 R"([{"type":"delay","milliseconds":18446744073709551615}])",
                 R"([{"type":"delay","milliseconds":18446744073709551615}])"},
        ReadCase{"NegativePriority", Reads::Rule,
                 R"({"priority":-1,"id":"0190f5b2-7c3a-7def-8123-456789abcdef"})",
                 "invalid value: integer `-1`, expected u32 at line 1 column 14", true},
        ReadCase{"PriorityAboveU32", Reads::Rule, R"({"priority":4294967296})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 22", true},
        // Unknown members are dropped everywhere.
        ReadCase{"UnknownMembersDropped", Reads::Actions,
                 R"([{"type":"mockResponse","status":200,"extra":true,)"
                 R"("headers":[{"name":"a","value":"b","x":null}]}])",
                 R"([{"type":"mockResponse","status":200,"headers":[{"name":"a","value":"b"}],)"
                 R"("body":"","contentType":null}])"},
        ReadCase{"UnknownRuleMemberDropped", Reads::Rule,
                 R"({"enabled":false,"priority":0,"name":"n","matchers":[],"actions":[],)"
                 R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z",)"
                 R"("id":"0190f5b2-7c3a-7def-8123-456789abcdef","colour":"red"})",
                 R"({"id":"0190f5b2-7c3a-7def-8123-456789abcdef","name":"n","description":null,)"
                 R"("enabled":false,"priority":0,"matchers":[],"actions":[],)"
                 R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z"})"},
        // The array forms of a rule and a header.
        ReadCase{
            "RuleAsNineElements", Reads::Rule,
            R"(["0190f5b2-7c3a-7def-8123-456789abcdef","n",null,true,3,)"
            R"([{"type":"methodEquals","value":"GET"}],[{"type":"block"}],)"
            R"("2026-01-02T03:04:05Z","2026-01-02T03:04:05Z"])",
            R"({"id":"0190f5b2-7c3a-7def-8123-456789abcdef","name":"n","description":null,)"
            R"("enabled":true,"priority":3,"matchers":[{"type":"methodEquals","value":"GET"}],)"
            R"("actions":[{"type":"block"}],"createdAt":"2026-01-02T03:04:05Z",)"
            R"("updatedAt":"2026-01-02T03:04:05Z"})"},
        ReadCase{"RuleAsTooFewElements", Reads::Rule, R"(["0190f5b2-7c3a-7def-8123-456789abcdef"])",
                 "invalid length 1, expected struct ProxyRule with 9 elements at line 1 column 40",
                 true},
        ReadCase{"RuleNotARecord", Reads::Rule, "true",
                 "invalid type: boolean `true`, expected struct ProxyRule at line 1 column 4",
                 true},
        ReadCase{"HeaderAsArray", Reads::Header, R"(["X-A","1"])", R"({"name":"X-A","value":"1"})"},
        ReadCase{"HeaderNotARecord", Reads::Header, R"("X-A")",
                 "invalid type: string \"X-A\", expected struct RuleHeader at line 1 column 5",
                 true},
        ReadCase{"HeaderWithoutValue", Reads::Header, R"({"name":"X-A"})",
                 "missing field `value` at line 1 column 14", true},
        // Leaf forms.
        ReadCase{"IdNotAUuid", Reads::Rule, R"({"id":"rule-1"})",
                 "UUID parsing failed: invalid length: expected 32 or 36 characters, found 6 at "
                 "line 1 column 14",
                 true},
        ReadCase{"TimeWithoutOffset", Reads::Rule, R"({"createdAt":"2026-01-02T03:04:05"})",
                 "invalid date-time: premature end of input at line 1 column 34", true}),
    [](const auto& case_info) { return case_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Writing: every variant, empty lists and absent optionals come back as they were

ProxyRule full_rule() {
  ProxyRule rule;
  rule.id = *common::Uuid::parse(kId);
  rule.name = "All \"kinds\"\n";
  rule.description = "d\u00e9";
  rule.enabled = false;
  rule.priority = 4294967295u;
  rule.matchers = {HostEquals{"a.test"},   HostContains{"b"},        PathStartsWith{"/p"},
                   MethodEquals{"PUT"},    HeaderEquals{"X-A", "1"}, StatusEquals{65535},
                   UrlContains{"?debug=1"}};
  rule.actions = {MapLocal{"/f", 201, {{"a", "1"}, {"a", "2"}}, "text/plain"},
                  MockResponse{503, {}, "body", std::nullopt},
                  MapRemote{"https", "other.test", 8443},
                  RewriteUrl{"https://x.test/"},
                  RewriteRequestHeader{"X-R", std::nullopt},
                  RewriteResponseHeader{"X-S", ""},
                  RewriteBody{"a", ""},
                  Block{},
                  Delay{18446744073709551615u},
                  Breakpoint{}};
  rule.created_at = *common::parse_rfc3339_checked("2026-01-02T03:04:05.006Z");
  rule.updated_at = *common::parse_rfc3339_checked("2026-03-04T05:06:07Z");
  return rule;
}

TEST(RuleJsonWriteTest, EveryVariantRoundTrips) {
  const ProxyRule rule = full_rule();
  const std::string text = serialize_proxy_rule(rule);
  auto back = proxy_rule_from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, rule);

  ProxyRule bare = rule;
  bare.description.reset();
  bare.matchers.clear();
  bare.actions.clear();
  auto bare_back = proxy_rule_from_json(serialize_proxy_rule(bare));
  ASSERT_TRUE(bare_back) << bare_back.error().message();
  EXPECT_EQ(*bare_back, bare);

  auto matchers = match_conditions_from_json(serialize_match_condition(rule.matchers));
  ASSERT_TRUE(matchers) << matchers.error().message();
  EXPECT_EQ(*matchers, rule.matchers);
  auto actions = rule_actions_from_json(serialize_rule_action(rule.actions));
  ASSERT_TRUE(actions) << actions.error().message();
  EXPECT_EQ(*actions, rule.actions);
}

TEST(RuleJsonWriteTest, CompactTypeFirstEveryMemberPresent) {
  EXPECT_EQ(serialize_proxy_rule(full_rule()),
            R"({"id":"0190f5b2-7c3a-7def-8123-456789abcdef","name":"All \"kinds\"\n",)"
            "\"description\":\"d\u00e9\",\"enabled\":false,\"priority\":4294967295,"
            R"("matchers":[{"type":"hostEquals","value":"a.test"},)"
            R"({"type":"hostContains","value":"b"},{"type":"pathStartsWith","value":"/p"},)"
            R"({"type":"methodEquals","value":"PUT"},)"
            R"({"type":"headerEquals","name":"X-A","value":"1"},)"
            R"({"type":"statusEquals","value":65535},{"type":"urlContains","value":"?debug=1"}],)"
            R"("actions":[{"type":"mapLocal","path":"/f","status":201,)"
            R"("headers":[{"name":"a","value":"1"},{"name":"a","value":"2"}],)"
            R"("contentType":"text/plain"},)"
            R"({"type":"mockResponse","status":503,"headers":[],"body":"body","contentType":null},)"
            R"({"type":"mapRemote","scheme":"https","host":"other.test","port":8443},)"
            R"({"type":"rewriteUrl","value":"https://x.test/"},)"
            R"({"type":"rewriteRequestHeader","name":"X-R","value":null},)"
            R"({"type":"rewriteResponseHeader","name":"X-S","value":""},)"
            R"({"type":"rewriteBody","find":"a","replace":""},{"type":"block"},)"
            R"({"type":"delay","milliseconds":18446744073709551615},{"type":"breakpoint"}],)"
            R"("createdAt":"2026-01-02T03:04:05.006Z","updatedAt":"2026-03-04T05:06:07Z"})");
}

TEST(RuleJsonWriteTest, ValuesKeepMembersOrderedByKey) {
  const ProxyRule rule = full_rule();
  const nlohmann::json actions = rule_action_to_value(rule.actions);
  EXPECT_EQ(actions.at(0).dump(),
            R"({"contentType":"text/plain","headers":[{"name":"a","value":"1"},)"
            R"({"name":"a","value":"2"}],"path":"/f","status":201,"type":"mapLocal"})");
  EXPECT_EQ(match_condition_to_value(rule.matchers).at(4).dump(),
            R"({"name":"X-A","type":"headerEquals","value":"1"})");
  EXPECT_EQ(rule_headers_to_value(std::get<MapLocal>(rule.actions[0]).headers).dump(),
            R"([{"name":"a","value":"1"},{"name":"a","value":"2"}])");

  // The value readers take back what the value writers give.
  auto read = rule_actions_from_value(nlohmann::ordered_json::parse(actions.dump()));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, rule.actions);
  auto one = match_condition_from_value(nlohmann::ordered_json::parse(R"({"type":"block"})"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(),
            "unknown variant `block`, expected one of `hostEquals`, "
            "`hostContains`, `pathStartsWith`, `methodEquals`, "
            "`headerEquals`, `statusEquals`, `urlContains`");
}

}  // namespace
}  // namespace tamberlow::traffic_rules
