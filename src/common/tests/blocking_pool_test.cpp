#include "tamberlow/common/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tamberlow::common {
namespace {

namespace asio = boost::asio;

// A value with no default constructor and no copy, as storage results often are.
struct Record {
  explicit Record(std::string n) : name(std::move(n)) {}
  Record(Record&&) = default;
  Record& operator=(Record&&) = default;
  std::string name;
};

class BlockingPoolTest : public ::testing::Test {
 protected:
  // Runs `body` as a coroutine on the test's io_context until it finishes.
  template <class Body>
  void run_coroutine(Body body) {
    asio::co_spawn(io_, std::move(body), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io_.run();
    io_.restart();
  }

  asio::io_context io_;
  BlockingPool pool_{2};
};

TEST_F(BlockingPoolTest, RunsOffTheCallingThreadAndResumesOnIt) {
  std::thread::id io_thread = std::this_thread::get_id();
  std::thread::id task_thread;
  std::thread::id resumed_on;
  run_coroutine([&]() -> asio::awaitable<void> {
    int value = co_await pool_.run([&] {
      task_thread = std::this_thread::get_id();
      return 42;
    });
    resumed_on = std::this_thread::get_id();
    EXPECT_EQ(value, 42);
  });
  EXPECT_NE(task_thread, io_thread);
  EXPECT_NE(task_thread, std::thread::id{});
  EXPECT_EQ(resumed_on, io_thread);
}

TEST_F(BlockingPoolTest, CarriesMoveOnlyValuesAndVoid) {
  bool ran = false;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto owned = co_await pool_.run([] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);
    Record record = co_await pool_.run([] { return Record("exchange"); });
    EXPECT_EQ(record.name, "exchange");
    auto moved_in = std::make_unique<std::string>("moved");
    auto task = [p = std::move(moved_in)]() mutable { return std::move(*p); };
    std::string text = co_await pool_.run(std::move(task));
    EXPECT_EQ(text, "moved");
    co_await pool_.run([&] { ran = true; });
  });
  EXPECT_TRUE(ran);
}

TEST_F(BlockingPoolTest, TaskExceptionIsRethrownInTheAwaitingCoroutine) {
  std::string caught;
  bool caught_void = false;
  run_coroutine([&]() -> asio::awaitable<void> {
    try {
      co_await pool_.run([]() -> int { throw std::runtime_error("disk full"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    try {
      co_await pool_.run([] { throw std::logic_error("bad"); });
    } catch (const std::logic_error&) {
      caught_void = true;
    }
    // The pool keeps working after a failed task.
    EXPECT_EQ(co_await pool_.run([] { return 1; }), 1);
  });
  EXPECT_EQ(caught, "disk full");
  EXPECT_TRUE(caught_void);
}

TEST_F(BlockingPoolTest, TaskIsDestroyedBeforeTheAwaitResumes) {
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool released_before_resume = false;
  run_coroutine([&]() -> asio::awaitable<void> {
    auto task = [held = std::move(alive)] { return *held; };
    co_await pool_.run(std::move(task));
    released_before_resume = watch.expired();
  });
  EXPECT_TRUE(released_before_resume);
}

TEST_F(BlockingPoolTest, TasksRunSideBySideOnSeparateThreads) {
  // Both tasks must be inside the barrier at once, which one thread could never do.
  std::barrier meet(2);
  std::atomic<int> done{0};
  auto body = [&]() -> asio::awaitable<void> {
    co_await pool_.run([&] { meet.arrive_and_wait(); });
    ++done;
  };
  asio::co_spawn(io_, body(), asio::detached);
  asio::co_spawn(io_, body(), asio::detached);
  io_.run();
  EXPECT_EQ(done, 2);
}

TEST_F(BlockingPoolTest, StopWaitsForAcceptedWorkThenRefusesNewWork) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::optional<int> result;
  std::string refused;
  auto body = [&]() -> asio::awaitable<void> {
    result = co_await pool_.run([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      return 5;
    });
    try {
      co_await pool_.run([] { return 0; });
    } catch (const std::runtime_error& e) {
      refused = e.what();
    }
  };
  asio::co_spawn(io_, body(), asio::detached);
  std::thread io_thread([this] { io_.run(); });
  while (!started) std::this_thread::yield();
  pool_.stop();
  EXPECT_TRUE(finished);
  io_thread.join();
  EXPECT_EQ(result, 5);
  EXPECT_EQ(refused, "blocking pool is stopped");
  pool_.stop();
}

TEST(BlockingPool, ZeroThreadsStillRunsWork) {
  asio::io_context io;
  BlockingPool pool(0);
  int value = 0;
  auto body = [&]() -> asio::awaitable<void> { value = co_await pool.run([] { return 3; }); };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  EXPECT_EQ(value, 3);
}

}  // namespace
}  // namespace tamberlow::common
