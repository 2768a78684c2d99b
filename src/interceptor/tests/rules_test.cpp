#include "tamberlow/interceptor/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::interceptor {
namespace {

namespace json = common::json;

const common::Uuid kId1 = *common::Uuid::parse("00000000-0000-7000-8000-000000000001");
const common::Uuid kId2 = *common::Uuid::parse("00000000-0000-7000-8000-000000000002");

InterceptorRule rule(std::string name, std::string pattern,
                     InterceptorAction action = InterceptorAction::Allow) {
  InterceptorRule r;
  r.id = kId1;
  r.name = std::move(name);
  r.host_pattern = std::move(pattern);
  r.action = action;
  return r;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------------------------
// validate

struct ValidateCase {
  std::string label;
  std::string name;
  std::string pattern;
  std::optional<std::string> path_prefix;
  std::optional<std::string> method;
  // Empty: valid.
  std::string reason;
};

constexpr const char* kHostMessage =
    "host pattern must be a hostname such as api.example.com, *.example.com, or *";

class Validate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, GivesTheFirstFailure) {
  const ValidateCase& c = GetParam();
  InterceptorRule r = rule(c.name, c.pattern);
  r.path_prefix = c.path_prefix;
  r.method = c.method;
  auto result = r.validate();
  if (c.reason.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), InterceptorErrorKind::InvalidRule);
    EXPECT_EQ(result.error().message(), "invalid interceptor rule: " + c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(
        ValidateCase{"Star", "n", "*", {}, {}, ""},
        ValidateCase{"StarWithSpaces", "n", " * ", {}, {}, ""},
        ValidateCase{"WildcardDomain", "n", "*.example.com", {}, {}, ""},
        ValidateCase{"UnderscoreAndHyphen", "n", "api_v2.my-site.example.com", {}, {}, ""},
        ValidateCase{"SingleLabel", "n", "localhost", {}, {}, ""},
        ValidateCase{"Ipv4", "n", "10.0.0.1", {}, {}, ""},
        ValidateCase{"UpperCase", "n", "Example.COM", {}, {}, ""},
        ValidateCase{"StarDot", "n", "*.", {}, {}, kHostMessage},
        ValidateCase{"TwoStars", "n", "**", {}, {}, kHostMessage},
        ValidateCase{"TwoWildcardLabels", "n", "*.*.example.com", {}, {}, kHostMessage},
        ValidateCase{"StarInsideLabel", "n", "a*b.example.com", {}, {}, kHostMessage},
        ValidateCase{"Port", "n", "example.com:8080", {}, {}, kHostMessage},
        ValidateCase{"Path", "n", "example.com/path", {}, {}, kHostMessage},
        ValidateCase{"InnerSpace", "n", "example .com", {}, {}, kHostMessage},
        // U+00A0 is white space to trimming but not an ASCII space.
        ValidateCase{"InnerNoBreakSpace", "n", "example\u00a0.com", {}, {}, kHostMessage},
        ValidateCase{"LeadingDot", "n", ".example.com", {}, {}, kHostMessage},
        ValidateCase{"TrailingDot", "n", "example.com.", {}, {}, kHostMessage},
        ValidateCase{"EmptyLabel", "n", "a..b", {}, {}, kHostMessage},
        ValidateCase{"BracketedIpv6", "n", "[::1]", {}, {}, kHostMessage},
        ValidateCase{"NonAsciiLetter", "n", "m\u00fcnchen.de", {}, {}, kHostMessage},
        ValidateCase{"EmptyPattern", "n", " \t", {}, {}, "host pattern must not be empty"},
        ValidateCase{"EmptyName", "", "*", {}, {}, "rule name must not be empty"},
        ValidateCase{"NameOfSpaces", "   ", "*", {}, {}, "rule name must not be empty"},
        // The name is checked before the pattern.
        ValidateCase{"NameBeforePattern", "", "", {}, {}, "rule name must not be empty"},
        ValidateCase{"Name160", repeat("a", 160), "*", {}, {}, ""},
        ValidateCase{"Name160MultiByte", repeat("\u00e9", 160), "*", {}, {}, ""},
        ValidateCase{"Name160Trimmed", "  " + repeat("a", 160) + "  ", "*", {}, {}, ""},
        ValidateCase{
            "Name161", repeat("a", 161), "*", {}, {}, "rule name must be 160 characters or fewer"},
        ValidateCase{"PrefixSlash", "n", "*", "/api", {}, ""},
        ValidateCase{"PrefixTrimmed", "n", "*", "  /api  ", {}, ""},
        ValidateCase{"PrefixWithoutSlash",
                     "n",
                     "*",
                     "api",
                     {},
                     "path prefix must be empty or start with '/'"},
        ValidateCase{
            "PrefixOnlySpaces", "n", "*", "  ", {}, "path prefix must be empty or start with '/'"},
        ValidateCase{"PrefixCarriageReturn",
                     "n",
                     "*",
                     "/api\r",
                     {},
                     "path prefix must not contain newlines"},
        ValidateCase{
            "PrefixInnerLineFeed", "n", "*", "/a\nb", {}, "path prefix must not contain newlines"},
        ValidateCase{"MethodUpper", "n", "*", {}, "GET", ""},
        ValidateCase{"MethodLower", "n", "*", {}, "get", ""},
        ValidateCase{
            "MethodDigit", "n", "*", {}, "GET1", "method must be empty or contain only letters"},
        ValidateCase{"MethodHyphen",
                     "n",
                     "*",
                     {},
                     "M-SEARCH",
                     "method must be empty or contain only letters"},
        ValidateCase{
            "MethodSpaces", "n", "*", {}, "  ", "method must be empty or contain only letters"}),
    [](const auto& param_info) { return param_info.param.label; });

// ---------------------------------------------------------------------------------------------
// host_matches and matches

struct HostCase {
  std::string pattern;
  std::string host;
  bool expected;
};

TEST(HostMatches, FollowsThePatternShapes) {
  const std::vector<HostCase> cases = {
      {"*", "anything.example", true},
      {"*", "", true},
      {" * ", "example.com", true},
      {"*.example.com", "api.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "API.Example.COM.", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "badexample.com", false},
      {"*.example.com", ".example.com", true},
      {"example.com", "EXAMPLE.com..", true},
      {"Example.Com.", "example.com", true},
      {"example.com", "api.example.com", false},
      {"example.com", "example.co", false},
      {"", "", true},
      {"", "example.com", false},
      // A pattern of a star and a dot normalises to the star.
      {"*.", "example.com", true},
  };
  for (const HostCase& c : cases) {
    EXPECT_EQ(host_matches(c.pattern, c.host), c.expected)
        << "pattern '" << c.pattern << "' host '" << c.host << "'";
  }
}

struct MatchCase {
  std::optional<std::string> path_prefix;
  std::optional<std::string> method;
  std::string request_method;
  std::string path;
  bool expected;
};

TEST(RuleMatches, NarrowsByPathPrefixAndMethod) {
  const std::vector<MatchCase> cases = {
      {{}, {}, "POST", "/anything", true},      {{}, "GET", "get", "/", true},
      {{}, " get ", "GET", "/", true},          {{}, "GET", "GETS", "/", false},
      {{}, "GET", "POST", "/", false},          {{}, "  ", "GET", "/", false},
      {"/api", {}, "GET", "/api/users", true},  {"/api", {}, "GET", "/apiary", true},
      {"/api", {}, "GET", "/API", false},       {"/api", {}, "GET", "/ap", false},
      {" /api ", {}, "GET", "/api", true},      {"  ", {}, "GET", "/whatever", true},
      {"/api", "POST", "POST", "/api/x", true}, {"/api", "POST", "GET", "/api/x", false},
  };
  for (const MatchCase& c : cases) {
    InterceptorRule r = rule("n", "example.com");
    r.path_prefix = c.path_prefix;
    r.method = c.method;
    EXPECT_EQ(r.matches(c.request_method, "example.com", c.path), c.expected)
        << "prefix " << c.path_prefix.value_or("(none)") << " method "
        << c.method.value_or("(none)") << " request " << c.request_method << " " << c.path;
  }
}

TEST(RuleMatches, NeedsTheHostAndAnEnabledRule) {
  InterceptorRule r = rule("n", "*.example.com");
  EXPECT_TRUE(r.matches("GET", "api.example.com", "/"));
  EXPECT_FALSE(r.matches("GET", "example.com", "/"));
  r.enabled = false;
  EXPECT_FALSE(r.matches("GET", "api.example.com", "/"));
}

// ---------------------------------------------------------------------------------------------
// execution_order and the decision of a rule list

std::vector<std::string> names(const std::vector<const InterceptorRule*>& order) {
  std::vector<std::string> out;
  for (const InterceptorRule* r : order) out.push_back(r->name + "/" + r->id.to_string());
  return out;
}

TEST(ExecutionOrder, KeepsEnabledRulesByNameBytesThenId) {
  std::vector<InterceptorRule> rules = {rule("a", "*"),    rule("b", "*"),    rule("B", "*"),
                                        rule("same", "*"), rule("same", "*"), rule("ab", "*")};
  rules[0].enabled = false;
  rules[3].id = kId2;
  rules[4].id = kId1;
  auto order = InterceptorRule::execution_order(rules);
  const std::string one = kId1.to_string();
  const std::string two = kId2.to_string();
  EXPECT_EQ(names(order), (std::vector<std::string>{"B/" + one, "ab/" + one, "b/" + one,
                                                    "same/" + one, "same/" + two}));
  // References into the input, which stays as it was.
  EXPECT_EQ(order.front(), &rules[2]);
  EXPECT_EQ(rules[0].name, "a");
}

TEST(ExecutionOrder, ComparesNamesAsUnsignedBytes) {
  std::vector<InterceptorRule> rules = {rule("\u00e9", "*"), rule("z", "*")};
  auto order = InterceptorRule::execution_order(rules);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0]->name, "z");
}

