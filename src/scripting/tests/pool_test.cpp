#include "tamberlow/scripting/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

namespace tamberlow::scripting {
namespace {

TEST(ScriptPoolTest, AwaitingCallerResumesOnItsOwnThreadWithTheResultOrTheException) {
  ScriptPool pool({.threads = 2});
  EXPECT_EQ(pool.threads(), 2u);
  boost::asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::string value;
  std::string error;
  bool same_thread = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto task = [](ScriptEngine& engine) { return engine.evaluate("'a' + 1"); };
        auto out = co_await pool.run(std::move(task));
        value = out.value_or("failed");
        same_thread = std::this_thread::get_id() == caller;
        try {
          co_await pool.run([](ScriptEngine&) -> int { throw std::runtime_error("thrown"); });
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(value, "a1");
  EXPECT_TRUE(same_thread);
  EXPECT_EQ(error, "thrown");
}

TEST(ScriptPoolTest, DestructionOrAStopFinishesQueuedTasks) {
  for (const bool explicit_stop : {false, true}) {
    SCOPED_TRACE(explicit_stop ? "stop" : "destructor");
    std::atomic<int> done{0};
    {
      ScriptPool pool({.threads = 1});
      for (int i = 0; i < 20; ++i) {
        pool.submit([&](ScriptEngine& engine) {
          if (engine.evaluate("1 + 1") == "2") ++done;
        });
      }
      if (explicit_stop) {
        pool.stop();
        EXPECT_EQ(done.load(), 20);
        // Nothing is left to run a later task, and a second stop changes nothing.
        pool.submit([&](ScriptEngine&) { ++done; });
        pool.stop();
      }
    }
    EXPECT_EQ(done.load(), 20);
  }
}

}  // namespace
}  // namespace tamberlow::scripting
