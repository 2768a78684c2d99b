#include "tamberlow/interceptor/broker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tamberlow::interceptor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using HoldResult = std::expected<HoldOutcome, InterceptorError>;

PendingRequest request(common::Timestamp created_at = common::ManualClock::kDefaultStart) {
  PendingRequest r;
  r.id = common::Uuid::v7();
  r.method = "GET";
  r.url = "http://example.com/a?b=c";
  r.host = "example.com";
  r.path = "/a";
  r.created_at = created_at;
  return r;
}

// Waits, under a generous bound, until `done` holds; the holds run on other threads.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BrokerTest() override {
    broker_->release_all(InterceptorDecision::Block);
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Starts a hold on a strand of its own, as the engine runs a connection, whose result is
  // recorded under the request's id. A cancellation must be emitted on that strand.
  common::Uuid spawn_hold(
      PendingRequest r, asio::cancellation_slot slot = {},
      std::optional<asio::strand<asio::io_context::executor_type>> strand = {}) {
    common::Uuid id = r.id;
    if (!strand) strand = asio::make_strand(io_);
    asio::co_spawn(
        *strand, broker_->hold(std::move(r)),
        asio::bind_cancellation_slot(slot, [this, id](std::exception_ptr error, HoldResult result) {
          std::lock_guard lock(mutex_);
          if (error) {
            cancelled_.push_back(id);
          } else {
            results_.emplace(id, std::move(result));
          }
        }));
    return id;
  }

  std::size_t finished() {
    std::lock_guard lock(mutex_);
    return results_.size() + cancelled_.size();
  }
  HoldResult result(const common::Uuid& id) {
    std::lock_guard lock(mutex_);
    return results_.at(id);
  }
  bool listed(std::size_t count) {
    return eventually([&] { return broker_->list_paused().size() == count; });
  }
  // Every hold is asleep on the clock, so an advance reaches it.
  bool asleep(std::size_t count) {
    return eventually([&] { return clock_->sleeper_count() == count; });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<InterceptorBroker> broker_ =
      InterceptorBroker::with_default_timeout(true, {}, clock_);
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::map<common::Uuid, HoldResult> results_;
  std::vector<common::Uuid> cancelled_;
};

TEST_F(BrokerTest, ConcurrentResolvesDeliverEachDecisionOnce) {
  constexpr int kHolds = 64;
  std::vector<common::Uuid> ids;
  for (int i = 0; i < kHolds; ++i) ids.push_back(spawn_hold(request()));
  ASSERT_TRUE(listed(kHolds));
  for (const auto& id : ids) EXPECT_TRUE(broker_->pending(id).has_value());

  // Two threads race to decide every request, each with its own decision.
  std::mutex won_mutex;
  std::map<common::Uuid, InterceptorDecision> won;
  std::vector<std::string> losses;
  auto decide_all = [&](InterceptorDecision decision) {
    for (const auto& id : ids) {
      auto outcome = broker_->resolve(id, decision);
      std::lock_guard lock(won_mutex);
      if (outcome) {
        EXPECT_TRUE(won.emplace(id, decision).second);
      } else {
        losses.push_back(outcome.error().message());
      }
    }
  };
  std::thread allow(decide_all, InterceptorDecision::Allow);
  std::thread block(decide_all, InterceptorDecision::Block);
  allow.join();
  block.join();

  ASSERT_EQ(won.size(), static_cast<std::size_t>(kHolds));
  ASSERT_EQ(losses.size(), static_cast<std::size_t>(kHolds));
  for (const auto& loss : losses) EXPECT_TRUE(loss.ends_with(" is no longer waiting")) << loss;
  ASSERT_TRUE(eventually([&] { return finished() == kHolds; }));
  for (const auto& [id, decision] : won) {
    auto got = result(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got,
              decision == InterceptorDecision::Allow ? HoldOutcome::Allow : HoldOutcome::Block);
    EXPECT_FALSE(broker_->pending(id).has_value());
  }
  EXPECT_TRUE(broker_->list_paused().empty());
  EXPECT_EQ(broker_->resolve(ids[0], InterceptorDecision::Allow).error().message(),
            "interceptor request " + ids[0].to_string() + " is no longer waiting");
}

