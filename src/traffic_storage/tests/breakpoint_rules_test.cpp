#include "tamberlow/traffic_storage/breakpoint_rules.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "store_fixture.hpp"

namespace tamberlow::traffic_storage {
namespace {

using testing::BadRowCase;
using testing::uuid;
using namespace std::chrono_literals;
using breakpoints::BreakpointPhase;
using breakpoints::BreakpointRule;

constexpr std::string_view kId = "00000000-0000-0000-0000-00000000000a";

class BreakpointStoreTest : public testing::StoreTest {
 protected:
  BreakpointRule make(std::string_view id, std::string name, bool enabled = true) {
    BreakpointRule rule;
    rule.id = uuid(id);
    rule.name = std::move(name);
    rule.enabled = enabled;
    rule.phase = BreakpointPhase::Response;
    rule.url_contains = " /api ";
    rule.method = " post";
    rule.created_at = at("2026-01-02T03:04:05.006Z");
    rule.updated_at = at("2026-01-02T03:04:05.006Z");
    return rule;
  }

  void save(const BreakpointRule& rule) {
    auto saved = save_breakpoint_rule(*storage_, rule);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  std::string stored_match() {
    return query("SELECT match_json FROM breakpoints WHERE id = '" + std::string(kId) + "';");
  }
};

TEST_F(BreakpointStoreTest, ListsEnabledFirstThenNameAndId) {
  save(make("00000000-0000-0000-0000-000000000001", "off", false));
  save(make("00000000-0000-0000-0000-000000000003", "same"));
  save(make("00000000-0000-0000-0000-000000000002", "same"));
  save(make("00000000-0000-0000-0000-000000000004", "Zeta"));
  save(make("00000000-0000-0000-0000-000000000005", "alpha"));

  auto listed = list_breakpoint_rules(*storage_);
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::string> ids;
  for (const auto& rule : *listed) ids.push_back(rule.name + " " + rule.id.to_string().substr(35));
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta 4", "alpha 5", "same 2", "same 3", "off 1"}));
}

TEST_F(BreakpointStoreTest, StoresTheMatchWithMethodFirstAndTheTextsAsGiven) {
  BreakpointRule rule = make(kId, " \t named \u3000");
  save(rule);
  EXPECT_EQ(stored_match(), R"({"method":" post","urlContains":" /api "})");
  auto stored = get_breakpoint_rule(*storage_, uuid(kId));
  ASSERT_TRUE(stored) << stored.error().to_string();
  BreakpointRule expected = rule;
  expected.name = "named";
  EXPECT_EQ(*stored, expected);

  // A second save replaces everything but the creation time.
  BreakpointRule second = make(kId, "second", false);
  second.phase = BreakpointPhase::Request;
  second.method.reset();
  second.url_contains = "example.test";
  second.created_at = at("2030-01-01T00:00:00Z");
  second.updated_at = at("2030-01-01T00:00:01.5Z");
  save(second);
  EXPECT_EQ(stored_match(), R"({"method":null,"urlContains":"example.test"})");
  expected = second;
  expected.created_at = rule.created_at;
  EXPECT_EQ(get_breakpoint_rule(*storage_, uuid(kId)), expected);
}

TEST_F(BreakpointStoreTest, AnInvalidRuleIsRefusedAndNothingWritten) {
  BreakpointRule rule = make(kId, "rule");
  rule.url_contains = " \t";
  auto saved = save_breakpoint_rule(*storage_, rule);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(saved.error().detail(), "invalid breakpoint: URL contains must not be empty");
  EXPECT_TRUE(list_breakpoint_rules(*storage_)->empty());
}

TEST_F(BreakpointStoreTest, AnUnknownIdIsNotFoundAndDeletesNothing) {
  const auto id = uuid(kId);
  const auto unknown = uuid("00000000-0000-0000-0000-0000000000ff");
  save(make(kId, "rule"));
  const std::string missing = "breakpoint 00000000-0000-0000-0000-0000000000ff was not found";
  EXPECT_EQ(get_breakpoint_rule(*storage_, unknown).error().detail(), missing);
  EXPECT_EQ(set_breakpoint_enabled(*storage_, unknown, false).error().detail(), missing);
  EXPECT_EQ(delete_breakpoint_rule(*storage_, unknown), false);

  clock_->advance(90s);
  auto disabled = set_breakpoint_enabled(*storage_, id, false);
  ASSERT_TRUE(disabled) << disabled.error().to_string();
  EXPECT_FALSE(disabled->enabled);
  EXPECT_EQ(disabled->updated_at, at("2026-06-01T00:01:30Z"));
  EXPECT_EQ(delete_breakpoint_rule(*storage_, id), true);
  EXPECT_TRUE(list_breakpoint_rules(*storage_)->empty());
}

// match_json written by hand or by another version.
struct MatchCase {
  const char* label;
  std::string json;
  std::string url_contains;
  std::optional<std::string> method;
};

std::ostream& operator<<(std::ostream& out, const MatchCase& c) {
  return out << c.label;
}

class BreakpointMatchTest : public BreakpointStoreTest,
                            public ::testing::WithParamInterface<MatchCase> {};

TEST_P(BreakpointMatchTest, ReadsTextMembersOnly) {
  const MatchCase& c = GetParam();
  save(make(kId, "rule"));
  plant("UPDATE breakpoints SET match_json = '" + c.json + "';");
  auto stored = get_breakpoint_rule(*storage_, uuid(kId));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->url_contains, c.url_contains);
  EXPECT_EQ(stored->method, c.method);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakpointMatchTest,
    ::testing::Values(
        MatchCase{"Array", R"(["/api","GET"])", "", std::nullopt},
        MatchCase{"UrlFirst", R"({"urlContains":"/x","method":"GET"})", "/x", "GET"},
        MatchCase{"NonTextMembers", R"({"method":7,"urlContains":null})", "", std::nullopt},
        MatchCase{"MissingMembers", R"({})", "", std::nullopt},
        MatchCase{"OtherMembersIgnored", R"({"urlContains":"/y","extra":[1]})", "/y", std::nullopt},
        MatchCase{"Text", R"("just text")", "", std::nullopt}),
    [](const auto& param_info) { return param_info.param.label; });

class BreakpointBadRowTest : public BreakpointStoreTest,
                             public ::testing::WithParamInterface<BadRowCase> {};

TEST_P(BreakpointBadRowTest, FailsTheWholeList) {
  const BadRowCase& c = GetParam();
  save(make("00000000-0000-0000-0000-000000000001", "good"));
  save(make("00000000-0000-0000-0000-000000000002", "bad"));
  damage("breakpoints", "00000000-0000-0000-0000-000000000002", c);
  expect_failure(list_breakpoint_rules(*storage_), c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BreakpointBadRowTest,
    ::testing::Values(BadRowCase{"IdNoUuid", "id = 'bp-2'", StorageErrorKind::InvalidData,
                                 "invalid breakpoint id 'bp-2': invalid length: expected 32 or 36 "
                                 "characters, found 4"},
                      // The phase is read first, before the match and the id.
                      BadRowCase{"PhaseFirst", "id = 'x', match_json = '{', phase = 'Request'",
                                 StorageErrorKind::InvalidData,
                                 "invalid breakpoint phase 'Request'"},
                      BadRowCase{"MatchNotJson", "id = 'x', match_json = '{'",
                                 StorageErrorKind::Serialization,
                                 "EOF while parsing an object at line 1 column 1"},
                      BadRowCase{"NameNotText", "name = X'6e'", StorageErrorKind::Database,
                                 "column `name` holds BLOB where TEXT was expected"}),
    [](const auto& param_info) { return param_info.param.label; });

}  // namespace
}  // namespace tamberlow::traffic_storage
