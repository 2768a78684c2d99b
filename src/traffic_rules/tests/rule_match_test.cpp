#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "tamberlow/traffic_rules/rule.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"

namespace tamberlow::traffic_rules {
namespace {

MatchContext request(std::string url, std::string host, std::string path,
                     std::vector<traffic_model::HeaderEntry> headers = {},
                     std::string method = "GET") {
  return MatchContext{std::move(method), std::move(url), std::move(host), std::move(path),
                      std::move(headers)};
}

const MatchContext kApi =
    request("https://api.example.com/api/users?page=2", "api.example.com", "/api/users");

// ---------------------------------------------------------------------------------------------
// One condition against one request: the plain test and the compiled set must both agree

struct ConditionCase {
  const char* label;
  MatchCondition condition;
  MatchContext request;
  bool holds;
};

std::ostream& operator<<(std::ostream& out, const ConditionCase& c) {
  return out << c.label;
}

class ConditionTest : public ::testing::TestWithParam<ConditionCase> {};

TEST_P(ConditionTest, HoldsAsTheTestReads) {
  const ConditionCase& c = GetParam();
  EXPECT_EQ(matches(c.condition, c.request), c.holds);

  ProxyRule rule;
  rule.matchers = {c.condition};
  const RuleSet set(std::span(&rule, 1));
  EXPECT_EQ(set.request_rules(c.request).size(), c.holds ? 1u : 0u);
}

std::vector<traffic_model::HeaderEntry> headers(
    std::initializer_list<std::pair<const char*, const char*>> pairs) {
  std::vector<traffic_model::HeaderEntry> out;
  for (const auto& [name, value] : pairs) out.push_back({name, value});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    HostEquals, ConditionTest,
    ::testing::Values(ConditionCase{"TrimmedAndCaseFolded", HostEquals{" Example.COM\t"},
                                    request("http://example.com/", "example.com", "/"), true},
                      ConditionCase{"TrailingDotNeverHolds", HostEquals{"example.com."},
                                    request("http://example.com/", "example.com", "/"), false},
                      ConditionCase{"OtherHost", HostEquals{"example.com"}, kApi, false},
                      ConditionCase{"OnlyAsciiFolded", HostEquals{"\u00c9.test"},
                                    request("http://\u00e9.test/", "\u00e9.test", "/"), false}),
    [](const auto& case_info) { return case_info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    HostContains, ConditionTest,
    ::testing::Values(ConditionCase{"CaseFolded", HostContains{"EXAMPLE"}, kApi, true},
                      ConditionCase{"HostCaseFoldedToo", HostContains{"api"},
                                    request("http://API.test/", "API.test", "/"), true},
                      ConditionCase{"Missing", HostContains{"examples"}, kApi, false},
                      ConditionCase{"BlankAlwaysHolds", HostContains{" "}, kApi, true}),
    [](const auto& case_info) { return case_info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    PathStartsWith, ConditionTest,
    ::testing::Values(ConditionCase{"CaseSensitive", PathStartsWith{"/API"}, kApi, false},
                      ConditionCase{"Prefix", PathStartsWith{" /api "}, kApi, true},
                      ConditionCase{"PrefixOfASegment", PathStartsWith{"/api"},
                                    request("http://a.test/apiary", "a.test", "/apiary"), true},
                      ConditionCase{"NeverSeesTheQuery", PathStartsWith{"/search?q"},
                                    request("http://a.test/search?q=1", "a.test", "/search"),
                                    false},
                      ConditionCase{"BlankAlwaysHolds", PathStartsWith{""}, kApi, true}),
    [](const auto& case_info) { return case_info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    MethodEquals, ConditionTest,
    ::testing::Values(ConditionCase{"CaseFolded", MethodEquals{"post"},
                                    request("http://a.test/", "a.test", "/", {}, "POST"), true},
                      ConditionCase{"WholeWordOnly", MethodEquals{"GE"}, kApi, false},
                      ConditionCase{"Trimmed", MethodEquals{"\tget\n"}, kApi, true}),
    [](const auto& case_info) { return case_info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    HeaderEquals, ConditionTest,
    ::testing::Values(
        ConditionCase{"NameCaseFolded", HeaderEquals{"content-type", "application/json"},
                      request("http://a.test/", "a.test", "/",
                              headers({{"Content-Type", "application/json"}})),
                      true},
        ConditionCase{"WholeValueOnly", HeaderEquals{"content-type", "application/json"},
                      request("http://a.test/", "a.test", "/",
                              headers({{"Content-Type", "application/json; charset=utf-8"}})),
                      false},
        ConditionCase{"ValueTrimmed", HeaderEquals{"X-Env", " v "},
                      request("http://a.test/", "a.test", "/", headers({{"x-env", "v"}})), true},
        ConditionCase{"HeaderValueNotTrimmed", HeaderEquals{"X-Env", " v "},
                      request("http://a.test/", "a.test", "/", headers({{"x-env", " v"}})), false},
        ConditionCase{"ValueCaseSensitive", HeaderEquals{"X-Env", "V"},
                      request("http://a.test/", "a.test", "/", headers({{"x-env", "v"}})), false},
        ConditionCase{
            "OnlyTheFirstOfAName", HeaderEquals{"X-Env", "b"},
            request("http://a.test/", "a.test", "/", headers({{"X-Env", "a"}, {"X-Env", "b"}})),
            false},
        ConditionCase{"NameNotTrimmed", HeaderEquals{" X-Env", "a"},
                      request("http://a.test/", "a.test", "/", headers({{"X-Env", "a"}})), false},
        ConditionCase{"NoSuchHeader", HeaderEquals{"X-Env", "a"}, kApi, false}),
    [](const auto& case_info) { return case_info.param.label; });

INSTANTIATE_TEST_SUITE_P(
    UrlContains, ConditionTest,
    ::testing::Values(ConditionCase{"CaseSensitive", UrlContains{"API"},
                                    request("http://a.test/api/items", "a.test", "/api/items"),
                                    false},
                      ConditionCase{"SeesTheQuery", UrlContains{" ?debug=1 "},
                                    request("http://a.test/page?debug=1", "a.test", "/page"), true},
                      ConditionCase{"BlankAlwaysHolds", UrlContains{"\u00a0"}, kApi, true}),
    [](const auto& case_info) { return case_info.param.label; });

INSTANTIATE_TEST_SUITE_P(StatusEquals, ConditionTest,
                         ::testing::Values(ConditionCase{"NeverInTheRequestTest", StatusEquals{200},
                                                         kApi, false}),
                         [](const auto& case_info) { return case_info.param.label; });

TEST(HeaderValueTest, FirstOfTheNameIgnoringAsciiCase) {
  const std::vector<RuleHeader> list{
      {"Content-Type", "text/html"}, {"content-type", "text/plain"}, {" X-A", "1"}};
  EXPECT_EQ(header_value(list, "CONTENT-TYPE"), "text/html");
  EXPECT_EQ(header_value(list, "X-A"), std::nullopt);
  EXPECT_EQ(header_value(list, " x-a"), "1");
  EXPECT_EQ(header_value({}, "a"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The phases and the execution order

ProxyRule named(std::string name, std::uint32_t priority, std::vector<MatchCondition> matchers = {},
                bool enabled = true, std::string_view id = "00000000-0000-0000-0000-000000000001") {
  ProxyRule rule;
  rule.id = *common::Uuid::parse(id);
  rule.name = std::move(name);
  rule.priority = priority;
  rule.enabled = enabled;
  rule.matchers = std::move(matchers);
  return rule;
}

std::vector<std::string> names(const std::vector<const ProxyRule*>& rules) {
  std::vector<std::string> out;
  for (const ProxyRule* rule : rules) out.push_back(rule->name);
  return out;
}

struct OrderCase {
  const char* label;
  std::vector<ProxyRule> rules;
  std::vector<std::string> order;
};

std::ostream& operator<<(std::ostream& out, const OrderCase& c) {
  return out << c.label;
}

class ExecutionOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ExecutionOrderTest, EnabledRulesByPriorityNameAndId) {
  const OrderCase& c = GetParam();
  EXPECT_EQ(names(ProxyRule::execution_order(c.rules)), c.order);
  // The compiled set keeps the same order, and a rule without conditions applies to everything.
  EXPECT_EQ(names(RuleSet(c.rules).request_rules(kApi)), c.order);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecutionOrderTest,
    ::testing::Values(
        OrderCase{"Priorities",
                  {named("ten", 10), named("zero", 0), named("five", 5)},
                  {"zero", "five", "ten"}},
        OrderCase{
            "LargestPriorityLast", {named("max", 4294967295u), named("one", 1)}, {"one", "max"}},
        OrderCase{"DisabledLeftOut", {named("off", 0, {}, false), named("on", 9)}, {"on"}},
        OrderCase{"NamesByBytes",
                  {named("alpha", 1), named("Beta", 1), named("apis", 1), named("api", 1)},
                  {"Beta", "alpha", "api", "apis"}},
        OrderCase{"NonAsciiAfterAscii", {named("\u00e9", 1), named("z", 1)}, {"z", "\u00e9"}},
        OrderCase{"IdsLast",
                  {named("same-b", 1, {}, true, "ffffffff-0000-0000-0000-000000000000"),
                   named("same-a", 1, {}, true, "00000000-0000-0000-0000-00000000000f")},
                  {"same-a", "same-b"}},
        OrderCase{"Empty", {}, {}}),
    [](const auto& case_info) { return case_info.param.label; });

TEST(ExecutionOrderTest, EqualKeysKeepTheirInputOrder) {
  ProxyRule first = named("same", 1);
  ProxyRule second = first;
  second.description = "second";
  const std::vector<ProxyRule> rules{first, second};
  const auto order = ProxyRule::execution_order(rules);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], &rules[0]);
  EXPECT_EQ(order[1], &rules[1]);
}

TEST(RulePhaseTest, StatusConditionsOnlyHoldInTheResponsePhase) {
  const std::vector<ProxyRule> rules{
      named("404 on api", 1, {HostEquals{"api.example.com"}, StatusEquals{404}}),
      named("500 elsewhere", 2, {HostEquals{"other.test"}, StatusEquals{500}}),
      named("every api", 3, {HostContains{"api"}}),
  };
  const RuleSet set(rules);
  EXPECT_EQ(names(set.request_rules(kApi)), std::vector<std::string>{"every api"});
  EXPECT_EQ(names(set.response_rules(kApi, 404)),
            (std::vector<std::string>{"404 on api", "every api"}));
  EXPECT_EQ(names(set.response_rules(kApi, 500)), std::vector<std::string>{"every api"});
  EXPECT_FALSE(applies_to_request(rules[0], kApi));
  EXPECT_TRUE(applies_to_response(rules[0], kApi, 404));
  EXPECT_FALSE(applies_to_response(rules[0], kApi, 200));
}

// ---------------------------------------------------------------------------------------------
// The compiled set against the plain reading on random lists and requests

class RandomRules {
 public:
  explicit RandomRules(std::uint32_t seed) : random_(seed) {}

  std::vector<ProxyRule> rules(std::size_t count) {
    std::vector<ProxyRule> out;
    for (std::size_t i = 0; i < count; ++i) {
      ProxyRule rule;
      common::Uuid::Bytes bytes{};
      bytes[15] = static_cast<std::uint8_t>(pick(4));
      rule.id = common::Uuid(bytes);
      rule.name = word({"a", "A", "b", "ab", ""});
      rule.priority = static_cast<std::uint32_t>(pick(3));
      rule.enabled = pick(5) != 0;
      for (std::size_t n = pick(4); n > 0; --n) rule.matchers.push_back(condition());
      out.push_back(std::move(rule));
    }
    return out;
  }

  MatchContext request() {
    const std::string host = word({"api.example.com", "API.Example.com", "other.test", "a"});
    const std::string path = word({"/", "/api", "/api/users", "/API"});
    MatchContext out{word({"GET", "post", "PUT"}),
                     "https://" + host + path + word({"", "?q=1"}),
                     host,
                     path,
                     {}};
    for (std::size_t n = pick(3); n > 0; --n) {
      out.headers.push_back({word({"X-Env", "x-env", "Accept"}), word({"a", " a", "b", ""})});
    }
    return out;
  }

  std::uint16_t status() { return pick(2) == 0 ? 200 : 404; }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::string word(std::initializer_list<const char*> words) {
    return *(words.begin() + static_cast<std::ptrdiff_t>(pick(words.size())));
  }

  // Values drawn near the requests' own, with case changes and white space around them.
  std::string value(std::initializer_list<const char*> words) {
    return word({"", " ", "\t"}) + word(words) + word({"", " ", "\u3000"});
  }

  MatchCondition condition() {
    switch (pick(7)) {
      case 0:
        return HostEquals{value({"api.example.com", "API.EXAMPLE.COM", "a", "example.com"})};
      case 1:
        return HostContains{value({"EXAMPLE", "api", "test", ""})};
      case 2:
        return PathStartsWith{value({"/api", "/API", "/", ""})};
      case 3:
        return MethodEquals{value({"get", "POST", "Put", "G"})};
      case 4:
        return HeaderEquals{word({"x-env", "X-ENV", " x-env", "accept"}), value({"a", "b", ""})};
      case 5:
        return StatusEquals{status()};
      default:
        return UrlContains{value({"?q=1", "api", "API", "/users", ""})};
    }
  }

  std::mt19937 random_;
};

// What the rules say, read plainly: sort every time, trim and compare at every test.
std::vector<const ProxyRule*> plain_request_rules(std::span<const ProxyRule> rules,
                                                  const MatchContext& request) {
  std::vector<const ProxyRule*> out;
  for (const ProxyRule* rule : ProxyRule::execution_order(rules)) {
    if (applies_to_request(*rule, request)) out.push_back(rule);
  }
  return out;
}

std::vector<const ProxyRule*> plain_response_rules(std::span<const ProxyRule> rules,
                                                   const MatchContext& request,
                                                   std::uint16_t status) {
  std::vector<const ProxyRule*> out;
  for (const ProxyRule* rule : ProxyRule::execution_order(rules)) {
    if (applies_to_response(*rule, request, status)) out.push_back(rule);
  }
  return out;
}

std::vector<ProxyRule> copies(const std::vector<const ProxyRule*>& rules) {
  std::vector<ProxyRule> out;
  for (const ProxyRule* rule : rules) out.push_back(*rule);
  return out;
}

TEST(RuleSetDifferentialTest, GivesTheRulesThePlainReadingGives) {
  RandomRules random(20261219);
  std::size_t applying = 0;
  for (int round = 0; round < 300; ++round) {
    const std::vector<ProxyRule> rules = random.rules(1 + round % 12);
    const RuleSet set(rules);
    for (int r = 0; r < 10; ++r) {
      const MatchContext request = random.request();
      const std::uint16_t status = random.status();
      // One match serves both phases, as in the engine.
      const RuleMatch match = set.match(request);
      const auto compiled = match.request_rules();
      ASSERT_EQ(copies(compiled), copies(plain_request_rules(rules, request))) << "round " << round;
      ASSERT_EQ(copies(match.response_rules(status)),
                copies(plain_response_rules(rules, request, status)))
          << "round " << round;
      applying += compiled.size();
    }
  }
  // The generator must make rules that apply, or the comparison proves little.
  EXPECT_GT(applying, 300u);
}

// ---------------------------------------------------------------------------------------------
// The shared list and its snapshots

TEST(SharedRulesTest, PatchesKeepTheListOrderAndReachTheNextSnapshot) {
  SharedRules shared(
      {named("b", 1), named("a", 2, {}, true, "00000000-0000-0000-0000-000000000002")});
  const auto before = shared.snapshot();

  ProxyRule renamed = named("c", 0);
  shared.upsert(renamed);
  ProxyRule added = named("new", 5, {}, true, "00000000-0000-0000-0000-000000000003");
  shared.upsert(added);
  EXPECT_FALSE(shared.update(named("x", 0, {}, true, "00000000-0000-0000-0000-0000000000ff")));
  EXPECT_TRUE(shared.update(named("a", 9, {}, false, "00000000-0000-0000-0000-000000000002")));

  std::vector<std::string> list;
  for (const ProxyRule& rule : shared.list()) list.push_back(rule.name);
  EXPECT_EQ(list, (std::vector<std::string>{"c", "a", "new"}));
  EXPECT_EQ(names(shared.snapshot()->request_rules(kApi)), (std::vector<std::string>{"c", "new"}));
  EXPECT_EQ(names(before->request_rules(kApi)), (std::vector<std::string>{"b", "a"}));

  EXPECT_TRUE(shared.remove(renamed.id));
  EXPECT_FALSE(shared.remove(renamed.id));
  EXPECT_EQ(names(shared.snapshot()->request_rules(kApi)), std::vector<std::string>{"new"});
}

TEST(SharedRulesTest, ReadersKeepTheirSnapshotWhileOthersChangeTheList) {
  SharedRules shared({named("0", 0)});
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::size_t last_seen = 0;
      while (!stop.load()) {
        const auto snapshot = shared.snapshot();
        const std::size_t seen = snapshot->rules().size();
        // Lists only grow, so a later snapshot never shows fewer rules.
        if (seen < last_seen) failures.fetch_add(1);
        last_seen = seen;
        for (int i = 0; i < 20; ++i) {
          if (snapshot->request_rules(kApi).size() != seen) failures.fetch_add(1);
        }
      }
    });
  }
  std::vector<ProxyRule> grown;
  for (std::uint8_t n = 1; n <= 200; ++n) {
    common::Uuid::Bytes bytes{};
    bytes[15] = n;
    ProxyRule rule = named(std::to_string(n), n);
    rule.id = common::Uuid(bytes);
    if (n % 2 == 0) {
      shared.upsert(rule);
    } else {
      grown = shared.list();
      grown.push_back(rule);
      shared.replace(grown);
    }
  }
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(shared.snapshot()->rules().size(), 201u);
}

}  // namespace
}  // namespace tamberlow::traffic_rules
