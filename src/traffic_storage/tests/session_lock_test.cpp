#include "tamberlow/traffic_storage/session_lock.hpp"

#include <fcntl.h>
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

}  // namespace
}  // namespace tamberlow::traffic_storage
