// The idle-connection list: the longest idle goes first, and a connection that stopped being
// idle before its close ran is never closed.

#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tamberlow/proxy_core/idle_connections.hpp"

namespace {

using tamberlow::proxy_core::IdleConnections;

TEST(IdleConnectionsTest, ClosesTheLongestIdleFirstAndNeverOneThatLeft) {
  boost::asio::io_context io;
  IdleConnections idle;
  std::vector<int> closed;
  auto mark = [&](int id) {
    return idle.enter(io.get_executor(), [&closed, id] { closed.push_back(id); });
  };
  auto first = mark(1);
  auto second = mark(2);
  auto third = mark(3);
  // Busy again: its spell ends and it leaves the list.
  second.reset();

  ASSERT_TRUE(idle.evict_oldest());
  ASSERT_TRUE(idle.evict_oldest());
  // Chosen, but it got a request before its close could run.
  third.reset();
  EXPECT_FALSE(idle.evict_oldest());
  io.run();
  EXPECT_EQ(closed, std::vector<int>{1});

  // A new spell of the same connection waits behind every earlier one.
  auto again = mark(4);
  auto later = mark(5);
  ASSERT_TRUE(idle.evict_oldest());
  io.restart();
  io.run();
  EXPECT_EQ(closed, (std::vector<int>{1, 4}));
}

// Each thread keeps its spells apart; the oldest is still the oldest of them all.
TEST(IdleConnectionsTest, ClosesTheLongestIdleOfEveryThreadFirst) {
  boost::asio::io_context io;
  IdleConnections idle;
  std::vector<int> closed;
  std::vector<std::unique_ptr<IdleConnections::Mark>> marks;
  auto mark = [&](int id) {
    marks.push_back(idle.enter(io.get_executor(), [&closed, id] { closed.push_back(id); }));
  };
  mark(1);
  std::thread([&] { mark(2); }).join();
  mark(3);
  std::thread([&] { mark(4); }).join();

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(idle.evict_oldest());
  io.run();
  EXPECT_EQ(closed, (std::vector<int>{1, 2, 3}));
}

}  // namespace
