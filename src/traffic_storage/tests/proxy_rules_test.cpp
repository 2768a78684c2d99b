#include "tamberlow/traffic_storage/proxy_rules.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "store_fixture.hpp"
#include "tamberlow/common/clock.hpp"

namespace tamberlow::traffic_storage {
namespace {

using testing::BadRowCase;
using testing::uuid;
using namespace std::chrono_literals;
using traffic_rules::ProxyRule;

common::Timestamp at(std::string_view text) {
  return *common::parse_rfc3339_checked(text);
}

ProxyRule make_rule(std::string_view id, std::string name, std::uint32_t priority,
                    bool enabled = true) {
  ProxyRule rule;
  rule.id = uuid(id);
  rule.name = std::move(name);
  rule.priority = priority;
  rule.enabled = enabled;
  rule.matchers = {traffic_rules::HostEquals{"api.test"}, traffic_rules::UrlContains{"?x"}};
  rule.actions = {traffic_rules::RewriteRequestHeader{"X-A", std::nullopt},
                  traffic_rules::MockResponse{201, {{"a", "b"}}, "body", "text/plain"}};
  rule.created_at = at("2026-01-02T03:04:05.006Z");
  rule.updated_at = at("2026-01-02T03:04:05.006Z");
  return rule;
}

std::vector<std::string> names(const std::vector<ProxyRule>& rules) {
  std::vector<std::string> out;
  for (const ProxyRule& rule : rules) out.push_back(rule.name);
  return out;
}

class ProxyRuleStoreTest : public testing::StoreTest {
 protected:
  void save(const ProxyRule& rule) {
    auto saved = save_rule(*storage_, rule);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
};

TEST_F(ProxyRuleStoreTest, ListsEnabledFirstThenPriorityNameAndId) {
  save(make_rule("00000000-0000-0000-0000-000000000001", "off", 0, false));
  save(make_rule("00000000-0000-0000-0000-000000000002", "late", 4294967295u));
  save(make_rule("00000000-0000-0000-0000-000000000003", "beta", 5));
  save(make_rule("00000000-0000-0000-0000-000000000004", "Zeta", 5));
  save(make_rule("00000000-0000-0000-0000-000000000006", "same", 5));
  save(make_rule("00000000-0000-0000-0000-000000000005", "same", 5));
  save(make_rule("00000000-0000-0000-0000-000000000007", "first", 0));

  auto listed = list_rules(*storage_);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(names(*listed),
            (std::vector<std::string>{"first", "Zeta", "beta", "same", "same", "late", "off"}));
  EXPECT_EQ((*listed)[3].id, uuid("00000000-0000-0000-0000-000000000005"));
  // Everything but the trimmed name comes back as saved.
  EXPECT_EQ((*listed)[5], make_rule("00000000-0000-0000-0000-000000000002", "late", 4294967295u));
}

TEST_F(ProxyRuleStoreTest, UpsertKeepsTheFirstCreationTimeAndReplacesTheRest) {
  const auto id = "0190f5b2-7c3a-7def-8123-456789abcdef";
  ProxyRule first = make_rule(id, "first", 1);
  first.description = " kept \t as is ";
  save(first);

  ProxyRule second = make_rule(id, " \t second \u3000", 2, false);
  second.matchers = {traffic_rules::StatusEquals{404}};
  second.actions = {traffic_rules::RewriteBody{"a", ""}};
  second.created_at = at("2030-01-01T00:00:00Z");
  second.updated_at = at("2030-01-01T00:00:01.5Z");
  save(second);

  auto stored = get_rule(*storage_, uuid(id));
  ASSERT_TRUE(stored) << stored.error().to_string();
  ProxyRule expected = second;
  expected.name = "second";
  expected.description.reset();
  expected.created_at = first.created_at;
  EXPECT_EQ(*stored, expected);

  ProxyRule described = first;
  described.name = "first";
  save(described);
  EXPECT_EQ(get_rule(*storage_, uuid(id))->description, " kept \t as is ");
}

TEST_F(ProxyRuleStoreTest, DeleteAndEnableByIdOnlyTouchTheirRow) {
  const auto id = uuid("00000000-0000-0000-0000-00000000000a");
  const auto unknown = uuid("00000000-0000-0000-0000-0000000000ff");
  save(make_rule(id.to_string(), "rule", 3));

  auto missing = set_rule_enabled(*storage_, unknown, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(missing.error().detail(), "rule 00000000-0000-0000-0000-0000000000ff was not found");
  auto got = get_rule(*storage_, unknown);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(),
            "not found: rule 00000000-0000-0000-0000-0000000000ff was not found");

  clock_->advance(90s);
  auto disabled = set_rule_enabled(*storage_, id, false);
  ASSERT_TRUE(disabled) << disabled.error().to_string();
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->updated_at, at("2026-06-01T00:01:30Z"));
  EXPECT_EQ(disabled->created_at, at("2026-01-02T03:04:05.006Z"));

