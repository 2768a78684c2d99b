#include "tamberlow/traffic_storage/saved_filters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tamberlow/common/clock.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

common::Uuid uuid(std::string_view text) {
  return *common::Uuid::parse(text);
}

// ---------------------------------------------------------------------------------------------
// Validation

struct ValidationCase {
  const char* label;
  SavedTrafficFilterSet input;
  std::optional<SavedTrafficFilterSet> stored;  // none when refused
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const ValidationCase& c) {
  return out << c.label;
}

class SavedFilterValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(SavedFilterValidationTest, NormalisesOrNamesTheFirstBrokenRule) {
  const ValidationCase& c = GetParam();
  auto validated = validated_saved_filter(c.input);
  if (c.stored) {
    ASSERT_TRUE(validated) << validated.error().to_string();
    EXPECT_EQ(*validated, *c.stored);
  } else {
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.error().kind(), StorageErrorKind::InvalidData);
    EXPECT_EQ(validated.error().detail(), c.message);
  }
}

SavedTrafficFilterSet with_search(std::string search) {
  SavedTrafficFilterSet f;
  f.search = std::move(search);
  return f;
}

SavedTrafficFilterSet with_choices(std::string transport, std::string content, std::string status) {
  SavedTrafficFilterSet f;
  f.transport = std::move(transport);
  f.content = std::move(content);
  f.status = std::move(status);
  return f;
}

SavedTrafficFilterSet with_labels(std::optional<std::string> app,
                                  std::optional<std::string> domain) {
  SavedTrafficFilterSet f;
  f.app = std::move(app);
  f.domain = std::move(domain);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedFilterValidationTest,
    ::testing::Values(
        ValidationCase{"SearchAtLimit", with_search(repeat("\u00e9", 512)),
                       with_search(repeat("\u00e9", 512)), ""},
        ValidationCase{"SearchOverLimit", with_search(repeat("a", 513)), std::nullopt,
                       "saved filter search must be at most 512 characters"},
        ValidationCase{"SearchTrimmedBeforeCounting",
                       with_search(" \t" + repeat("a", 512) + "\u3000"),
                       with_search(repeat("a", 512)), ""},
        ValidationCase{"ChoicesTrimmedAndLowerCased", with_choices(" HTTPS ", "Media", "FAILED"),
                       with_choices("https", "media", "failed"), ""},
        ValidationCase{"EmptyChoicesAreAll", with_choices("", " ", "\t"),
                       with_choices("all", "all", "all"), ""},
        ValidationCase{"UnsupportedTransport", with_choices("ftp", "all", "all"), std::nullopt,
                       "unsupported transport filter: ftp"},
        ValidationCase{"UnsupportedContentIsNormalised", with_choices("all", " PDF ", "all"),
                       std::nullopt, "unsupported content filter: pdf"},
        ValidationCase{"UnsupportedStatus", with_choices("all", "all", "ok"), std::nullopt,
                       "unsupported status filter: ok"},
        ValidationCase{"ChoiceTooLong", with_choices("all", "all", repeat("s", 65)), std::nullopt,
                       "saved filter status is too long"},
        // Every length check comes before the first list check.
        ValidationCase{"TooLongBeforeUnsupported", with_choices("ftp", "all", repeat("s", 65)),
                       std::nullopt, "saved filter status is too long"},
        ValidationCase{"ChoiceAtLengthLimitIsOnlyUnsupported",
                       with_choices(repeat("t", 64), "all", "all"), std::nullopt,
                       "unsupported transport filter: " + repeat("t", 64)},
        ValidationCase{"AppAndDomainKeptAsGiven", with_labels(" My App ", "API.example.test"),
                       with_labels(" My App ", "API.example.test"), ""},
        ValidationCase{"AppAtLimit", with_labels(repeat("\u00e9", 255), std::nullopt),
                       with_labels(repeat("\u00e9", 255), std::nullopt), ""},
        ValidationCase{"AppOverLimit", with_labels(repeat("a", 256), std::nullopt), std::nullopt,
                       "saved filter app must be at most 255 characters"},
        ValidationCase{"DomainOverLimit", with_labels(std::nullopt, repeat("d", 256)), std::nullopt,
                       "saved filter domain must be at most 255 characters"}),
    [](const auto& param_info) { return param_info.param.label; });

