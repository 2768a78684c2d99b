#include "tamberlow/breakpoints/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlow::breakpoints {
namespace {

namespace json = common::json;

common::Uuid uuid(std::string_view text) {
  return *common::Uuid::parse(text);
}

common::Timestamp at(std::string_view text) {
  return *common::parse_rfc3339(text);
}

constexpr std::string_view kId = "0190a6f0-0000-7000-8000-000000000001";

BreakpointRule sample_rule() {
  BreakpointRule rule;
  rule.id = uuid(kId);
  rule.name = "Orders";
  rule.enabled = true;
  rule.phase = BreakpointPhase::Response;
  rule.url_contains = "/api/orders";
  rule.method = "POST";
  rule.created_at = at("2026-03-01T10:00:00Z");
  rule.updated_at = at("2026-03-02T11:30:00.250Z");
  return rule;
}

// Either the record read or the reader's whole message.
template <class T>
using Expected = std::variant<T, std::string>;

template <class T>
void expect_read(std::string_view text, const Expected<T>& wanted) {
  auto got = json::from_text<T>(text);
  if (const auto* message = std::get_if<std::string>(&wanted)) {
    ASSERT_FALSE(got) << "read a record from " << text;
    EXPECT_EQ(got.error().message(), *message);
  } else {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, std::get<T>(wanted));
  }
}

struct RuleReadCase {
  const char* name;
  std::string text;
  Expected<BreakpointRule> wanted;
};

BreakpointRule with(std::invocable<BreakpointRule&> auto change) {
  auto rule = sample_rule();
  change(rule);
  return rule;
}

class BreakpointRuleRead : public ::testing::TestWithParam<RuleReadCase> {};

TEST_P(BreakpointRuleRead, ReadsTheObjectAndArrayForms) {
  expect_read(GetParam().text, GetParam().wanted);
}

