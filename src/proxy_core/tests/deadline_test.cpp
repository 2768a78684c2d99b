// The deadline guard: its action runs once when it passes, and never once the wait it bounds has
// ended, even when the timer's completion was already queued by then.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tamberlow/proxy_core/deadline.hpp"

namespace {

using namespace std::chrono_literals;
using tamberlow::proxy_core::ScopedDeadline;

TEST(ScopedDeadlineTest, RunsItsActionOnceWhenItPasses) {
  boost::asio::io_context io;
  int runs = 0;
  ScopedDeadline deadline(io.get_executor(), 1ms, [&] { ++runs; });
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(deadline.expired());
  deadline.disarm();
  EXPECT_TRUE(deadline.expired());
}

// The wait ends (here: another completion, which also destroys the deadline, as a finished
// coroutine frame does) in the same pass of the event loop in which the deadline's timer fired.
// Its completion is queued already; it must not run the action, which would reach into the frame.
TEST(ScopedDeadlineTest, ACompletionQueuedBeforeTheWaitEndedDoesNothing) {
  boost::asio::io_context io;
  int runs = 0;
  boost::asio::steady_timer wait_ends(io, 1ms);
  auto deadline = std::make_unique<ScopedDeadline>(io.get_executor(), 2ms, [&] { ++runs; });
  bool ended = false;
  wait_ends.async_wait([&](boost::system::error_code) {
    deadline->disarm();
    EXPECT_FALSE(deadline->expired());
    deadline.reset();
    ended = true;
  });
  // Both timers are due before the loop first looks at them, so both completions are queued in
  // one pass, the earlier first.
  std::this_thread::sleep_for(10ms);
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(runs, 0);
}

}  // namespace
