#include "tamberlow/breakpoints/broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tamberlow::breakpoints {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<PauseOutcome, BreakpointError>;

PausedBreakpoint paused_at(common::Timestamp created_at) {
  PausedBreakpoint paused;
  paused.id = common::Uuid::v7();
  paused.method = "GET";
  paused.url = "http://example.test/" + paused.id.to_string();
  paused.headers = {{"host", "example.test"}};
  paused.created_at = created_at;
  return paused;
}

BreakpointDecision decision_for(const common::Uuid& id) {
  BreakpointDecision decision;
  decision.body = id.to_string();
  return decision;
}

BreakpointRule rule(BreakpointPhase phase, std::string url_contains, bool enabled = true) {
  BreakpointRule r;
  r.id = common::Uuid::v7();
  r.name = "rule";
  r.enabled = enabled;
  r.phase = phase;
  r.url_contains = std::move(url_contains);
  return r;
}

// The broker on a manual clock; pauses run on `Executor` and their results are collected.
template <class Context>
class BrokerFixture : public ::testing::Test {
 protected:
  // Every pause ends before the clock goes: a sleeper it still held would wake on a dead
  // executor.
  void TearDown() override {
    clock_->advance(24h);
    if constexpr (std::is_same_v<Context, asio::io_context>) {
      context_.poll();
    } else {
      context_.join();
    }
  }

  // Starts a pause whose result lands in results_ under its id.
  void start_pause(PausedBreakpoint paused, asio::cancellation_slot slot = {}) {
    auto body = [](BrokerFixture& self, PausedBreakpoint p) -> asio::awaitable<void> {
      const auto id = p.id;
      auto result = co_await self.broker_->pause(std::move(p));
      std::lock_guard lock(self.mutex_);
      self.results_.emplace(id, std::move(result));
    };
    asio::co_spawn(context_, body(*this, std::move(paused)),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }

  std::optional<Result> result_of(const common::Uuid& id) {
    std::lock_guard lock(mutex_);
    auto it = results_.find(id);
    if (it == results_.end()) return std::nullopt;
    return it->second;
  }

  std::size_t result_count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }

  bool is_listed(const common::Uuid& id) const {
    for (const auto& p : broker_->list_paused()) {
      if (p.id == id) return true;
    }
    return false;
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<BreakpointBroker> broker_ = BreakpointBroker::with_default_timeout({}, clock_);
  std::mutex mutex_;
  std::map<common::Uuid, Result> results_;
  // Last: pauses still waiting when the test ends are destroyed before the broker.
  Context context_;
};

using BrokerTest = BrokerFixture<asio::io_context>;

TEST_F(BrokerTest, ResolveDeliversOnceAndTheEntryIsGoneAtOnce) {
  auto paused = paused_at(clock_->now());
  const auto id = paused.id;
  start_pause(paused);
  context_.poll();
  ASSERT_EQ(broker_->list_paused(), std::vector<PausedBreakpoint>{paused});

  auto decision = decision_for(id);
  decision.status_code = 201;
  ASSERT_TRUE(broker_->resolve(id, decision));
  EXPECT_TRUE(broker_->list_paused().empty());
  const auto again = broker_->resolve(id, decision);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), BreakpointError::not_paused(id));
  EXPECT_EQ(again.error().to_string(), "breakpoint " + id.to_string() + " is no longer paused");

  context_.poll();
  EXPECT_EQ(result_of(id), Result(PauseOutcome{decision, false}));
}

TEST_F(BrokerTest, TimesOutAfter120SecondsWithTheEmptyDecision) {
  auto paused = paused_at(clock_->now());
  const auto id = paused.id;
  start_pause(paused);
  context_.poll();
  clock_->advance(119s);
  context_.poll();
  EXPECT_TRUE(is_listed(id));
  EXPECT_FALSE(result_of(id));

  clock_->advance(1s);
  context_.poll();
  EXPECT_EQ(result_of(id), Result(PauseOutcome{BreakpointDecision{}, true}));
  EXPECT_FALSE(is_listed(id));
  EXPECT_EQ(broker_->resolve(id, decision_for(id)).error(), BreakpointError::not_paused(id));
}

TEST_F(BrokerTest, ADecisionSentAsTheDeadlinePassesIsTheOutcome) {
  auto paused = paused_at(clock_->now());
  const auto id = paused.id;
  start_pause(paused);
  context_.poll();
  // The time-out wakes first; the decision is already in the channel when the pause looks.
  clock_->advance(120s);
  ASSERT_TRUE(broker_->resolve(id, decision_for(id)));
  context_.poll();
  EXPECT_EQ(result_of(id), Result(PauseOutcome{decision_for(id), false}));
}

TEST_F(BrokerTest, ListsOldestFirst) {
  EXPECT_TRUE(broker_->list_paused().empty());
  const auto base = common::ManualClock::kDefaultStart + 10h;
  std::vector<common::Uuid> ids;
  for (std::chrono::milliseconds offset : {1000ms, 0ms, 2000ms, 1500ms}) {
    auto paused = paused_at(base + offset);
    ids.push_back(paused.id);
    start_pause(std::move(paused));
  }
  context_.poll();
  std::vector<common::Uuid> listed;
  for (const auto& p : broker_->list_paused()) listed.push_back(p.id);
  EXPECT_EQ(listed, (std::vector<common::Uuid>{ids[1], ids[0], ids[3], ids[2]}));
}

