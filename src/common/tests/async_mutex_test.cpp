#include "tamberlow/common/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tamberlow::common {
namespace {

namespace asio = boost::asio;

// Yields to the executor, so other tasks get to run while a lock is held.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(AsyncMutex, HeldAcrossSuspensionItExcludesTasksOnManyThreads) {
  asio::thread_pool pool(4);
  AsyncLocked<std::vector<int>> value;
  int inside = 0;
  int most_inside = 0;
  auto task = [&](int id) -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await value.lock();
      most_inside = std::max(most_inside, ++inside);
      co_await yield();
      guard->push_back(id);
      --inside;
    }
  };
  std::vector<std::future<void>> done;
  for (int id = 0; id < 8; ++id) done.push_back(asio::co_spawn(pool, task(id), asio::use_future));
  for (auto& f : done) f.get();
  pool.join();
  EXPECT_EQ(most_inside, 1);
  asio::io_context io;
  auto count = asio::co_spawn(
      io, [&]() -> asio::awaitable<size_t> { co_return (co_await value.lock())->size(); },
      asio::use_future);
  io.run();
  EXPECT_EQ(count.get(), 400u);
}

// On one thread, the order in which tasks get the lock is the order of their requests.
TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  ASSERT_TRUE(mutex.try_lock());
  for (int id = 0; id < 4; ++id) {
    asio::co_spawn(
        io,
        [&, id]() -> asio::awaitable<void> {
          auto held = co_await mutex.acquire();
          order.push_back(id);
          co_await yield();
        },
        asio::detached);
  }
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(mutex.try_lock());
}

// Readers share; a writer waits for them, and readers that come after a waiting writer wait for
// it, so a stream of readers cannot starve a writer.
TEST(AsyncSharedMutex, ReadersShareAndAWaitingWriterGoesBeforeLaterReaders) {
  asio::io_context io;
  AsyncRwLocked<std::string> text(std::string("a"));
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<AsyncRwLocked<std::string>::ReadGuard>> early;
  auto read_and_hold = [&]() -> asio::awaitable<void> {
    early.push_back(std::make_unique<AsyncRwLocked<std::string>::ReadGuard>(co_await text.read()));
  };
  asio::co_spawn(io, read_and_hold(), asio::detached);
  asio::co_spawn(io, read_and_hold(), asio::detached);
  io.poll();
  ASSERT_EQ(early.size(), 2u);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await text.write();
        *guard += "b";
        seen.push_back("wrote");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await text.read();
        seen.push_back("read " + *guard);
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_TRUE(seen.empty());
  early.pop_back();
  io.restart();
  io.poll();
  EXPECT_TRUE(seen.empty());
  early.pop_back();
  io.restart();
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"wrote", "read ab"}));
}

}  // namespace
}  // namespace tamberlow::common
