#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::desktop::testing {
namespace {

using SessionCommandTest = CommandTest;

TEST_F(SessionCommandTest, NamesAreTrimmedThenChecked) {
  struct Case {
    std::string name;
    std::string stored;  // empty: refused with `error`
    std::string error;
  };
  const std::string two_byte = repeat("\u00e9", 120);
  const std::vector<Case> cases = {
      {"  two words  ", "two words", ""},
      {two_byte, two_byte, ""},
      {two_byte + "\u00e9", "", "storage error: session name must be 120 characters or fewer"},
      {"tab\there", "", "storage error: session name must not contain control characters"},
      {"line feed\n", "line feed", ""},
      {"   ", "", "storage error: session name must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("create_session", R"({"name":)" + common::json::to_text(c.name) + "}");
    if (c.stored.empty()) {
      ipc::expect_command_error(answer, "storage", c.error);
      continue;
    }
    auto session = ipc::expect_success(answer);
    EXPECT_EQ(session["name"], c.stored);
    EXPECT_EQ(session["endedAt"], nullptr);
    EXPECT_EQ(session["exchangeCount"], 0);
    EXPECT_EQ(session["notes"], nullptr);
  }
  EXPECT_EQ(ipc::expect_success(call("list_sessions")).size(), 3u);
}

TEST_F(SessionCommandTest, EndingKeepsTheFirstEndTime) {
  const std::string id = new_session().to_string();
  auto first = ipc::expect_success(call("end_session", R"({"sessionId":")" + id + R"("})"));
  ASSERT_TRUE(first["endedAt"].is_string());
  // Apart enough for a second clock reading to differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = ipc::expect_success(call("end_session", R"({"sessionId":")" + id + R"("})"));
  EXPECT_EQ(second["endedAt"], first["endedAt"]);
}

TEST_F(SessionCommandTest, EndingRefusals) {
  ipc::expect_command_error(
      call("end_session", R"({"sessionId":"0190A000-0000-7000-8000-0000000000AB"})"), "not_found",
      "not found: session 0190a000-0000-7000-8000-0000000000ab was not found");
  ipc::expect_command_error(call("end_session", R"({"sessionId":"x"})"), "invalid_argument",
                            "invalid session id");
}

TEST_F(SessionCommandTest, ListingGivesTheNewest500) {
  {
    auto connection = storage().connection();
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto tx = traffic_storage::sql::Transaction::begin(**connection);
    ASSERT_TRUE(tx);
    // Session i starts i minutes after the first.
    for (int i = 0; i < 501; ++i) {
      auto insert =
          (*connection)->cached("INSERT INTO sessions (id, name, started_at) VALUES (?, ?, ?)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE((*insert)->bind(1, fmt::format("0190a000-0000-7000-8000-{:012}", i)));
      ASSERT_TRUE((*insert)->bind(2, fmt::format("s{}", i)));
      ASSERT_TRUE(
          (*insert)->bind(3, fmt::format("2026-01-01T{:02}:{:02}:00.000Z", i / 60, i % 60)));
      ASSERT_TRUE((*insert)->run());
    }
    ASSERT_TRUE(tx->commit());
  }

  auto sessions = ipc::expect_success(call("list_sessions"));
  ASSERT_EQ(sessions.size(), 500u);
  EXPECT_EQ(sessions.front()["name"], "s500");
  EXPECT_EQ(sessions.back()["name"], "s1");
}

TEST_F(SessionCommandTest, StatsOfAnEmptyStore) {
  auto stats = ipc::expect_success(call("get_storage_stats"));
  for (const char* zero :
       {"exchanges", "sessions", "storedBodies", "bodyBytes", "websocketBytes", "payloadBytes"}) {
    EXPECT_EQ(stats[zero], 0) << zero;
  }
  EXPECT_GT(stats["databaseBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(stats["captureLimitBytes"], storage().body_limit());
}

}  // namespace
}  // namespace tamberlow::desktop::testing