struct DecideCase {
  std::string label;
  std::vector<InterceptorRule> rules;
  std::string host;
  RuleVerdict expected;
};

class Decide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(Decide, WalksTheExecutionOrder) {
  const DecideCase& c = GetParam();
  auto order = InterceptorRule::execution_order(c.rules);
  EXPECT_EQ(decide(order, "GET", c.host, "/"), c.expected);
}

const RuleVerdict kAllowed{RuleVerdict::Kind::Allow, {}};
const RuleVerdict kHeld{RuleVerdict::Kind::Hold, {}};
RuleVerdict blocked_by(std::string name) {
  return {RuleVerdict::Kind::Block, std::move(name)};
}
InterceptorRule block(std::string name, std::string pattern) {
  return rule(std::move(name), std::move(pattern), InterceptorAction::Block);
}
InterceptorRule disabled(InterceptorRule r) {
  r.enabled = false;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decide,
    ::testing::Values(DecideCase{"BlockAfterAllowWins",
                                 {rule("a", "*"), block("z", "ads.example.com")},
                                 "ads.example.com",
                                 blocked_by("z")},
                      DecideCase{"BlockBeforeAllowWins",
                                 {block("a", "ads.example.com"), rule("z", "*")},
                                 "ads.example.com",
                                 blocked_by("a")},
                      DecideCase{"AllowWhenNoBlockMatches",
                                 {rule("a", "*"), block("z", "ads.example.com")},
                                 "example.com",
                                 kAllowed},
                      DecideCase{"FirstOfTwoBlocksInOrder",
                                 {block("b1", "*"), block("a1", "*.example.com")},
                                 "x.example.com",
                                 blocked_by("a1")},
                      DecideCase{"NoRulesHold", {}, "example.com", kHeld},
                      DecideCase{"NoMatchHolds",
                                 {rule("a", "other.com"), block("b", "*.other.com")},
                                 "example.com",
                                 kHeld},
                      DecideCase{"DisabledRulesIgnored",
                                 {disabled(block("a", "*")), disabled(rule("b", "*"))},
                                 "example.com",
                                 kHeld}),
    [](const auto& param_info) { return param_info.param.label; });

