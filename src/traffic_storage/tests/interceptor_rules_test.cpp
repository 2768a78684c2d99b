#include "tamberlow/traffic_storage/interceptor_rules.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "store_fixture.hpp"

namespace tamberlow::traffic_storage {
namespace {

using testing::BadRowCase;
using testing::uuid;
using namespace std::chrono_literals;
using interceptor::InterceptorAction;
using interceptor::InterceptorRule;

constexpr std::string_view kId = "00000000-0000-0000-0000-00000000000a";

class InterceptorStoreTest : public testing::StoreTest {
 protected:
  InterceptorRule make(std::string_view id, std::string name, bool enabled = true) {
    InterceptorRule rule;
    rule.id = uuid(id);
    rule.name = std::move(name);
    rule.enabled = enabled;
    rule.action = InterceptorAction::Block;
    rule.host_pattern = "*.example.test";
    rule.created_at = at("2026-01-02T03:04:05.006Z");
    rule.updated_at = at("2026-01-02T03:04:05.006Z");
    return rule;
  }

  void save(const InterceptorRule& rule) {
    auto saved = save_interceptor_rule(*storage_, rule);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
};

TEST_F(InterceptorStoreTest, ListsEnabledFirstThenNameAndId) {
  save(make("00000000-0000-0000-0000-000000000001", "off", false));
  save(make("00000000-0000-0000-0000-000000000003", "same"));
  save(make("00000000-0000-0000-0000-000000000002", "same"));
  save(make("00000000-0000-0000-0000-000000000004", "Zeta"));
  save(make("00000000-0000-0000-0000-000000000005", "alpha"));

  auto listed = list_interceptor_rules(*storage_);
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> ids;
  for (const auto& rule : *listed) ids.push_back(rule.name + " " + rule.id.to_string().substr(35));
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta 4", "alpha 5", "same 2", "same 3", "off 1"}));
}

TEST_F(InterceptorStoreTest, TrimsTheFourTextsAndStoresAnAbsentPrefixAsNull) {
  InterceptorRule rule = make(kId, " \t named \u3000");
  rule.host_pattern = "  API.example.test\t";
  rule.method = " GET ";
  save(rule);
  EXPECT_EQ(query("SELECT quote(path_prefix), quote(method) FROM interceptor_rules;"),
            "NULL|'GET'");
  InterceptorRule expected = rule;
  expected.name = "named";
  expected.host_pattern = "API.example.test";
  expected.method = "GET";
  EXPECT_EQ(get_interceptor_rule(*storage_, uuid(kId)), expected);

  // A second save replaces everything but the creation time.
  InterceptorRule second = make(kId, "second", false);
  second.action = InterceptorAction::Allow;
  second.path_prefix = " /api ";
  second.created_at = at("2030-01-01T00:00:00Z");
  second.updated_at = at("2030-01-01T00:00:01.5Z");
  save(second);
  expected = second;
  expected.path_prefix = "/api";
  expected.created_at = rule.created_at;
  EXPECT_EQ(get_interceptor_rule(*storage_, uuid(kId)), expected);
  EXPECT_EQ(query("SELECT action, quote(method) FROM interceptor_rules;"), "allow|NULL");
}

TEST_F(InterceptorStoreTest, AnInvalidRuleIsRefusedAndNothingWritten) {
  InterceptorRule rule = make(kId, "rule");
  rule.host_pattern = " ";
  auto saved = save_interceptor_rule(*storage_, rule);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(saved.error().detail(), "invalid interceptor rule: host pattern must not be empty");
  EXPECT_TRUE(list_interceptor_rules(*storage_)->empty());
}

TEST_F(InterceptorStoreTest, AnUnknownIdIsNotFoundAndDeletesNothing) {
  const auto id = uuid(kId);
  const auto unknown = uuid("00000000-0000-0000-0000-0000000000ff");
  save(make(kId, "rule"));
  const std::string missing = "interceptor rule 00000000-0000-0000-0000-0000000000ff was not found";
  EXPECT_EQ(get_interceptor_rule(*storage_, unknown).error().detail(), missing);
  EXPECT_EQ(set_interceptor_rule_enabled(*storage_, unknown, false).error().detail(), missing);
  EXPECT_EQ(delete_interceptor_rule(*storage_, unknown), false);

  clock_->advance(90s);
  auto disabled = set_interceptor_rule_enabled(*storage_, id, false);
  ASSERT_TRUE(disabled) << disabled.error().to_string();
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->updated_at, at("2026-06-01T00:01:30Z"));
  EXPECT_EQ(delete_interceptor_rule(*storage_, id), true);
  EXPECT_TRUE(list_interceptor_rules(*storage_)->empty());
}

TEST_F(InterceptorStoreTest, TheFlagIsOffUntilWrittenAndAnyNonZeroIsOn) {
  EXPECT_EQ(interceptor_enabled(*storage_), false);
  ASSERT_TRUE(set_interceptor_enabled(*storage_, true));
  EXPECT_EQ(interceptor_enabled(*storage_), true);
  clock_->advance(5s);
  ASSERT_TRUE(set_interceptor_enabled(*storage_, false));
  EXPECT_EQ(interceptor_enabled(*storage_), false);
  EXPECT_EQ(query("SELECT id, enabled, updated_at FROM interceptor_state;"),
            "1|0|2026-06-01T00:00:05.000Z");
  plant("UPDATE interceptor_state SET enabled = 2;");
  EXPECT_EQ(interceptor_enabled(*storage_), true);
}

class InterceptorBadRowTest : public InterceptorStoreTest,
                              public ::testing::WithParamInterface<BadRowCase> {};

TEST_P(InterceptorBadRowTest, FailsTheWholeList) {
  const BadRowCase& c = GetParam();
  save(make("00000000-0000-0000-0000-000000000001", "good"));
  save(make("00000000-0000-0000-0000-000000000002", "bad"));
  damage("interceptor_rules", "00000000-0000-0000-0000-000000000002", c);
  expect_failure(list_interceptor_rules(*storage_), c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterceptorBadRowTest,
    ::testing::Values(
        BadRowCase{"IdNoUuid", "id = 'ir-2'", StorageErrorKind::InvalidData,
                   "invalid interceptor rule id 'ir-2': invalid length: expected 32 or 36 "
                   "characters, found 4"},
        // The action is read first, before the id.
        BadRowCase{"ActionFirst", "id = 'x', action = 'deny'", StorageErrorKind::InvalidData,
                   "invalid interceptor action 'deny'"},
        BadRowCase{"PrefixNotText", "path_prefix = X'2f'", StorageErrorKind::Database,
                   "column `path_prefix` holds BLOB where TEXT was expected"}),
    [](const auto& param_info) { return param_info.param.label; });

}  // namespace
}  // namespace tamberlow::traffic_storage
