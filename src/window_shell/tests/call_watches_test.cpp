#include "tamberlow/window_shell/call_watches.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::window_shell {
namespace {

using namespace std::chrono_literals;
using Clock = CallWatches::Clock;

std::vector<std::uint64_t> ids(const std::vector<CallWatches::Run>& runs) {
  std::vector<std::uint64_t> out;
  for (const auto& run : runs) out.push_back(run.id);
  return out;
}

class CallWatchesTest : public ::testing::Test {
 protected:
  // Runs what is due at `at` ms and answers each run with `answer`.
  std::vector<std::uint64_t> round(int at, std::string_view answer = "1") {
    auto runs = watches.take_due(t0 + std::chrono::milliseconds(at));
    for (const auto& run : runs) watches.answered(run, answer);
    return ids(runs);
  }

  CallWatches watches;
  const Clock::time_point t0 = Clock::now();
};

TEST_F(CallWatchesTest, RunsAtOnceThenEveryIntervalAndSlowerWhileHidden) {
  watches.add(1, "list", "{}", 500ms, 2000ms);
  EXPECT_EQ(watches.next_due(), Clock::time_point::min());
  EXPECT_EQ(round(0), std::vector<std::uint64_t>{1});
  EXPECT_EQ(watches.next_due(), t0 + 500ms);
  EXPECT_TRUE(round(400).empty());
  EXPECT_EQ(round(500), std::vector<std::uint64_t>{1});
  watches.set_visible(false);
  EXPECT_EQ(watches.next_due(), t0 + 2500ms);
  EXPECT_TRUE(round(1000).empty());
  // Shown again: the visible interval counts from the last run's start.
  watches.set_visible(true);
  EXPECT_EQ(round(1000), std::vector<std::uint64_t>{1});
}

TEST_F(CallWatchesTest, KeepsOneRunOfEachInFlightAndRunsAnOverdueOneOnItsAnswer) {
  watches.add(1, "slow", "{}", 500ms, 2000ms);
  const auto first = watches.take_due(t0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(watches.next_due(), std::nullopt);
  EXPECT_TRUE(watches.take_due(t0 + 5000ms).empty());
  watches.answered(first[0], "late");
  EXPECT_EQ(watches.next_due(), t0 + 500ms);
  EXPECT_EQ(ids(watches.take_due(t0 + 5000ms)), std::vector<std::uint64_t>{1});
}

TEST_F(CallWatchesTest, TellsTheFirstAnswerAndThenOnlyChanges) {
  watches.add(1, "list", "{}", 500ms, 2000ms);
  const std::vector<std::pair<std::string, bool>> answers = {{"1[]", true},
                                                             {"1[]", false},
                                                             {"1[{\"id\":\"a\"}]", true},
                                                             {"1[{\"id\":\"a\"}]", false},
                                                             {"0\"busy\"", true},
                                                             {"1[]", true}};
  int at = 0;
  for (const auto& [answer, told] : answers) {
    auto runs = watches.take_due(t0 + std::chrono::milliseconds(at));
    ASSERT_EQ(runs.size(), 1u) << answer;
    EXPECT_EQ(watches.answered(runs[0], answer), told) << answer;
    at += 500;
  }
}

TEST_F(CallWatchesTest, AnAnswerForARemovedOrReplacedWatchIsNotTaken) {
  watches.add(1, "list", "{\"a\":1}", 500ms, 2000ms);
  watches.add(2, "status", "{}", 500ms, 2000ms);
  auto runs = watches.take_due(t0);
  ASSERT_EQ(runs.size(), 2u);
  watches.add(1, "list", "{\"a\":2}", 500ms, 2000ms);
  watches.remove(2);
  EXPECT_FALSE(watches.answered(runs[0], "old"));
  EXPECT_FALSE(watches.answered(runs[1], "gone"));
  // The replacement is due at once with its own arguments, and its first answer is told.
  auto fresh = watches.take_due(t0 + 1ms);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].payload, "{\"a\":2}");
  EXPECT_TRUE(watches.answered(fresh[0], "old"));
  watches.clear();
  EXPECT_EQ(watches.next_due(), std::nullopt);
  EXPECT_FALSE(watches.answered(fresh[0], "new"));
}

TEST_F(CallWatchesTest, WatchesDueCloseTogetherRunInOneRound) {
  watches.add(1, "a", "{}", 500ms, 2000ms);
  watches.add(2, "b", "{}", 2000ms, 10000ms);
  EXPECT_EQ(round(0), (std::vector<std::uint64_t>{1, 2}));
  // Added a little later: due at once, then on its own 500 ms but in step with the first.
  watches.add(3, "c", "{}", 500ms, 2000ms);
  EXPECT_EQ(round(10), std::vector<std::uint64_t>{3});
  EXPECT_EQ(round(490), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(round(1490), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(round(1990), (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tamberlow::window_shell