  EXPECT_EQ(delete_rule(*storage_, unknown), false);
  EXPECT_EQ(delete_rule(*storage_, id), true);
  EXPECT_EQ(delete_rule(*storage_, id), false);
  EXPECT_TRUE(list_rules(*storage_)->empty());
}

TEST_F(ProxyRuleStoreTest, InvalidRuleIsRefusedAndNothingWritten) {
  ProxyRule rule = make_rule("00000000-0000-0000-0000-00000000000b", "rule", 1);
  rule.actions.push_back(traffic_rules::Delay{60001});
  auto saved = save_rule(*storage_, rule);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(saved.error().to_string(), "invalid stored data: delay is limited to 60 seconds");
  EXPECT_TRUE(list_rules(*storage_)->empty());
}

TEST_F(ProxyRuleStoreTest, StoredEnabledOtherThanZeroReadsAsTrue) {
  save(make_rule("00000000-0000-0000-0000-00000000000c", "rule", 1, false));
  plant("UPDATE proxy_rules SET enabled = 2;");
  EXPECT_TRUE(list_rules(*storage_)->front().enabled);
}

// One bad row among good ones fails the whole list with that row's error.
class ProxyRuleBadRowTest : public ProxyRuleStoreTest,
                            public ::testing::WithParamInterface<BadRowCase> {};

TEST_P(ProxyRuleBadRowTest, FailsTheWholeList) {
  const BadRowCase& c = GetParam();
  save(make_rule("00000000-0000-0000-0000-000000000001", "good", 1));
  save(make_rule("00000000-0000-0000-0000-000000000002", "bad", 2));
  save(make_rule("00000000-0000-0000-0000-000000000003", "good too", 3));
  damage("proxy_rules", "00000000-0000-0000-0000-000000000002", c);
  expect_failure(list_rules(*storage_), c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyRuleBadRowTest,
    ::testing::Values(
        BadRowCase{"IdNoUuid", "id = 'rule-2'", StorageErrorKind::InvalidData,
                   "invalid rule id 'rule-2': invalid length: expected 32 or 36 characters, "
                   "found 6"},
        BadRowCase{"NegativePriority", "priority = -1", StorageErrorKind::InvalidData,
                   "invalid rule priority"},
        BadRowCase{"PriorityAboveU32", "priority = 4294967296", StorageErrorKind::InvalidData,
                   "invalid rule priority"},
        BadRowCase{"PriorityAsText", "priority = 'high'", StorageErrorKind::Database,
                   "column `priority` holds TEXT where INTEGER was expected"},
        BadRowCase{"MatchJsonUnreadable", "match_json = '[{\"type\":\"hostIs\",\"value\":1}]'",
                   StorageErrorKind::Serialization,
                   "unknown variant `hostIs`, expected one of `hostEquals`, `hostContains`, "
                   "`pathStartsWith`, `methodEquals`, `headerEquals`, `statusEquals`, "
                   "`urlContains` at line 1 column 17"},
        BadRowCase{"ActionsJsonNotJson", "actions_json = '[{'", StorageErrorKind::Serialization,
                   "EOF while parsing an object at line 1 column 2"},
        // The JSON columns are read first, so they win over a bad id.
        BadRowCase{"JsonBeforeId", "id = 'x', actions_json = '{}'", StorageErrorKind::Serialization,
                   "invalid type: map, expected a sequence at line 1 column 0"},
        BadRowCase{"BadTime", "updated_at = 'yesterday'", StorageErrorKind::InvalidData,
                   "invalid timestamp 'yesterday': input contains invalid characters"}),
    [](const auto& case_info) { return case_info.param.label; });

}  // namespace
}  // namespace tamberlow::traffic_storage
