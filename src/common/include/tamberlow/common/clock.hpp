#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "tamberlow/common/time.hpp"

namespace tamberlow::common {

// The source of time for everything that has a clock or a time-out, so tests can drive it.
//
// Cancellation of sleep_for: it honours Asio per-operation cancellation of the awaiting
// coroutine (its cancellation slot is emitted, e.g. when it loses an `||` of the awaitable
// operators or the slot bound to its co_spawn fires). A cancelled sleep returns early and
// normally; the cancellation shows in the coroutine's `this_coro::cancellation_state`, and with
// Asio's default throw_if_cancelled the coroutine's next co_await throws operation_aborted.
class Clock {
 public:
  virtual ~Clock();
  virtual Timestamp now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Waits on this clock's own (steady) timeline, resuming on the caller's executor.
  virtual boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) = 0;
};

class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) override;
};

// A clock that moves only when told. Thread-safe: any thread may set, advance or read it while
// coroutines on other threads sleep on it. Sleepers resume on their own executors, never inside
// advance. Destroy it before the executors of its sleepers; sleepers still pending then are
// woken as cancelled.
class ManualClock final : public Clock {
 public:
  // 2026-01-01T00:00:00Z: a fixed, recognisable start for tests.
  static constexpr Timestamp kDefaultStart{std::chrono::seconds{1'767'225'600}};

  explicit ManualClock(Timestamp start = kDefaultStart);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Timestamp now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) override;

  // Moves the wall clock only; the steady timeline (and so every sleeper) is unaffected.
  void set(Timestamp now);
  // Moves both timelines forward by `duration` (negative counts as zero) and wakes every
  // sleeper whose deadline is reached, in deadline order (equal deadlines in the order they
  // began to sleep), by posting to their executors.
  void advance(std::chrono::nanoseconds duration);
  // Sleepers not yet woken or cancelled, so a test can wait until its coroutines are asleep.
  size_t sleeper_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tamberlow::common
