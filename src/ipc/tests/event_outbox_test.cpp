#include "tamberlow/ipc/event_outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "tamberlow/ipc/test_invoker.hpp"

namespace tamberlow::ipc {
namespace {

using namespace std::chrono_literals;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { outbox_ = EventOutbox::make(io_.get_executor(), transport_, 4); }
  void TearDown() override {
    transport_->release();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Queues without waiting, as a command does.
  void emit(int n) {
    ASSERT_TRUE(outbox_->emit("test://event", nlohmann::ordered_json{{"n", n}}).has_value());
  }
  // Waits for room, as the traffic forwarder does; `done` is set once queued.
  void emit_waiting(int n, std::atomic<bool>& done, FailureReport report = {}) {
    auto task = [this, n, &done, report]() -> boost::asio::awaitable<void> {
      co_await outbox_->emit_when_room("test://event", "{\"n\":" + std::to_string(n) + "}", report);
      done = true;
    };
    boost::asio::co_spawn(io_, std::move(task), boost::asio::detached);
  }

  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 500; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  std::vector<std::vector<std::string>> batch_payloads() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& batch : transport_->batches()) {
      out.emplace_back();
      for (const auto& event : batch) out.back().push_back(event.payload_json);
    }
    return out;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
  std::shared_ptr<EventOutbox> outbox_;
};

TEST_F(OutboxTest, OneBatchIsInFlightAndWhatQueuesMeanwhileGoesNextInOrder) {
  transport_->hold();
  emit(0);
  ASSERT_TRUE(eventually([&] { return transport_->held() == 1; }));
  for (int n = 1; n <= 6; ++n) emit(n);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(transport_->batches().size(), 1u);

  transport_->release();
  ASSERT_TRUE(eventually([&] { return transport_->batches().size() == 2; }));
  const std::vector<std::vector<std::string>> expected = {
      {R"({"n":0})"},
      {R"({"n":1})", R"({"n":2})", R"({"n":3})", R"({"n":4})", R"({"n":5})", R"({"n":6})"}};
  EXPECT_EQ(batch_payloads(), expected);
  EXPECT_EQ(outbox_->queued(), 0u);
}

TEST_F(OutboxTest, AtCapacityAWaitingEmitterWaitsWhileOthersQueueAtOnce) {
  transport_->hold();
  emit(0);
  ASSERT_TRUE(eventually([&] { return transport_->held() == 1; }));
  std::atomic<bool> queued[6] = {};
  for (int n = 1; n <= 4; ++n) emit_waiting(n, queued[n]);
  ASSERT_TRUE(eventually([&] { return outbox_->queued() == 4; }));
  emit_waiting(5, queued[5]);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued[5].load());
  // A command's event is never held up by a slow page.
  emit(6);
  EXPECT_EQ(outbox_->queued(), 5u);

  transport_->release();
  ASSERT_TRUE(eventually([&] { return queued[5].load(); }));
  ASSERT_TRUE(eventually([&] {
    std::size_t events = 0;
    for (const auto& batch : transport_->batches()) events += batch.size();
    return events == 7;
  }));
  std::vector<std::string> delivered;
  for (const auto& batch : batch_payloads())
    delivered.insert(delivered.end(), batch.begin(), batch.end());
  EXPECT_EQ(delivered.front(), R"({"n":0})");
  EXPECT_EQ(delivered.back(), R"({"n":5})");
}

TEST_F(OutboxTest, AFailedBatchIsReportedOnceToEachOfItsEmittersAndTheNextGoesOn) {
  std::atomic<int> reports = 0;
  std::string error;
  std::mutex mutex;
  FailureReport report =
      std::make_shared<const std::function<void(std::string_view)>>([&](std::string_view text) {
        std::lock_guard lock(mutex);
        error = text;
        ++reports;
      });
  transport_->hold();
  emit(0);
  ASSERT_TRUE(eventually([&] { return transport_->held() == 1; }));
  std::atomic<bool> queued[3] = {};
  emit_waiting(1, queued[1], report);
  emit_waiting(2, queued[2], report);
  ASSERT_TRUE(eventually([&] { return queued[1] && queued[2]; }));
  transport_->fail_next("the page is gone");
  transport_->release();
  ASSERT_TRUE(eventually([&] { return reports.load() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(error, "the page is gone");
  }
  emit(3);
  ASSERT_TRUE(eventually([&] { return transport_->batches().size() == 3; }));
  EXPECT_EQ(batch_payloads().back(), std::vector<std::string>{R"({"n":3})"});
  EXPECT_EQ(reports.load(), 1);
}

}  // namespace
}  // namespace tamberlow::ipc