TEST_F(BrokerTest, ACancelledWaiterLeavesNoEntry) {
  asio::cancellation_signal signal;
  auto cancelled = paused_at(clock_->now());
  auto other = paused_at(clock_->now());
  start_pause(cancelled, signal.slot());
  start_pause(other);
  context_.poll();
  ASSERT_EQ(broker_->list_paused().size(), 2u);

  signal.emit(asio::cancellation_type::terminal);
  context_.poll();
  EXPECT_FALSE(is_listed(cancelled.id));
  EXPECT_TRUE(is_listed(other.id));
  EXPECT_EQ(broker_->resolve(cancelled.id, {}).error(), BreakpointError::not_paused(cancelled.id));
}

TEST_F(BrokerTest, AReplacedPauseEndsClosedAndLeavesItsSuccessorListed) {
  auto first = paused_at(clock_->now());
  auto second = first;
  second.url = "http://example.test/second";
  start_pause(first);
  context_.poll();
  start_pause(second);
  context_.poll();
  const auto closed = result_of(first.id);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, Result(std::unexpected(BreakpointError::channel_closed())));
  EXPECT_EQ(closed->error().to_string(), "breakpoint decision channel closed");
  EXPECT_EQ(broker_->list_paused(), std::vector<PausedBreakpoint>{second});
  EXPECT_TRUE(broker_->resolve(second.id, decision_for(second.id)));
}

TEST_F(BrokerTest, EmptyRulesStopNewPausesAndLeaveWaitingOnesAlone) {
  broker_->set_rules({rule(BreakpointPhase::Request, "/api/")});
  ASSERT_TRUE(broker_->should_pause(BreakpointPhase::Request, "GET", "http://a/api/x"));
  auto paused = paused_at(clock_->now());
  start_pause(paused);
  context_.poll();

  broker_->set_rules({});
  EXPECT_FALSE(broker_->should_pause(BreakpointPhase::Request, "GET", "http://a/api/x"));
  EXPECT_TRUE(broker_->rules().empty());
  EXPECT_TRUE(is_listed(paused.id));
  ASSERT_TRUE(broker_->resolve(paused.id, decision_for(paused.id)));
  context_.poll();
  EXPECT_EQ(result_of(paused.id), Result(PauseOutcome{decision_for(paused.id), false}));
}

TEST(BrokerRules, ShouldPauseTakesOnlyEnabledRulesOfThePhase) {
  struct Case {
    const char* name;
    std::vector<BreakpointRule> rules;
    bool request;
    bool response;
  };
  const std::vector<Case> cases{
      {"NoRules", {}, false, false},
      {"OnlyDisabled",
       {rule(BreakpointPhase::Request, "/", false), rule(BreakpointPhase::Response, "/", false)},
       false,
       false},
      {"ResponseRuleOnly", {rule(BreakpointPhase::Response, "/api/")}, false, true},
      {"RequestRuleOnly", {rule(BreakpointPhase::Request, "/api/")}, true, false},
      {"LaterRuleMatches",
       {rule(BreakpointPhase::Request, "/other/"), rule(BreakpointPhase::Request, "/api/")},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto broker = BreakpointBroker::with_default_timeout(c.rules);
    EXPECT_EQ(broker->rules(), c.rules);
    EXPECT_EQ(broker->should_pause(BreakpointPhase::Request, "GET", "http://a/api/x"), c.request);
    EXPECT_EQ(broker->should_pause(BreakpointPhase::Response, "GET", "http://a/api/x"), c.response);
  }
}

using ThreadedBrokerTest = BrokerFixture<asio::thread_pool>;

TEST_F(ThreadedBrokerTest, ManyPausesResolvedFromManyThreadsEachGetTheirOwnDecision) {
  constexpr int kPauses = 200;
  constexpr int kResolvers = 4;
  std::vector<common::Uuid> ids;
  for (int i = 0; i < kPauses; ++i) {
    auto paused = paused_at(clock_->now() + std::chrono::milliseconds(i));
    ids.push_back(paused.id);
    start_pause(std::move(paused));
  }
  // Every pause waits on the clock once it is listed.
  while (clock_->sleeper_count() < kPauses) std::this_thread::yield();
  ASSERT_EQ(broker_->list_paused().size(), static_cast<std::size_t>(kPauses));

  // Half are resolved, from several threads at once; the rest time out.
  std::atomic<int> failures{0};
  std::vector<std::thread> resolvers;
  for (int t = 0; t < kResolvers; ++t) {
    resolvers.emplace_back([&, t] {
      for (int i = t; i < kPauses / 2; i += kResolvers) {
        const auto& id = ids[i];
        if (!broker_->resolve(id, decision_for(id))) ++failures;
        if (is_listed(id)) ++failures;
        if (broker_->resolve(id, decision_for(id)).error() != BreakpointError::not_paused(id)) {
          ++failures;
        }
      }
    });
  }
  // Listing while resolving sees only whole entries, oldest first.
  for (int round = 0; round < 50; ++round) {
    const auto listed = broker_->list_paused();
    for (std::size_t i = 1; i < listed.size(); ++i) {
      if (listed[i - 1].created_at > listed[i].created_at) ++failures;
    }
  }
  for (auto& thread : resolvers) thread.join();
  EXPECT_EQ(failures.load(), 0);
  while (result_count() < kPauses / 2) std::this_thread::yield();

  clock_->advance(120s);
  while (result_count() < kPauses) std::this_thread::yield();
  for (int i = 0; i < kPauses; ++i) {
    const auto& id = ids[i];
    const auto expected = i < kPauses / 2 ? PauseOutcome{decision_for(id), false}
                                          : PauseOutcome{BreakpointDecision{}, true};
    EXPECT_EQ(result_of(id), Result(expected)) << i;
  }
  EXPECT_TRUE(broker_->list_paused().empty());
}

}  // namespace
}  // namespace tamberlow::breakpoints