// ---------------------------------------------------------------------------------------------
// JSON forms

constexpr std::string_view kRuleJson =
    R"({"id":"00000000-0000-7000-8000-000000000001","name":"Block ads","enabled":true,)"
    R"("action":"block","hostPattern":"*.ads.example","pathPrefix":null,"method":"GET",)"
    R"("createdAt":"2026-01-31T08:05:09Z","updatedAt":"2026-01-31T08:05:09.500Z"})";

InterceptorRule expected_rule() {
  InterceptorRule r = rule("Block ads", "*.ads.example", InterceptorAction::Block);
  r.method = "GET";
  r.created_at = *common::parse_rfc3339("2026-01-31T08:05:09Z");
  r.updated_at = *common::parse_rfc3339("2026-01-31T08:05:09.5Z");
  return r;
}

TEST(RuleJson, WritesAllNineKeysInOrderAndReadsThemBack) {
  InterceptorRule r = expected_rule();
  EXPECT_EQ(json::to_text(r), kRuleJson);
  auto back = json::from_text<InterceptorRule>(kRuleJson);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);
}

struct ReadCase {
  std::string label;
  std::string text;
  // Empty: reads as expected_rule().
  std::string error;
};

class RuleJsonRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RuleJsonRead, AcceptsTheListedFormsOnly) {
  const ReadCase& c = GetParam();
  auto read = json::from_text<InterceptorRule>(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, expected_rule());
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().reason(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuleJsonRead,
    ::testing::Values(
        ReadCase{"AnyOrderUnknownKeysMissingPrefix",
                 R"({"extra":[1],"updatedAt":"2026-01-31T09:05:09.5+01:00","method":"GET",)"
                 R"("createdAt":"2026-01-31T08:05:09Z","hostPattern":"*.ads.example",)"
                 R"("action":"block","enabled":true,"name":"Block ads",)"
                 R"("id":"{00000000-0000-7000-8000-000000000001}"})",
                 ""},
        ReadCase{"ArrayOfNine",
                 R"(["00000000000070008000000000000001","Block ads",true,"block",)"
                 R"("*.ads.example",null,"GET","2026-01-31T08:05:09Z",)"
                 R"("2026-01-31T08:05:09.5Z"])",
                 ""},
        ReadCase{"ActionAsUnitObject",
                 R"({"id":"00000000-0000-7000-8000-000000000001","name":"Block ads",)"
                 R"("enabled":true,"action":{"block":null},"hostPattern":"*.ads.example",)"
                 R"("method":"GET","createdAt":"2026-01-31T08:05:09Z",)"
                 R"("updatedAt":"2026-01-31T08:05:09.5Z"})",
                 ""},
        ReadCase{"MissingHostPattern",
                 R"({"id":"00000000-0000-7000-8000-000000000001","name":"Block ads",)"
                 R"("enabled":true,"action":"block","createdAt":"2026-01-31T08:05:09Z",)"
                 R"("updatedAt":"2026-01-31T08:05:09.5Z"})",
                 "missing field `hostPattern`"},
        ReadCase{"DuplicateName",
                 R"({"id":"00000000-0000-7000-8000-000000000001","name":"a","name":"b",)"
                 R"("enabled":true,"action":"block","hostPattern":"*",)"
                 R"("createdAt":"2026-01-31T08:05:09Z","updatedAt":"2026-01-31T08:05:09Z"})",
                 "duplicate field `name`"},
        ReadCase{"CapitalisedAction",
                 R"({"id":"00000000-0000-7000-8000-000000000001","name":"a","enabled":true,)"
                 R"("action":"Allow","hostPattern":"*","createdAt":"2026-01-31T08:05:09Z",)"
                 R"("updatedAt":"2026-01-31T08:05:09Z"})",
                 "unknown variant `Allow`, expected `allow` or `block`"},
        ReadCase{"ShortArray", R"(["00000000-0000-7000-8000-000000000001","a",true,"allow","*"])",
                 "invalid length 5, expected struct InterceptorRule with 9 elements"}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(ActionJson, ReadsTheTwoTextsAndTheirUnitObjects) {
  EXPECT_EQ(json::from_text<InterceptorAction>(R"("allow")"), InterceptorAction::Allow);
  EXPECT_EQ(json::from_text<InterceptorAction>(R"("block")"), InterceptorAction::Block);
  EXPECT_EQ(json::from_text<InterceptorAction>(R"({"allow":null})"), InterceptorAction::Allow);
  EXPECT_EQ(json::from_text<InterceptorAction>(R"({"block":null})"), InterceptorAction::Block);
  for (std::string_view bad : {R"("deny")", R"("BLOCK")", R"({"block":1})", "true", "null"}) {
    EXPECT_FALSE(json::from_text<InterceptorAction>(bad).has_value()) << bad;
  }
  EXPECT_EQ(json::to_text(InterceptorAction::Block), R"("block")");
}

TEST(InterceptorErrorText, NamesTheWaitingIdInLowerCase) {
  auto id = *common::Uuid::parse("0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(InterceptorError::not_waiting(id).message(),
            "interceptor request 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b is no longer waiting");
  EXPECT_EQ(InterceptorError::decision_channel_closed().message(),
            "interceptor decision channel closed");
}

}  // namespace
}  // namespace tamberlow::interceptor
