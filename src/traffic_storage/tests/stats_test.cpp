#include "tamberlow/traffic_storage/stats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "query_seed.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

constexpr std::string_view kSession = "0190a000-0000-7000-8000-00000000000a";

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  void exec(std::string_view sql) {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto done = (*connection)->exec(sql);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  std::uint64_t database_files() {
    const fs::path db = storage_->paths().database_file();
    std::error_code ec;
    std::uint64_t wal = fs::file_size(db.native() + "-wal", ec);
    if (ec) wal = 0;
    return fs::file_size(db) + wal;
  }

  TempRoot temp_;
  std::optional<Storage> storage_;
};

TEST_F(StatsTest, EmptyStoreCountsOnlyTheDatabaseFile) {
  auto reported = stats(*storage_);
  ASSERT_TRUE(reported) << reported.error().to_string();
  EXPECT_EQ(reported->exchanges, 0u);
  EXPECT_EQ(reported->sessions, 0u);
  EXPECT_EQ(reported->stored_bodies, 0u);
  EXPECT_EQ(reported->body_bytes, 0u);
  EXPECT_EQ(reported->websocket_bytes, 0u);
  EXPECT_EQ(reported->payload_bytes, 0u);
  EXPECT_GT(reported->database_bytes, 0u);
  EXPECT_EQ(reported->database_bytes, database_files());
  EXPECT_EQ(reported->capture_limit_bytes, 10485760u);
}

TEST_F(StatsTest, CountsRowsAndTheBytesTheyRecord) {
  {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    ASSERT_NO_FATAL_FAILURE(testing::insert_session(**connection, kSession));
    for (const char* id :
         {"0190a000-0000-7000-8000-0000000000a1", "0190a000-0000-7000-8000-0000000000a2",
          "0190a000-0000-7000-8000-0000000000a3"}) {
      ASSERT_NO_FATAL_FAILURE(
          testing::insert_row(**connection, {.id = id, .session_id = std::string(kSession)}));
    }
  }
  // a1 has both bodies, a2 none, a3 is a WebSocket with two frames.
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO traffic_bodies (id, exchange_id, direction, file_path, size_bytes, "
           "captured_bytes, sha256, created_at) VALUES "
           "('b1', '0190a000-0000-7000-8000-0000000000a1', 'request', 'x', 900, 100, '', ''), "
           "('b2', '0190a000-0000-7000-8000-0000000000a1', 'response', 'y', 250, 250, '', '');"
           "INSERT INTO websocket_sessions (id, exchange_id, url, status, opened_at) VALUES "
           "('w1', '0190a000-0000-7000-8000-0000000000a3', 'wss://x', 'open', '');"
           "INSERT INTO websocket_frames (id, websocket_session_id, direction, frame_type, "
           "payload_size, captured_bytes, timestamp) VALUES "
           "('f1', 'w1', 'incoming', 'text', 40, 40, ''), ('f2', 'w1', 'outgoing', 'binary', 9, 7, "
           "'')"));
  storage_->set_body_limit(2048);

  auto reported = stats(*storage_);
  ASSERT_TRUE(reported) << reported.error().to_string();
  EXPECT_EQ(reported->exchanges, 3u);
  EXPECT_EQ(reported->sessions, 1u);
  EXPECT_EQ(reported->stored_bodies, 2u);
  EXPECT_EQ(reported->body_bytes, 350u);
  EXPECT_EQ(reported->websocket_bytes, 47u);
  EXPECT_EQ(reported->payload_bytes, 397u);
  EXPECT_EQ(reported->database_bytes, database_files());
  EXPECT_EQ(reported->capture_limit_bytes, 2048u);
}

TEST_F(StatsTest, FailingQueryFailsTheCall) {
  ASSERT_NO_FATAL_FAILURE(exec("DROP TABLE websocket_frames"));
  auto reported = stats(*storage_);
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().kind(), StorageErrorKind::Database);
}

TEST(StorageStatsJsonTest, EightMembersInOrder) {
  const StorageStats s{1, 2, 3, 4, 5, std::numeric_limits<std::uint64_t>::max(), 7, 8};
  EXPECT_EQ(serialize_storage_stats(s),
            R"({"exchanges":1,"sessions":2,"storedBodies":3,"bodyBytes":4,"websocketBytes":5,)"
            R"("payloadBytes":18446744073709551615,"databaseBytes":7,"captureLimitBytes":8})");
}

TEST(FileSizeOrZeroTest, MissingIsZeroLinksAreFollowedOtherFailuresAreIo) {
  TempRoot temp;
  const fs::path file = temp.path() / "data.bin";
  std::ofstream(file) << "12345";
  fs::create_symlink(file, temp.path() / "link");

  EXPECT_EQ(file_size_or_zero(file), 5u);
  EXPECT_EQ(file_size_or_zero(temp.path() / "link"), 5u);
  EXPECT_EQ(file_size_or_zero(temp.path() / "missing"), 0u);

  auto folder = file_size_or_zero(temp.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), StorageErrorKind::Io);
}

}  // namespace
}  // namespace tamberlow::traffic_storage
