#include "tamberlow/traffic_storage/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;

class PoolTest : public ::testing::Test {
 protected:
  std::shared_ptr<ConnectionPool> make_pool(PoolOptions options = {}) {
    return ConnectionPool::create({.file = temp_.path() / "pool.db"}, options);
  }

  // Holds every connection of the pool.
  std::vector<PooledConnection> take_all(ConnectionPool& pool) {
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < pool.options().max_connections; ++i) {
      auto lease = pool.acquire();
      EXPECT_TRUE(lease) << lease.error().to_string();
      held.push_back(std::move(*lease));
    }
    return held;
  }

  static void wait_for_waiters(const ConnectionPool& pool, std::size_t count) {
    while (pool.waiting() < count) std::this_thread::sleep_for(1ms);
  }

  TempRoot temp_;
  std::vector<PooledConnection> held_by_waiters_;
};

// A temporary table lives only on the connection that made it.
bool has_marker(sql::Connection& connection) {
  auto found = connection.prepare("SELECT name FROM sqlite_temp_master WHERE name = 'marker'");
  return found && found->step().value_or(false);
}

TEST_F(PoolTest, ReusesAReturnedConnection) {
  auto pool = make_pool();
  sqlite3* first = nullptr;
  {
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    first = (*lease)->handle();
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  auto again = pool->acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->handle(), first);
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, SixthAcquirerWaitsUntilOneIsReturned) {
  auto pool = make_pool();
  auto held = take_all(*pool);
  EXPECT_EQ(pool->size(), 5u);

  std::atomic<bool> got{false};
  std::thread sixth([&] {
    auto lease = pool->acquire();
    got = lease.has_value();
  });
  wait_for_waiters(*pool, 1);
  EXPECT_FALSE(got);
  held.pop_back();
  sixth.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(pool->size(), 5u);
}

TEST_F(PoolTest, WaitEndsAtTheTimeOutWithADatabaseError) {
  auto pool = make_pool({.acquire_timeout = 50ms});
  auto held = take_all(*pool);
  const auto started = std::chrono::steady_clock::now();
  auto lease = pool->acquire();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().kind(), StorageErrorKind::Database);
  EXPECT_GE(waited, 50ms);
  EXPECT_EQ(pool->waiting(), 0u);

  // The pool still works after a waiter gave up.
  held.pop_back();
  EXPECT_TRUE(pool->acquire());
}

TEST_F(PoolTest, WaitersAreServedInArrivalOrder) {
  auto pool = make_pool();
  auto held = take_all(*pool);

  std::mutex mutex;
  std::vector<int> served;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool->acquire();
      ASSERT_TRUE(lease);
      std::lock_guard lock(mutex);
      served.push_back(i);
      // Keep the connection so the next waiter must be served by the next release.
      held_by_waiters_.push_back(std::move(*lease));
    });
    wait_for_waiters(*pool, static_cast<std::size_t>(i + 1));
  }
  for (int i = 0; i < 4; ++i) {
    held.pop_back();
    while (true) {
      std::lock_guard lock(mutex);
      if (served.size() == static_cast<std::size_t>(i + 1)) break;
      std::this_thread::sleep_for(1ms);
    }
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3}));
  std::lock_guard lock(mutex);
  held_by_waiters_.clear();
}

TEST_F(PoolTest, IdleConnectionPastItsTimeOutIsReplaced) {
  auto pool = make_pool({.idle_timeout = 20ms});
  {
    auto lease = pool->acquire();
    ASSERT_TRUE((*lease)->exec("CREATE TEMP TABLE marker (v INTEGER)"));
  }
  {
    auto lease = pool->acquire();
    EXPECT_TRUE(has_marker(**lease));
  }
  std::this_thread::sleep_for(40ms);
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(has_marker(**lease));
  EXPECT_EQ(pool->size(), 1u);
}

TEST_F(PoolTest, ConnectionLeftInATransactionIsNotHandedOut) {
  auto pool = make_pool();
  {
    auto lease = pool->acquire();
    ASSERT_TRUE((*lease)->exec("CREATE TABLE t (v INTEGER); BEGIN; INSERT INTO t VALUES (1)"));
  }
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE((*lease)->in_transaction());
  auto count = (*lease)->prepare("SELECT count(*) AS c FROM t");
  ASSERT_TRUE(count);
  ASSERT_TRUE(count->step().value_or(false));
  EXPECT_EQ(count->row().get_i64("c").value_or(-1), 0);
}

}  // namespace
}  // namespace tamberlow::traffic_storage
