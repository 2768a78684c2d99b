#include "tamberlow/common/one_shot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "tamberlow/common/clock.hpp"

namespace tamberlow::common {
namespace {

namespace asio = boost::asio;

class OneShotTest : public ::testing::Test {
 protected:
  // Starts a receive whose result lands in `received_`.
  template <class Receiver>
  void start_receive(Receiver& receiver, asio::cancellation_slot slot = {}) {
    auto body = [](Receiver& r,
                   std::optional<std::optional<std::string>>& out) -> asio::awaitable<void> {
      out = co_await r.receive();
    };
    asio::co_spawn(io_, body(receiver, received_),
                   asio::bind_cancellation_slot(slot, asio::detached));
  }

  asio::io_context io_;
  // Outer: whether the receive finished; inner: the value it got.
  std::optional<std::optional<std::string>> received_;
};

TEST_F(OneShotTest, DeliversTheFirstValueOnlyToAWaitingReceiver) {
  auto [sender, receiver] = make_one_shot<std::string>();
  start_receive(receiver);
  io_.poll();
  EXPECT_FALSE(received_);

  EXPECT_TRUE(sender.send("first"));
  EXPECT_FALSE(sender.send("second"));
  io_.poll();
  ASSERT_TRUE(received_);
  EXPECT_EQ(*received_, std::optional<std::string>("first"));
  EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST_F(OneShotTest, EitherSideGoingAwayEndsTheOther) {
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    start_receive(receiver);
    io_.poll();
    { auto dropped = std::move(sender); }
    io_.poll();
    ASSERT_TRUE(received_);
    EXPECT_EQ(*received_, std::nullopt);
  }
  {
    auto [sender, receiver] = make_one_shot<std::string>();
    { auto dropped = std::move(receiver); }
    EXPECT_FALSE(sender.send("late"));
  }
}

TEST_F(OneShotTest, AbandonKeepsAValueThatWasAlreadySent) {
  OneShot<std::string> channel;
  EXPECT_TRUE(channel.send("kept"));
  EXPECT_FALSE(channel.abandon());
  EXPECT_TRUE(channel.sent());
  EXPECT_EQ(channel.try_receive(), std::optional<std::string>("kept"));

  OneShot<std::string> unsent;
  EXPECT_EQ(unsent.try_receive(), std::nullopt);
  EXPECT_TRUE(unsent.abandon());
  EXPECT_TRUE(unsent.abandon());
  EXPECT_FALSE(unsent.send("refused"));
}

TEST_F(OneShotTest, CancelledReceiveEndsEmptyAndALaterValueStaysReceivable) {
  auto [sender, receiver] = make_one_shot<std::string>();
  asio::cancellation_signal signal;
  start_receive(receiver, signal.slot());
  io_.poll();
  signal.emit(asio::cancellation_type::terminal);
  io_.poll();
  ASSERT_TRUE(received_);
  EXPECT_EQ(*received_, std::nullopt);

  EXPECT_TRUE(sender.send("after"));
  EXPECT_EQ(receiver.try_receive(), std::optional<std::string>("after"));
}

TEST_F(OneShotTest, AValueSentAsARacingTimerWinsIsStillThereToTake) {
  using namespace asio::experimental::awaitable_operators;
  ManualClock clock;
  OneShot<std::string> channel;
  std::size_t winner = 99;
  std::optional<std::string> taken;
  auto body = [&]() -> asio::awaitable<void> {
    auto result = co_await (clock.sleep_for(std::chrono::nanoseconds(0)) || channel.wait());
    winner = result.index();
    taken = channel.try_receive();
  };
  EXPECT_TRUE(channel.send("at the deadline"));
  asio::co_spawn(io_, body(), asio::detached);
  io_.run();
  EXPECT_EQ(winner, 0u);
  EXPECT_EQ(taken, std::optional<std::string>("at the deadline"));
}

TEST_F(OneShotTest, SendFromAnotherThreadResumesTheReceiverOnItsOwnContext) {
  auto [sender, receiver] = make_one_shot<std::string>();
  start_receive(receiver);
  io_.poll();
  std::thread other([&sender] { EXPECT_TRUE(sender.send("across")); });
  other.join();
  EXPECT_FALSE(received_);
  io_.run();
  ASSERT_TRUE(received_);
  EXPECT_EQ(*received_, std::optional<std::string>("across"));
}

}  // namespace
}  // namespace tamberlow::common