TEST_F(BrokerTest, TimesOutAfterTwoMinutesAndForgetsTheRequest) {
  auto id = spawn_hold(request());
  ASSERT_TRUE(asleep(1));
  clock_->advance(InterceptorBroker::kHoldTimeout - 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(finished(), 0u);
  EXPECT_TRUE(broker_->pending(id).has_value());

  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return finished() == 1; }));
  EXPECT_EQ(result(id), HoldResult(HoldOutcome::TimedOut));
  EXPECT_FALSE(broker_->pending(id).has_value());
  auto late = broker_->resolve(id, InterceptorDecision::Allow);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), InterceptorError::not_waiting(id));
}

TEST_F(BrokerTest, ReleaseAllAnswersEveryHeldRequest) {
  EXPECT_EQ(broker_->release_all(InterceptorDecision::Block), 0u);
  std::vector<common::Uuid> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(spawn_hold(request()));
  ASSERT_TRUE(listed(3));
  EXPECT_EQ(broker_->release_all(InterceptorDecision::Allow), 3u);
  EXPECT_TRUE(broker_->list_paused().empty());
  ASSERT_TRUE(eventually([&] { return finished() == 3; }));
  for (const auto& id : ids) EXPECT_EQ(result(id), HoldResult(HoldOutcome::Allow));
  EXPECT_EQ(broker_->release_all(InterceptorDecision::Allow), 0u);
}

