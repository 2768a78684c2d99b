#include "tamberlow/common/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberlow::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class ManualClockTest : public ::testing::Test {
 protected:
  // Spawns a sleeper that records its label when it wakes.
  void spawn_sleeper(int label, std::chrono::nanoseconds duration) {
    asio::co_spawn(io_, sleeper(label, duration), asio::detached);
  }

  asio::awaitable<void> sleeper(int label, std::chrono::nanoseconds duration) {
    co_await clock_.sleep_for(duration);
    std::lock_guard lock(mutex_);
    woken_.push_back(label);
    woken_at_.push_back(clock_.steady_now());
  }

  std::vector<int> woken() {
    std::lock_guard lock(mutex_);
    return woken_;
  }

  asio::io_context io_;
  ManualClock clock_;
  std::mutex mutex_;
  std::vector<int> woken_;
  std::vector<std::chrono::steady_clock::time_point> woken_at_;
};

TEST_F(ManualClockTest, AdvanceWakesDueSleepersInDeadlineOrder) {
  auto start = clock_.steady_now();
  spawn_sleeper(30, 30ms);
  spawn_sleeper(10, 10ms);
  spawn_sleeper(20, 20ms);
  io_.poll();
  ASSERT_EQ(clock_.sleeper_count(), 3u);
  EXPECT_TRUE(woken().empty());

  clock_.advance(9ms);
  io_.poll();
  EXPECT_TRUE(woken().empty());

  clock_.advance(16ms);
  // Nothing resumes inside advance; the wake-ups wait for the sleepers' executor.
  EXPECT_TRUE(woken().empty());
  io_.poll();
  EXPECT_EQ(woken(), (std::vector<int>{10, 20}));
  EXPECT_EQ(clock_.sleeper_count(), 1u);

  clock_.advance(5ms);
  io_.poll();
  EXPECT_EQ(woken(), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(woken_at_.back() - start, 30ms);
}

TEST_F(ManualClockTest, EqualDeadlinesWakeInArrivalOrderAndOneAdvanceCanPassAll) {
  for (int label : {1, 2, 3}) spawn_sleeper(label, 5s);
  spawn_sleeper(0, 1s);
  io_.poll();
  clock_.advance(1h);
  io_.poll();
  EXPECT_EQ(woken(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(ManualClockTest, ZeroOrNegativeSleepReturnsWithoutAdvance) {
  spawn_sleeper(1, 0ns);
  spawn_sleeper(2, -5s);
  io_.poll();
  EXPECT_EQ(woken(), (std::vector<int>{1, 2}));
  EXPECT_EQ(clock_.sleeper_count(), 0u);
}

TEST_F(ManualClockTest, SetMovesOnlyTheWallClock) {
  EXPECT_EQ(clock_.now(), ManualClock::kDefaultStart);
  auto steady = clock_.steady_now();
  Timestamp later = ManualClock::kDefaultStart + 24h;
  spawn_sleeper(1, 1s);
  io_.poll();
  clock_.set(later);
  io_.poll();
  EXPECT_EQ(clock_.now(), later);
  EXPECT_EQ(clock_.steady_now(), steady);
  EXPECT_TRUE(woken().empty());

  clock_.advance(1s);
  io_.poll();
  EXPECT_EQ(clock_.now(), later + 1s);
  EXPECT_EQ(clock_.steady_now(), steady + 1s);
  EXPECT_EQ(woken(), (std::vector<int>{1}));
}

TEST_F(ManualClockTest, CancelledSleepReturnsEarlyAndMarksTheCoroutine) {
  asio::cancellation_signal signal;
  bool returned = false;
  asio::cancellation_type seen = asio::cancellation_type::none;
  auto body = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await clock_.sleep_for(1h);
    returned = true;
    seen = (co_await asio::this_coro::cancellation_state).cancelled();
  };
  asio::co_spawn(io_, body(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io_.poll();
  ASSERT_EQ(clock_.sleeper_count(), 1u);

  signal.emit(asio::cancellation_type::terminal);
  io_.poll();
  EXPECT_TRUE(returned);
  EXPECT_NE(seen, asio::cancellation_type::none);
  EXPECT_EQ(clock_.sleeper_count(), 0u);

  // Neither a later advance nor a second cancellation touches the finished sleep.
  clock_.advance(2h);
  signal.emit(asio::cancellation_type::terminal);
  io_.poll();
}

TEST_F(ManualClockTest, LoserOfARaceIsCancelled) {
  using namespace asio::experimental::awaitable_operators;
  bool done = false;
  auto body = [&]() -> asio::awaitable<void> {
    auto result = co_await (clock_.sleep_for(1s) || clock_.sleep_for(1h));
    EXPECT_EQ(result.index(), 0u);
    done = true;
  };
  asio::co_spawn(io_, body(), asio::detached);
  io_.poll();
  ASSERT_EQ(clock_.sleeper_count(), 2u);
  clock_.advance(1s);
  io_.poll();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock_.sleeper_count(), 0u);
}

TEST_F(ManualClockTest, AdvanceFromAnotherThreadWakesSleepersOnTheirThread) {
  constexpr int kSleepers = 50;
  for (int i = 0; i < kSleepers; ++i) spawn_sleeper(i, std::chrono::milliseconds(i + 1));
  auto guard = asio::make_work_guard(io_);
  std::thread runner([this] { io_.run(); });
  while (clock_.sleeper_count() < kSleepers) std::this_thread::yield();
  for (int i = 0; i < kSleepers; ++i) clock_.advance(1ms);
  while (woken().size() < kSleepers) std::this_thread::yield();
  guard.reset();
  runner.join();
  std::vector<int> expected(kSleepers);
  for (int i = 0; i < kSleepers; ++i) expected[i] = i;
  EXPECT_EQ(woken(), expected);
}

TEST(ManualClockLifetime, DestroyingTheClockWakesPendingSleepersAsCancelled) {
  asio::io_context io;
  bool returned = false;
  auto clock = std::make_unique<ManualClock>();
  auto body = [&returned](ManualClock& c) -> asio::awaitable<void> {
    co_await c.sleep_for(1h);
    returned = true;
  };
  asio::co_spawn(io, body(*clock), asio::detached);
  io.poll();
  ASSERT_EQ(clock->sleeper_count(), 1u);
  clock.reset();
  io.poll();
  EXPECT_TRUE(returned);
}

TEST(SystemClock, SleepsOnTheSteadyClockAndCanBeCancelled) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  SystemClock clock;
  EXPECT_LE(std::chrono::abs(clock.now() - std::chrono::system_clock::now()), 1min);

  std::chrono::steady_clock::duration slept{};
  size_t winner = 99;
  auto body = [&]() -> asio::awaitable<void> {
    auto start = clock.steady_now();
    co_await clock.sleep_for(20ms);
    slept = clock.steady_now() - start;
    // The hour-long sleep loses the race and must end at once.
    auto result = co_await (clock.sleep_for(1h) || clock.sleep_for(1ms));
    winner = result.index();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_GE(slept, 20ms);
  EXPECT_EQ(winner, 1u);
}

}  // namespace
}  // namespace tamberlow::common
