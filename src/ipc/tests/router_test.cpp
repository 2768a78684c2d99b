#include "tamberlow/ipc/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tamberlow/common/log.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/test_invoker.hpp"

namespace tamberlow::ipc {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

struct Counter {
  std::atomic<int> value{0};
};

// Both slow calls must be inside their handlers at once for either to finish.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool meet() {
    std::unique_lock lock(mutex);
    ++inside;
    changed.notify_all();
    return changed.wait_for(lock, 5s, [&] { return inside >= 2; });
  }
};

// Keeps an async handler from finishing until the test has seen route() return.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool pass() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return open; });
  }
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    invoker_.state().manage(std::make_shared<Counter>());
    invoker_.state().manage(std::make_shared<Rendezvous>());
    invoker_.state().manage(gate_);
    CommandRegistry registry;
    registry.add_sync("clear_script_console", arguments(),
                      [](Context&, Counter& counter) -> Result<Null> {
                        ++counter.value;
                        return Null{};
                      });
    registry.add_sync("where_sync", arguments(),
                      [](Context&) -> Result<std::string> { return thread_text(); });
    registry.add_async("where_async", arguments(),
                       [](Context&, Gate& gate) -> awaitable<Result<std::string>> {
                         if (!gate.pass()) co_return std::unexpected(CommandError{"gate", "shut"});
                         co_return thread_text();
                       });
    registry.add_async("slow", arguments(), [](Context&, Rendezvous& r) -> awaitable<Result<bool>> {
      co_return r.meet();
    });
    registry.add_async("throws", arguments(), [](Context&) -> awaitable<Result<bool>> {
      throw std::runtime_error("boom");
      co_return true;
    });
    registry.add_sync("throws_sync", arguments(),
                      [](Context&) -> Result<bool> { throw std::runtime_error("bang"); });
    registry.add_async("needs_missing_state", arguments(),
                       [](Context&, std::string&) -> awaitable<Result<bool>> { co_return true; });
    registry.add_async("fails", arguments(), [](Context&) -> awaitable<Result<bool>> {
      co_return std::unexpected(CommandError{"invalid_argument", "invalid exchange id"});
    });
    registry.add_sync("update_fails", arguments(), [](Context&) -> TextResult<Null> {
      return std::unexpected(FailureText{"no update is pending"});
    });
    invoker_.install(std::move(registry));
  }

  static std::string thread_text() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
  }

  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  TestInvoker invoker_;
};

TEST_F(RouterTest, NamesMatchByExactBytesOnly) {
  for (std::string name : {"Clear_script_console", "clear_script_console ", "clear_script_consoles",
                           "", "plugin:updater|check", " clear_script_console"}) {
    SCOPED_TRACE(name);
    auto answer = invoker_.call(name);
    EXPECT_FALSE(answer.handled);
    expect_failure_string(answer, "Command " + name + " not found");
  }
  EXPECT_EQ(invoker_.state().find<Counter>()->value, 0);
  EXPECT_EQ(expect_success(invoker_.call("clear_script_console")), nullptr);
  EXPECT_EQ(invoker_.state().find<Counter>()->value, 1);
}

TEST_F(RouterTest, UnhandledCallIsLeftWithTheCaller) {
  RecordingReply reply;
  auto log = reply.log();
  Call call("nope", Payload::json("{}"), std::make_unique<RecordingReply>(std::move(reply)));
  EXPECT_FALSE(invoker_.router().route(call));
  EXPECT_EQ(log->count(), 0u);
  EXPECT_EQ(call.name(), "nope");
  answer_not_found(call);
  EXPECT_EQ(log->wait(0ms)->json, R"("Command nope not found")");
}

TEST_F(RouterTest, SyncAnswersOnTheCallingThreadBeforeRouteReturns) {
  auto reply = std::make_unique<RecordingReply>();
  auto log = reply->log();
  Call call("where_sync", Payload::json("{}"), std::move(reply));
  EXPECT_TRUE(invoker_.router().route(call));
  ASSERT_EQ(log->count(), 1u);
  auto record = *log->wait(0ms);
  EXPECT_TRUE(record.success);
  EXPECT_EQ(record.thread, std::this_thread::get_id());
  EXPECT_EQ(record.json, common::json::to_text(thread_text()));
}

TEST_F(RouterTest, AsyncReturnsAtOnceAndAnswersFromARuntimeThread) {
  auto log = invoker_.send("where_async", Payload::json("{}"));
  EXPECT_EQ(log->count(), 0u);
  gate_->release();
  auto record = log->wait(TestInvoker::kDefaultDeadline);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->success) << record->json;
  EXPECT_NE(record->thread, std::this_thread::get_id());
  EXPECT_NE(record->json, common::json::to_text(thread_text()));
}

TEST_F(RouterTest, TwoSlowAsyncCallsRunAtTheSameTime) {
  auto first = invoker_.send("slow", Payload::json("{}"));
  auto second = invoker_.send("slow", Payload::json("{}"));
  EXPECT_EQ(first->wait(TestInvoker::kDefaultDeadline)->json, "true");
  EXPECT_EQ(second->wait(TestInvoker::kDefaultDeadline)->json, "true");
}

TEST_F(RouterTest, FailuresAreAnsweredOnceWithTheirValue) {
  auto sink = std::make_shared<common::log::MemorySink>();
  auto previous = common::log::set_sink(sink);
  expect_command_error(invoker_.call("throws"), "internal", "internal error: boom");
  expect_command_error(invoker_.call("throws_sync"), "internal", "internal error: bang");
  expect_command_error(invoker_.call("fails"), "invalid_argument", "invalid exchange id");
  expect_failure_string(invoker_.call("update_fails"), "no update is pending");
  auto missing = invoker_.call("needs_missing_state");
  EXPECT_FALSE(missing.success);
  EXPECT_NE(missing.json.find(R"({"code":"internal","message":"internal error: state )"),
            std::string::npos)
      << missing.json;
  common::log::set_sink(previous);
  EXPECT_TRUE(sink->contains("command failed with an exception"));
  EXPECT_TRUE(sink->contains("command state is not managed"));
}

TEST(CallTest, SecondAnswerIsDroppedAndLogged) {
  auto sink = std::make_shared<common::log::MemorySink>();
  auto previous = common::log::set_sink(sink);
  auto reply = std::make_unique<RecordingReply>();
  auto log = reply->log();
  Call call("x", Payload::json("{}"), std::move(reply));
  call.succeed("1");
  call.fail(R"("again")");
  call.succeed("2");
  common::log::set_sink(previous);
  ASSERT_EQ(log->count(), 1u);
  EXPECT_EQ(log->wait(0ms)->json, "1");
  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, common::log::Level::Error);
  EXPECT_EQ(records[0].message, "second answer to a call dropped");
}

TEST(RegistryTest, RefusesADuplicateName) {
  CommandRegistry registry;
  auto handler = [](Context&) -> Result<Null> { return Null{}; };
  registry.add_sync("get_mcp_config", arguments(), handler);
  EXPECT_THROW(registry.add_sync("get_mcp_config", arguments(), handler), std::logic_error);
  EXPECT_EQ(registry.names(), std::vector<std::string>{"get_mcp_config"});
}

}  // namespace
}  // namespace tamberlow::ipc
