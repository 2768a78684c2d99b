#include "tamberlow/common/elastic_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tamberlow::common {
namespace {

using namespace std::chrono_literals;

// Waits for `ready` for at most ten seconds.
template <class Ready>
bool eventually(Ready ready) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate tasks wait at until it opens.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    wake_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    wake_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
  int waiting_ = 0;
};

TEST(ElasticThreads, StartsThreadsUpToItsMaximumAndRunsTheRestAfterThem) {
  ElasticThreads threads(3);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(threads.post([&] {
      gate.wait();
      ++done;
    }));
  }
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
  EXPECT_EQ(threads.threads(), 3u);
  gate.open();
  ASSERT_TRUE(eventually([&] { return done == 10; }));
  EXPECT_EQ(threads.threads(), 3u);
}

TEST(ElasticThreads, BusyThreadsAreReusedAndIdleOnesEnd) {
  ElasticThreads threads(4, 200ms);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  // One task after the other: each finds the thread of the one before free.
  for (int i = 0; i < 50; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(threads.post([&] {
      std::lock_guard lock(mutex);
      seen.insert(std::this_thread::get_id());
      ran = true;
    }));
    ASSERT_TRUE(eventually([&] { return ran.load(); }));
  }
  EXPECT_LE(seen.size(), 2u);
  ASSERT_TRUE(eventually([&] { return threads.threads() == 0; }));
  // Work after an idle spell starts a thread again.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(threads.post([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(ElasticThreads, StopRunsWhatWasQueuedThenRefuses) {
  ElasticThreads threads(1);
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(threads.post([&] {
    gate.wait();
    ++done;
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(threads.post([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  std::thread stopper([&] { threads.stop(); });
  gate.open();
  stopper.join();
  EXPECT_EQ(done, 6);
  EXPECT_EQ(threads.threads(), 0u);
  EXPECT_FALSE(threads.post([&] { ++done; }));
  threads.stop();
}

TEST(ElasticThreads, KnowsItsOwnThreads) {
  ElasticThreads threads(2);
  std::atomic<int> inside{-1};
  ASSERT_TRUE(threads.post([&] { inside = threads.on_own_thread() ? 1 : 0; }));
  ASSERT_TRUE(eventually([&] { return inside != -1; }));
  EXPECT_EQ(inside, 1);
  EXPECT_FALSE(threads.on_own_thread());
}

}  // namespace
}  // namespace tamberlow::common