const std::string kRuleHead =
    R"({"id":"0190a6f0-0000-7000-8000-000000000001","name":"Orders","enabled":true,)";

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakpointRuleRead,
    ::testing::Values(
        RuleReadCase{"Full",
                     kRuleHead + R"("phase":"response","urlContains":"/api/orders",)"
                                 R"("method":"POST","createdAt":"2026-03-01T10:00:00Z",)"
                                 R"("updatedAt":"2026-03-02T11:30:00.250Z"})",
                     sample_rule()},
        RuleReadCase{"MethodNullIsAbsent",
                     kRuleHead + R"("phase":"response","urlContains":"/api/orders",)"
                                 R"("method":null,"createdAt":"2026-03-01T10:00:00Z",)"
                                 R"("updatedAt":"2026-03-02T11:30:00.250Z"})",
                     with([](auto& r) { r.method.reset(); })},
        RuleReadCase{"MethodMissingIsAbsentAndUnknownMembersSkipped",
                     kRuleHead + R"("phase":"response","urlContains":"/api/orders","extra":[1],)"
                                 R"("createdAt":"2026-03-01T10:00:00Z",)"
                                 R"("updatedAt":"2026-03-02T11:30:00.250Z"})",
                     with([](auto& r) { r.method.reset(); })},
        RuleReadCase{"PhaseAsUnitObjectAndOffsetsConvertedToUtc",
                     kRuleHead + R"("phase":{"response":null},"urlContains":"/api/orders",)"
                                 R"("method":"POST","createdAt":"2026-03-01T12:00:00+02:00",)"
                                 R"("updatedAt":"2026-03-02T06:30:00.250-05:00"})",
                     sample_rule()},
        RuleReadCase{"ArrayOfEight",
                     R"(["0190a6f0-0000-7000-8000-000000000001","Orders",true,"response",)"
                     R"("/api/orders","POST","2026-03-01T10:00:00Z","2026-03-02T11:30:00.25Z"])",
                     sample_rule()},
        RuleReadCase{"ArrayOfSevenLacksAnEighth",
                     R"(["0190a6f0-0000-7000-8000-000000000001","Orders",true,"response",)"
                     R"("/api/orders",null,"2026-03-01T10:00:00Z"])",
                     "invalid length 7, expected struct BreakpointRule with 8 elements at line 1 "
                     "column 107"},
        RuleReadCase{"MissingName",
                     R"({"id":"0190a6f0-0000-7000-8000-000000000001","enabled":true,)"
                     R"("phase":"request","urlContains":"/x","createdAt":"2026-03-01T10:00:00Z",)"
                     R"("updatedAt":"2026-03-01T10:00:00Z"})",
                     "missing field `name` at line 1 column 167"},
        RuleReadCase{"UnknownPhase",
                     kRuleHead + R"("phase":"both","urlContains":"/x",)"
                                 R"("createdAt":"2026-03-01T10:00:00Z",)"
                                 R"("updatedAt":"2026-03-01T10:00:00Z"})",
                     "unknown variant `both`, expected `request` or `response` at line 1 "
                     "column 90"},
        RuleReadCase{"PhaseObjectWithAValue",
                     kRuleHead + R"("phase":{"request":1},"urlContains":"/x",)"
                                 R"("createdAt":"2026-03-01T10:00:00Z",)"
                                 R"("updatedAt":"2026-03-01T10:00:00Z"})",
                     "invalid type: integer `1`, expected unit variant at line 1 column 96"},
        RuleReadCase{"TimestampWithoutOffset",
                     kRuleHead + R"("phase":"request","urlContains":"/x",)"
                                 R"("createdAt":"2026-03-01T10:00:00",)"
                                 R"("updatedAt":"2026-03-01T10:00:00Z"})",
                     "invalid date-time: premature end of input at line 1 column 146"},
        RuleReadCase{"DuplicateId",
                     kRuleHead + R"("id":"0190a6f0-0000-7000-8000-000000000002","phase":"request",)"
                                 R"("urlContains":"/x","createdAt":"2026-03-01T10:00:00Z",)"
                                 R"("updatedAt":"2026-03-01T10:00:00Z"})",
                     "duplicate field `id` at line 1 column 81"},
        RuleReadCase{"IdNotAUuid",
                     R"({"id":"nope","name":"n","enabled":true,"phase":"request",)"
                     R"("urlContains":"/x","createdAt":"2026-03-01T10:00:00Z",)"
                     R"("updatedAt":"2026-03-01T10:00:00Z"})",
                     "UUID parsing failed: invalid length: expected 32 or 36 characters, found 4 "
                     "at line 1 column 12"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(BreakpointRuleWrite, WritesEveryMemberInOrderWithUtcTimesAndNullMethod) {
  auto rule = sample_rule();
  EXPECT_EQ(json::to_text(rule),
            R"({"id":"0190a6f0-0000-7000-8000-000000000001","name":"Orders","enabled":true,)"
            R"("phase":"response","urlContains":"/api/orders","method":"POST",)"
            R"("createdAt":"2026-03-01T10:00:00Z","updatedAt":"2026-03-02T11:30:00.250Z"})");
  rule.method.reset();
  rule.phase = BreakpointPhase::Request;
  const auto text = json::to_text(rule);
  EXPECT_NE(text.find(R"("phase":"request","urlContains":"/api/orders","method":null,)"),
            std::string::npos)
      << text;
  // What is written reads back as the same rule.
  EXPECT_EQ(json::from_text<BreakpointRule>(text), rule);
}

struct DecisionReadCase {
  const char* name;
  std::string text;
  Expected<BreakpointDecision> wanted;
};

class BreakpointDecisionRead : public ::testing::TestWithParam<DecisionReadCase> {};

TEST_P(BreakpointDecisionRead, ReadsTheObjectAndArrayForms) {
  expect_read(GetParam().text, GetParam().wanted);
}

BreakpointDecision full_decision() {
  return BreakpointDecision{false,
                            "PUT",
                            "http://example.test/b",
                            201,
                            std::map<std::string, std::string>{{"x-a", "1"}, {"X-B", ""}},
                            "text"};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakpointDecisionRead,
    ::testing::Values(
        DecisionReadCase{"OnlyAbort", R"({"abort":false})", BreakpointDecision{}},
        DecisionReadCase{"NullsAreAbsent",
                         R"({"abort":true,"method":null,"url":null,"statusCode":null,)"
                         R"("headers":null,"body":null,"other":5})",
                         BreakpointDecision{.abort = true}},
        DecisionReadCase{"Full",
                         R"({"abort":false,"method":"PUT","url":"http://example.test/b",)"
                         R"("statusCode":201,"headers":{"x-a":"1","X-B":""},"body":"text"})",
                         full_decision()},
        DecisionReadCase{"ArrayOfSix",
                         R"([false,"PUT","http://example.test/b",201,{"x-a":"1","X-B":""},"text"])",
                         full_decision()},
        DecisionReadCase{"ArrayOfFive", R"([false,null,null,null,null])",
                         "invalid length 5, expected struct BreakpointDecision with 6 elements "
                         "at line 1 column 27"},
        DecisionReadCase{"EmptyObject", R"({})", "missing field `abort` at line 1 column 2"},
        DecisionReadCase{"StatusAboveU16", R"({"abort":false,"statusCode":65536})",
                         "invalid value: integer `65536`, expected u16 at line 1 column 33"},
        DecisionReadCase{"StatusBelowZero", R"({"abort":false,"statusCode":-1})",
                         "invalid value: integer `-1`, expected u16 at line 1 column 30"},
        DecisionReadCase{"StatusAsFloat", R"({"abort":false,"statusCode":200.0})",
                         "invalid type: floating point `200.0`, expected u16 at line 1 column 33"},
        DecisionReadCase{"HeaderValueNotText", R"({"abort":false,"headers":{"x-a":1}})",
                         "invalid type: integer `1`, expected a string at line 1 column 33"},
        DecisionReadCase{"HeadersNotAnObject", R"({"abort":false,"headers":["x-a"]})",
                         "invalid type: sequence, expected a map at line 1 column 25"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(PausedBreakpointWrite, WritesHeadersInByteOrderAndAbsentPartsAsNull) {
  PausedBreakpoint paused;
  paused.id = uuid(kId);
  paused.phase = BreakpointPhase::Request;
  paused.method = "GET";
  paused.url = "http://example.test/a?b=1";
  paused.headers = {{"x-b", "2"}, {"accept", "*/*"}, {"X-Upper", "u"}, {"\xC3\xA9t\xC3\xA9", "e"}};
  paused.created_at = at("2026-03-01T10:00:00.5+01:00");
  EXPECT_EQ(json::to_text(paused),
            R"({"id":"0190a6f0-0000-7000-8000-000000000001","phase":"request","method":"GET",)"
            R"("url":"http://example.test/a?b=1","statusCode":null,)"
            R"("headers":{"X-Upper":"u","accept":"*/*","x-b":"2","été":"e"},"body":null,)"
            R"("createdAt":"2026-03-01T09:00:00.500Z"})");

  paused.phase = BreakpointPhase::Response;
  paused.status_code = 404;
  paused.headers.clear();
  paused.body = "line\n";
  EXPECT_EQ(json::to_text(paused),
            R"({"id":"0190a6f0-0000-7000-8000-000000000001","phase":"response","method":"GET",)"
            R"("url":"http://example.test/a?b=1","statusCode":404,"headers":{},"body":"line\n",)"
            R"("createdAt":"2026-03-01T09:00:00.500Z"})");
}

struct ValidateCase {
  const char* name;
  std::string rule_name;
  std::string url_contains;
  std::optional<std::string> method;
  // Empty: valid.
  std::string_view error;
};

class BreakpointRuleValidate : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(BreakpointRuleValidate, ReportsTheFirstFailedCheck) {
  const auto& c = GetParam();
  auto rule = sample_rule();
  rule.name = c.rule_name;
  rule.url_contains = c.url_contains;
  rule.method = c.method;
  const auto before = rule;
  const auto result = rule.validate();
  if (c.error.empty()) {
    EXPECT_TRUE(result) << result.error().to_string();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), BreakpointErrorKind::Invalid);
    EXPECT_EQ(result.error().reason(), c.error);
    EXPECT_EQ(result.error().to_string(), "invalid breakpoint: " + std::string(c.error));
  }
  EXPECT_EQ(rule, before);
}

constexpr std::string_view kNameEmpty = "breakpoint name must not be empty";
constexpr std::string_view kUrlEmpty = "URL contains must not be empty";
constexpr std::string_view kMethodEmpty = "method must be empty or a valid HTTP method";

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakpointRuleValidate,
    ::testing::Values(
        ValidateCase{"WithoutMethod", "n", "/a", std::nullopt, ""},
        ValidateCase{"AnyNonBlankMethod", "n", "/a", "FOO", ""},
        ValidateCase{"MethodOutsideTheGrammar", "n", "/a", "GET POST", ""},
        ValidateCase{"UntrimmedPartsKept", " n ", " /a ", " get ", ""},
        ValidateCase{"BlankNameAndUrlReportsTheName", "  ", "\t", std::nullopt, kNameEmpty},
        // U+00A0 and U+3000 are Unicode white space.
        ValidateCase{"UnicodeBlankName", "\xC2\xA0\xE3\x80\x80", "/a", std::nullopt, kNameEmpty},
        ValidateCase{"BlankUrl", "n", " \n", "GET", kUrlEmpty},
        ValidateCase{"EmptyMethod", "n", "/a", "", kMethodEmpty},
        ValidateCase{"SpacesMethod", "n", "/a", "   ", kMethodEmpty}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct MatchCase {
  const char* name;
  bool enabled;
  BreakpointPhase rule_phase;
  std::string url_contains;
  std::optional<std::string> method;
  BreakpointPhase phase;
  std::string_view given_method;
  std::string_view url;
  bool matches;
};

class BreakpointRuleMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(BreakpointRuleMatch, Decides) {
  const auto& c = GetParam();
  auto rule = sample_rule();
  rule.enabled = c.enabled;
  rule.phase = c.rule_phase;
  rule.url_contains = c.url_contains;
  rule.method = c.method;
  EXPECT_EQ(rule.matches(c.phase, c.given_method, c.url), c.matches);
}

constexpr auto kReq = BreakpointPhase::Request;
constexpr auto kResp = BreakpointPhase::Response;
constexpr std::string_view kItems = "https://shop.test/api/items?x=1";

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakpointRuleMatch,
    ::testing::Values(
        MatchCase{"TrimmedMethodAnyCase", true, kReq, "/api/", " get ", kReq, "GET", kItems, true},
        MatchCase{"MethodLengthDiffers", true, kReq, "/api/", "GET", kReq, "GETX", kItems, false},
        MatchCase{"GivenMethodNotTrimmed", true, kReq, "/api/", "GET", kReq, " GET", kItems, false},
        MatchCase{"NoMethodMatchesAny", true, kReq, "/api/", std::nullopt, kReq, "PATCH", kItems,
                  true},
        MatchCase{"TrimmedUrlText", true, kReq, "/api/ ", std::nullopt, kReq, "GET", kItems, true},
        MatchCase{"UrlTextCaseSensitive", true, kReq, "/API/", std::nullopt, kReq, "GET", kItems,
                  false},
        MatchCase{"BlankUrlTextSetsNoCondition", true, kReq, " ", std::nullopt, kReq, "GET",
                  "http://a/", true},
        MatchCase{"Disabled", false, kReq, "/api/", std::nullopt, kReq, "GET", kItems, false},
        MatchCase{"ResponseRuleRequestQuery", true, kResp, "/api/", std::nullopt, kReq, "GET",
                  kItems, false},
        MatchCase{"RequestRuleResponseQuery", true, kReq, "/api/", std::nullopt, kResp, "GET",
                  kItems, false},
        MatchCase{"ResponseRuleResponseQuery", true, kResp, "items?x", "get", kResp, "GET", kItems,
                  true}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct OrderCase {
  const char* name;
  // (label, name, id suffix, enabled); ids are kId with the last digit replaced.
  std::vector<std::tuple<std::string, std::string, char, bool>> rules;
  std::vector<std::string> order;
};

class BreakpointRuleOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(BreakpointRuleOrder, EnabledRulesByNameThenId) {
  std::vector<BreakpointRule> rules;
  for (const auto& [label, name, suffix, enabled] : GetParam().rules) {
    auto rule = sample_rule();
    std::string id(kId);
    id.back() = suffix;
    rule.id = uuid(id);
    rule.name = name;
    rule.enabled = enabled;
    rule.url_contains = label;
    rules.push_back(rule);
  }
  std::vector<std::string> got;
  for (const auto* rule : BreakpointRule::execution_order(rules)) {
    got.push_back(rule->url_contains);
  }
  EXPECT_EQ(got, GetParam().order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakpointRuleOrder,
    ::testing::Values(
        OrderCase{"Empty", {}, {}},
        OrderCase{"ByName", {{"1", "b", '1', true}, {"2", "a", '2', true}}, {"2", "1"}},
        OrderCase{"PrefixFirst", {{"1", "ab", '1', true}, {"2", "a", '2', true}}, {"2", "1"}},
        // Bytes, not letters: upper case before lower case, UTF-8 after ASCII.
        OrderCase{"ByteOrder",
                  {{"1", "\xC3\xA9", '1', true}, {"2", "b", '2', true}, {"3", "Z", '3', true}},
                  {"3", "2", "1"}},
        OrderCase{"SameNameById", {{"1", "a", 'f', true}, {"2", "a", '2', true}}, {"2", "1"}},
        OrderCase{"EqualNameAndIdKeepListOrder",
                  {{"1", "a", '1', true}, {"2", "a", '1', true}},
                  {"1", "2"}},
        OrderCase{"DisabledLeftOut",
                  {{"1", "a", '1', false}, {"2", "b", '2', true}, {"3", "c", '3', false}},
                  {"2"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tamberlow::breakpoints
