#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::optional<Storage> storage_;
};

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

struct NameCase {
  const char* label;
  std::string requested;
  std::string stored;  // empty when refused
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) {
  return out << c.label;
}

class SessionNameTest : public SessionsTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SessionNameTest, ValidatesTheTrimmedName) {
  const NameCase& c = GetParam();
  auto created = storage_->create_session(c.requested);
  if (c.message.empty()) {
    ASSERT_TRUE(created) << created.error().to_string();
    EXPECT_EQ(created->name, c.stored);
    auto listed = storage_->list_sessions(10);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, c.stored);
  } else {
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), StorageErrorKind::InvalidData);
    EXPECT_EQ(created.error().detail(), c.message);
    EXPECT_TRUE(storage_->list_sessions(10)->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionNameTest,
    ::testing::Values(
        NameCase{"Padded", "  Morning run \t", "Morning run", ""},
        NameCase{"OnlySpaces", "   ", "", "session name must not be empty"},
        NameCase{"UnicodeSpaces", "\u3000\u00a0", "", "session name must not be empty"},
        NameCase{"MultibyteAtLimit", repeat("\u00e9", 120), repeat("\u00e9", 120), ""},
        NameCase{"OverLimit", repeat("\u00e9", 121), "",
                 "session name must be 120 characters or fewer"},
        NameCase{"LongButTrimmed", "  " + repeat("a", 120) + "  ", repeat("a", 120), ""},
        NameCase{"TabInside", "a\tb", "", "session name must not contain control characters"},
        NameCase{"DeleteInside",
                 "a\x7f"
                 "b",
                 "", "session name must not contain control characters"},
        NameCase{"C1Inside", "a\u0085b", "", "session name must not contain control characters"},
        NameCase{"TabsAtEnds", "\tCapture\t", "Capture", ""}),
    [](const auto& case_info) { return case_info.param.label; });

TEST_F(SessionsTest, CreateReturnsFullPrecisionAndStoresMilliseconds) {
  clock_->set(common::ManualClock::kDefaultStart + 123456789ns);
  auto created = storage_->create_session("Capture");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->started_at, common::ManualClock::kDefaultStart + 123456789ns);
  EXPECT_EQ(created->id.version(), 7);
  EXPECT_EQ(created->exchange_count, 0u);
  EXPECT_FALSE(created->ended_at);

  auto listed = storage_->list_sessions(1);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().started_at, common::ManualClock::kDefaultStart + 123ms);
  EXPECT_EQ(listed->front().id, created->id);
}

TEST_F(SessionsTest, JsonFormOfANewSession) {
  auto created = storage_->create_session("Capture");
  ASSERT_TRUE(created);
  EXPECT_EQ(serialize_session(*created),
            fmt::format("{{\"id\":\"{}\",\"name\":\"Capture\",\"startedAt\":"
                        "\"2026-01-01T00:00:00Z\",\"endedAt\":null,\"exchangeCount\":0,"
                        "\"notes\":null}}",
                        created->id.to_string()));
  const std::vector<Session> list = {*created, *created};
  EXPECT_EQ(serialize_session_list(list),
            "[" + serialize_session(*created) + "," + serialize_session(*created) + "]");
  EXPECT_EQ(serialize_session_list({}), "[]");
  const nlohmann::json value = session_to_value(list);
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[0].dump(),
            fmt::format("{{\"endedAt\":null,\"exchangeCount\":0,\"id\":\"{}\",\"name\":"
                        "\"Capture\",\"notes\":null,\"startedAt\":\"2026-01-01T00:00:00Z\"}}",
                        created->id.to_string()));
}

TEST_F(SessionsTest, EndingTwiceKeepsTheFirstEndTime) {
  auto created = storage_->create_session("Capture");
  ASSERT_TRUE(created);
  clock_->advance(90s);
  auto first = storage_->end_session(created->id);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->ended_at);
  EXPECT_EQ(*first->ended_at, common::ManualClock::kDefaultStart + 90s);
  clock_->advance(30s);
  auto second = storage_->end_session(created->id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ended_at, first->ended_at);
}

TEST_F(SessionsTest, EndingAnUnknownSessionIsNotFound) {
  const auto id = common::Uuid::v7();
  auto ended = storage_->end_session(id);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(ended.error().detail(), fmt::format("session {} was not found", id.to_string()));
  EXPECT_TRUE(storage_->list_sessions(10)->empty());
}

TEST_F(SessionsTest, ListIsNewestFirstWithTheLimitClamped) {
  for (int i = 0; i < 502; ++i) {
    ASSERT_TRUE(storage_->create_session(fmt::format("s{}", i)));
    clock_->advance(1ms);
  }
  auto one = storage_->list_sessions(0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, "s501");

  auto capped = storage_->list_sessions(10000);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 500u);
  EXPECT_EQ(capped->front().name, "s501");
  EXPECT_EQ(capped->back().name, "s2");
}

TEST_F(SessionsTest, StoredRowThatDoesNotParseFailsTheList) {
  ASSERT_TRUE(storage_->create_session("Capture"));
  {
    auto connection = storage_->connection();
    ASSERT_TRUE((*connection)->exec("UPDATE sessions SET exchange_count = -3"));
  }
  auto listed = storage_->list_sessions(10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().detail(), "negative exchange count value -3");

  {
    auto connection = storage_->connection();
    ASSERT_TRUE((*connection)->exec("UPDATE sessions SET exchange_count = 0, started_at = 'x'"));
  }
  listed = storage_->list_sessions(10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(listed.error().detail().rfind("invalid timestamp 'x': ", 0), 0u);
}

}  // namespace
}  // namespace tamberlow::traffic_storage
