// The engine's loops at their end: a loop left in place for work still outside it takes a late
// completion without touching freed memory (the sanitizers would see it otherwise).

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "listener/workers.hpp"

namespace {

using tamberlow::proxy_core::EngineWorkers;

TEST(EngineWorkersTest, AnAbandonedLoopStillTakesACompletionFromAnotherThread) {
  EngineWorkers workers(2);
  const auto executor = workers.executor(1);
  workers.abandon();
  std::atomic<bool> ran = false;
  // As a store thread that finished a save after shutdown would.
  std::thread late([&] { boost::asio::post(executor, [&ran] { ran = true; }); });
  late.join();
  // Queued on a loop that no longer runs.
  EXPECT_FALSE(ran);
  workers.stop();
}

}  // namespace