TEST_F(BrokerTest, CancelledHolderLeavesNoEntry) {
  asio::cancellation_signal signal;
  auto strand = asio::make_strand(io_);
  auto id = spawn_hold(request(), signal.slot(), strand);
  auto other = spawn_hold(request());
  ASSERT_TRUE(listed(2));
  // Emitted on the holder's strand while both wait, as the client-hang-up watch does.
  ASSERT_TRUE(asleep(2));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(eventually([&] { return finished() == 1; }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(cancelled_, std::vector<common::Uuid>{id});
  }
  EXPECT_FALSE(broker_->pending(id).has_value());
  EXPECT_EQ(broker_->resolve(id, InterceptorDecision::Allow).error(),
            InterceptorError::not_waiting(id));
  // The other hold is untouched.
  EXPECT_TRUE(broker_->resolve(other, InterceptorDecision::Allow).has_value());
}

TEST_F(BrokerTest, ListsOldestFirst) {
  const auto t0 = common::ManualClock::kDefaultStart;
  auto late = spawn_hold(request(t0 + 2s));
  auto early = spawn_hold(request(t0));
  auto middle = spawn_hold(request(t0 + 1s));
  ASSERT_TRUE(listed(3));
  auto listed_ids = broker_->list_paused();
  ASSERT_EQ(listed_ids.size(), 3u);
  EXPECT_EQ(listed_ids[0].id, early);
  EXPECT_EQ(listed_ids[1].id, middle);
  EXPECT_EQ(listed_ids[2].id, late);
  broker_->release_all(InterceptorDecision::Block);
}

TEST_F(BrokerTest, ASecondHoldUnderTheSameIdClosesTheFirst) {
  PendingRequest first = request();
  PendingRequest second = first;
  second.url = "http://example.com/second";
  spawn_hold(first);
  ASSERT_TRUE(listed(1));
  // Results are keyed by id, so the second one is awaited by hand.
  auto done = std::make_shared<std::promise<HoldResult>>();
  asio::co_spawn(io_, broker_->hold(second),
                 [done](std::exception_ptr, HoldResult r) { done->set_value(std::move(r)); });
  ASSERT_TRUE(eventually([&] { return finished() == 1; }));
  EXPECT_EQ(result(first.id),
            HoldResult(std::unexpected(InterceptorError::decision_channel_closed())));
  ASSERT_EQ(broker_->list_paused().size(), 1u);
  EXPECT_EQ(broker_->list_paused()[0].url, "http://example.com/second");
  EXPECT_TRUE(broker_->resolve(first.id, InterceptorDecision::Block).has_value());
  EXPECT_EQ(done->get_future().get(), HoldResult(HoldOutcome::Block));
}

// Run on one thread so that a decision and the deadline can arrive in the same turn.
TEST(BrokerDeadline, ADecisionSentAsTheDeadlinePassesIsTheOutcome) {
  for (auto decision : {InterceptorDecision::Allow, InterceptorDecision::Block}) {
    asio::io_context io;
    auto clock = std::make_shared<common::ManualClock>();
    auto broker = InterceptorBroker::with_default_timeout(true, {}, clock);
    std::optional<HoldResult> got;
    PendingRequest r = request();
    asio::co_spawn(io, broker->hold(r),
                   [&](std::exception_ptr, HoldResult result) { got = std::move(result); });
    io.poll();
    ASSERT_EQ(clock->sleeper_count(), 1u);
    clock->advance(InterceptorBroker::kHoldTimeout);
    EXPECT_TRUE(broker->resolve(r.id, decision).has_value());
    io.run_for(1s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, HoldResult(decision == InterceptorDecision::Allow ? HoldOutcome::Allow
                                                                      : HoldOutcome::Block));
  }
}

TEST(BrokerState, EvaluatesTheCurrentRulesOnlyWhileOn) {
  InterceptorRule allow_all;
  allow_all.id = common::Uuid::v7();
  allow_all.name = "all";
  allow_all.host_pattern = "*";
  auto broker = InterceptorBroker::with_default_timeout(false, {allow_all},
                                                        std::make_shared<common::ManualClock>());
  EXPECT_FALSE(broker->enabled());
  EXPECT_EQ(broker->evaluate("GET", "example.com", "/"), std::nullopt);

  broker->set_enabled(true);
  EXPECT_EQ(broker->evaluate("GET", "example.com", "/"),
            (RuleVerdict{RuleVerdict::Kind::Allow, {}}));

  InterceptorRule block_one = allow_all;
  block_one.id = common::Uuid::v7();
  block_one.name = "ads";
  block_one.action = InterceptorAction::Block;
  block_one.host_pattern = "ads.example.com";
  broker->set_rules({allow_all, block_one});
  EXPECT_EQ(broker->rules().size(), 2u);
  EXPECT_EQ(broker->evaluate("GET", "ads.example.com", "/"),
            (RuleVerdict{RuleVerdict::Kind::Block, "ads"}));
  broker->set_rules({});
  EXPECT_EQ(broker->evaluate("GET", "ads.example.com", "/"),
            (RuleVerdict{RuleVerdict::Kind::Hold, {}}));
}

TEST(PendingRequestJson, WritesEveryKeyInOrder) {
  PendingRequest r;
  r.id = *common::Uuid::parse("00000000-0000-7000-8000-000000000001");
  r.method = "CONNECT";
  r.url = "https://example.com:443";
  r.host = "example.com";
  r.path = "/";
  r.created_at = common::ManualClock::kDefaultStart;
  EXPECT_EQ(common::json::to_text(r),
            R"({"id":"00000000-0000-7000-8000-000000000001","method":"CONNECT",)"
            R"("url":"https://example.com:443","host":"example.com","path":"/","client":null,)"
            R"("userAgent":null,"createdAt":"2026-01-01T00:00:00Z"})");
  r.client = "curl";
  r.user_agent = "curl/8.0";
  EXPECT_NE(common::json::to_text(r).find(R"("client":"curl","userAgent":"curl/8.0")"),
            std::string::npos);
}

}  // namespace
}  // namespace tamberlow::interceptor
