#include "tamberlow/traffic_storage/session_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "store_fixture.hpp"

namespace tamberlow::traffic_storage {
namespace {

namespace fs = std::filesystem;
namespace tm = traffic_model;
using namespace std::chrono_literals;

class SessionLockTest : public testing::StoreTest {
 protected:
  // An exchange started at `start`; completed at `completed` when given, else pending.
  common::Uuid exchange(const Session& session, common::Timestamp start,
                        std::optional<common::Timestamp> completed) {
    tm::RequestRecord request;
    request.method = "GET";
    request.scheme = "http";
    request.host = "origin.example.test";
    request.port = 80;
    request.path = "/";
    auto ex = tm::TrafficExchange::create(session.id, ++sequence_, std::move(request), start);
    if (completed) {
      ex.state = tm::ExchangeState::Completed;
      ex.timing.completed_at = *completed;
    }
    EXPECT_TRUE(storage_->save_exchange(ex));
    return ex.id;
  }

  std::optional<Session> session(const common::Uuid& id) {
    auto listed = storage_->list_sessions(100);
    if (!listed) return std::nullopt;
    for (const auto& s : *listed) {
      if (s.id == id) return s;
    }
    return std::nullopt;
  }

  // What a killed recorder leaves: its session's lock file, unlocked.
  void leave_unlocked_file(const Session& s) {
    const fs::path folder = storage_->paths().traffic / "sessions";
    fs::create_directories(folder);
    const int fd =
        ::open((folder / (s.id.to_string() + ".lock")).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  std::uint64_t sequence_ = 0;
};

TEST_F(SessionLockTest, AbandonedSessionsEndAtTheirLastExchangeAndHeldOnesAreLeftAlone) {
  const auto t0 = at("2026-06-01T00:00:00Z");
  // Killed while recording: its lock file remains, unlocked.
  auto killed = storage_->create_session("killed");
  ASSERT_TRUE(killed);
  leave_unlocked_file(*killed);
  const auto pending_early = exchange(*killed, t0 + 1s, std::nullopt);
  const auto done = exchange(*killed, t0 + 2s, t0 + 5s);
  const auto pending_late = exchange(*killed, t0 + 7s, std::nullopt);
  // Killed before it had a lock file, or before any exchange.
  auto empty = storage_->create_session("empty");
  ASSERT_TRUE(empty);
  // Alive: its lock is held in this process.
  auto alive = create_locked_session(*storage_, "alive");
  ASSERT_TRUE(alive) << alive.error().to_string();
  const auto alive_pending = exchange(alive->first, t0 + 3s, std::nullopt);
  // Ended normally.
  auto ended = storage_->create_session("ended");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(storage_->end_session(ended->id));
  const auto ended_at = session(ended->id)->ended_at;

  auto recovered = recover_abandoned_sessions(*storage_);
  ASSERT_TRUE(recovered) << recovered.error().to_string();
  ASSERT_EQ(recovered->size(), 2u);

  for (const auto& id : {pending_early, pending_late}) {
    auto ex = storage_->get_exchange(id);
    ASSERT_TRUE(ex);
    EXPECT_EQ(ex->state, tm::ExchangeState::Failed);
    EXPECT_EQ(ex->error, std::string(kAbandonedExchangeError));
  }
  EXPECT_EQ(storage_->get_exchange(done)->state, tm::ExchangeState::Completed);
  EXPECT_EQ(session(killed->id)->ended_at, t0 + 7s);
  EXPECT_EQ(session(empty->id)->ended_at, empty->started_at);
  EXPECT_FALSE(
      fs::exists(storage_->paths().traffic / "sessions" / (killed->id.to_string() + ".lock")));

  EXPECT_EQ(storage_->get_exchange(alive_pending)->state, tm::ExchangeState::Pending);
  EXPECT_FALSE(session(alive->first.id)->ended_at);
  EXPECT_TRUE(fs::exists(alive->second.path()));
  EXPECT_EQ(session(ended->id)->ended_at, ended_at);

  // A second pass finds nothing left; once the live recorder lets go, its session is next.
  EXPECT_TRUE(recover_abandoned_sessions(*storage_)->empty());
  const fs::path lock_path = alive->second.path();
  { auto gone = std::move(alive->second); }
  EXPECT_FALSE(fs::exists(lock_path));
}

// What a stop's drain left behind in its session ends; the rows of another session, and rows
// already final, stay as they are.
TEST_F(SessionLockTest, UnfinishedRowsOfTheStoppedSessionEndFailed) {
  const auto t0 = at("2026-06-01T00:00:00Z");
  auto stopped = storage_->create_session("stopped");
  auto other = storage_->create_session("other");
  ASSERT_TRUE(stopped && other);
  const auto pending = exchange(*stopped, t0 + 1s, std::nullopt);
  const auto done = exchange(*stopped, t0 + 2s, t0 + 3s);
  const auto upgrade = exchange(*stopped, t0 + 4s, t0 + 5s);
  const auto elsewhere = exchange(*other, t0 + 1s, std::nullopt);
  const auto elsewhere_upgrade = exchange(*other, t0 + 4s, t0 + 5s);
  plant(fmt::format(
      "INSERT INTO websocket_sessions (id, exchange_id, url, status, opened_at) VALUES "
      "('ws-stopped', '{}', 'ws://origin.example.test/', 'open', '2026-06-01T00:00:05.000Z'), "
      "('ws-other', '{}', 'ws://origin.example.test/', 'open', '2026-06-01T00:00:05.000Z');",
      upgrade.to_string(), elsewhere_upgrade.to_string()));

  auto ended = fail_unfinished_rows(*storage_, stopped->id, "stopped here", t0 + 9s);
  ASSERT_TRUE(ended) << ended.error().to_string();
  EXPECT_EQ(ended->exchanges, 1u);
  EXPECT_EQ(ended->websocket_sessions, 1u);

  auto failed = storage_->get_exchange(pending);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, tm::ExchangeState::Failed);
  EXPECT_EQ(failed->error, "stopped here");
  EXPECT_EQ(storage_->get_exchange(done)->state, tm::ExchangeState::Completed);
  EXPECT_EQ(storage_->get_exchange(elsewhere)->state, tm::ExchangeState::Pending);
  EXPECT_EQ(query("SELECT id, status, closed_at FROM websocket_sessions ORDER BY id"),
            "ws-other|open|\nws-stopped|failed|2026-06-01T00:00:09.000Z");
}

}  // namespace
}  // namespace tamberlow::traffic_storage