// ---------------------------------------------------------------------------------------------
// JSON forms

TEST(SavedFilterJsonTest, MissingMembersTakeTheirDefaults) {
  auto object = saved_traffic_filter_set_from_json(R"({"search":"abc","extra":1})");
  ASSERT_TRUE(object) << object.error().message();
  EXPECT_EQ(serialize_saved_traffic_filter_set(*object),
            R"({"search":"abc","transport":"all","content":"all","status":"all","app":null,)"
            R"("domain":null})");

  auto array = saved_traffic_filter_set_from_json(R"(["abc","http"])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->transport, "http");
  EXPECT_EQ(array->status, "all");

  auto nulls = saved_traffic_filter_set_from_value(
      nlohmann::ordered_json::parse(R"({"app":null,"domain":"d"})"));
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_FALSE(nulls->app);
  EXPECT_EQ(nulls->domain, "d");
}

TEST(SavedFilterJsonTest, RefusesSevenValuesAndRepeatedKeys) {
  EXPECT_FALSE(saved_traffic_filter_set_from_json(R"(["","all","all","all",null,null,"x"])"));
  auto twice = saved_traffic_filter_set_from_json(R"({"search":"a","search":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().reason(), "duplicate field `search`");
}

TEST(SavedFilterJsonTest, InputNeedsNameAndFilter) {
  auto array = saved_filter_input_from_json(R"([null,"Errors",{"status":"failed"}])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_FALSE(array->id);
  EXPECT_EQ(array->name, "Errors");
  EXPECT_EQ(array->filter.status, "failed");

  auto missing = saved_filter_input_from_json(R"({"name":"Errors"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason(), "missing field `filter`");
}

// ---------------------------------------------------------------------------------------------
// The stored filters

class SavedFilterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  std::expected<SavedFilter, StorageError> save(std::optional<common::Uuid> id, std::string name,
                                                SavedTrafficFilterSet filter = {}) {
    return save_saved_filter(*storage_, {id, std::move(name), std::move(filter)});
  }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::optional<Storage> storage_;
};

struct NameCase {
  const char* label;
  std::string name;
  std::string stored;  // empty when refused
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) {
  return out << c.label;
}

class SavedFilterNameTest : public SavedFilterStoreTest,
                            public ::testing::WithParamInterface<NameCase> {};

TEST_P(SavedFilterNameTest, TrimmedNameOfOneToEightyCharacters) {
  const NameCase& c = GetParam();
  auto saved = save(std::nullopt, c.name);
  if (!c.stored.empty()) {
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->name, c.stored);
    EXPECT_EQ(saved->id.version(), 7);
  } else {
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidData);
    EXPECT_EQ(saved.error().detail(), "saved filter name must be 1\u201380 characters");
    auto listed = list_saved_filters(*storage_);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SavedFilterNameTest,
                         ::testing::Values(NameCase{"Blanks", "   ", ""}, NameCase{"Empty", "", ""},
                                           NameCase{"Trimmed", "  Errors\t", "Errors"},
                                           NameCase{"EightyAfterTrimming",
                                                    " " + repeat("\u00e9", 80) + " ",
                                                    repeat("\u00e9", 80)},
                                           NameCase{"EightyOne", repeat("n", 81), ""}),
                         [](const auto& param_info) { return param_info.param.label; });

TEST_F(SavedFilterStoreTest, InvalidFilterIsNotStored) {
  auto saved = save(std::nullopt, "Bad", with_choices("ftp", "all", "all"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().detail(), "unsupported transport filter: ftp");
  EXPECT_TRUE(list_saved_filters(*storage_)->empty());
}

TEST_F(SavedFilterStoreTest, SavedFilterAsJson) {
  const common::Uuid id = uuid("0190a000-0000-7000-8000-000000000001");
  clock_->set(common::ManualClock::kDefaultStart + 1500ms + 999us);
  auto saved = save(id, "Errors", with_choices("HTTPS", "", "failed"));
  ASSERT_TRUE(saved) << saved.error().to_string();
  // The stored time is cut to the millisecond.
  EXPECT_EQ(serialize_saved_filter(*saved),
            R"({"id":"0190a000-0000-7000-8000-000000000001","name":"Errors","filter":)"
            R"({"search":"","transport":"https","content":"all","status":"failed","app":null,)"
            R"("domain":null},"createdAt":"2026-01-01T00:00:01.500Z"})");
}

TEST_F(SavedFilterStoreTest, SavingAgainKeepsCreatedAt) {
  const common::Uuid id = uuid("0190a000-0000-7000-8000-000000000001");
  auto first = save(id, "Errors", with_choices("all", "all", "failed"));
  ASSERT_TRUE(first) << first.error().to_string();

  clock_->advance(1h);
  auto second = save(id, "Slow JSON", with_choices("https", "json", "all"));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->name, "Slow JSON");
  EXPECT_EQ(second->filter, with_choices("https", "json", "all"));
  EXPECT_EQ(second->created_at, common::ManualClock::kDefaultStart);

  auto listed = list_saved_filters(*storage_);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *second);
}

TEST_F(SavedFilterStoreTest, ListIsNewestFirstThenLargerIdFirst) {
  const common::Uuid older = uuid("0190a000-0000-7000-8000-000000000009");
  const common::Uuid small = uuid("0190a000-0000-7000-8000-000000000001");
  const common::Uuid large = uuid("0190a000-0000-7000-8000-000000000002");
  ASSERT_TRUE(save(older, "older"));
  clock_->advance(5s);
  ASSERT_TRUE(save(small, "small"));
  ASSERT_TRUE(save(large, "large"));

  auto listed = list_saved_filters(*storage_);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, large);
  EXPECT_EQ((*listed)[1].id, small);
  EXPECT_EQ((*listed)[2].id, older);
}

TEST_F(SavedFilterStoreTest, DeleteAnswersWhetherARowWent) {
  auto saved = save(std::nullopt, "Errors");
  ASSERT_TRUE(saved);
  auto first = delete_saved_filter(*storage_, saved->id);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  auto second = delete_saved_filter(*storage_, saved->id);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(*second);
}

struct StoredRowCase {
  const char* label;
  std::string id;
  std::string filter_json;
  std::string created_at;
  StorageErrorKind kind;
  std::string message_start;
};

std::ostream& operator<<(std::ostream& out, const StoredRowCase& c) {
  return out << c.label;
}

class SavedFilterStoredRowTest : public SavedFilterStoreTest,
                                 public ::testing::WithParamInterface<StoredRowCase> {};

TEST_P(SavedFilterStoredRowTest, BadRowFailsTheList) {
  const StoredRowCase& c = GetParam();
  ASSERT_TRUE(save(std::nullopt, "good"));
  {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto statement = (*connection)
                         ->prepare(
                             "INSERT INTO saved_filters (id, name, filter_json, created_at) VALUES "
                             "(?, 'bad', ?, ?)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, c.id));
    ASSERT_TRUE(statement->bind(2, c.filter_json));
    ASSERT_TRUE(statement->bind(3, c.created_at));
    ASSERT_TRUE(statement->run());
  }
  auto listed = list_saved_filters(*storage_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), c.kind);
  EXPECT_EQ(listed.error().detail().substr(0, c.message_start.size()), c.message_start);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SavedFilterStoredRowTest,
    ::testing::Values(
        StoredRowCase{"FilterNotJson", "0190a000-0000-7000-8000-000000000005", "{not json",
                      "2026-01-01T00:00:00.000Z", StorageErrorKind::Serialization, ""},
        StoredRowCase{"IdNotUuid", "nope", "{}", "2026-01-01T00:00:00.000Z",
                      StorageErrorKind::InvalidData, "invalid saved filter id 'nope': "},
        StoredRowCase{"BadCreatedAt", "0190a000-0000-7000-8000-000000000005", "{}", "soon",
                      StorageErrorKind::InvalidData, "invalid timestamp 'soon': "}),
    [](const auto& param_info) { return param_info.param.label; });

}  // namespace
}  // namespace tamberlow::traffic_storage
