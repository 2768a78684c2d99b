#include "tamberlow/common/splice.hpp"

#include <sys/socket.h>

#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace tamberlow::common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The pumped sockets `near` and `far` live on the pump's context; `near_peer` and `far_peer`
// are blocking sockets of the test on the other ends: near_peer <-> near ~pump~ far <-> far_peer.
class SpliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connect_pair(near_peer_, near_);
    connect_pair(far_peer_, far_);
  }

  void connect_pair(tcp::socket& peer, tcp::socket& pumped) {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    peer.connect(acceptor.local_endpoint());
    pumped = acceptor.accept();
    // A hang guard for the test's blocking reads, never reached when the pump works.
    const timeval minute{60, 0};
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
  }

  // Pumps both ways; each direction shuts down its destination's sending side when its source
  // ends, as the relays do.
  std::future<std::pair<SpliceOutcome, SpliceOutcome>> pump_both_ways() {
    auto one_way = [](tcp::socket& from, tcp::socket& to) -> asio::awaitable<SpliceOutcome> {
      auto outcome = co_await splice_direction(from, to);
      boost::system::error_code ignored;
      if (outcome.end == SpliceEnd::SourceEnded) to.shutdown(tcp::socket::shutdown_send, ignored);
      if (outcome.end == SpliceEnd::Failed) {
        from.close(ignored);
        to.close(ignored);
      }
      co_return outcome;
    };
    auto both = [](auto splice_way, tcp::socket& near,
                   tcp::socket& far) -> asio::awaitable<std::pair<SpliceOutcome, SpliceOutcome>> {
      auto [there, back] = co_await (splice_way(near, far) && splice_way(far, near));
      co_return std::pair{there, back};
    };
    auto future = asio::co_spawn(io_, both(one_way, near_, far_), asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
    return future;
  }

  void TearDown() override {
    if (runner_.joinable()) runner_.join();
  }

  static std::string read_to_end(tcp::socket& socket) {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }

  static std::string noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  }

  asio::io_context io_;
  tcp::socket near_{io_}, far_{io_}, near_peer_{io_}, far_peer_{io_};
  std::thread runner_;
};

// Megabytes each way, so that many rounds and partial writes happen; the far side answers only
// after the near side's half-close has reached it, so the second direction runs alone.
TEST_F(SpliceTest, MovesLargeStreamsWholeAndInOrderBothWaysAcrossAHalfClose) {
  const auto there = noise(8 << 20, 1);
  const auto back = noise(6 << 20, 2);
  auto pumped = pump_both_ways();
  std::thread sender([&] {
    asio::write(near_peer_, asio::buffer(there));
    near_peer_.shutdown(tcp::socket::shutdown_send);
  });
  const auto received = read_to_end(far_peer_);
  sender.join();
  EXPECT_TRUE(received == there) << "got " << received.size() << " bytes of " << there.size();
  asio::write(far_peer_, asio::buffer(back));
  far_peer_.shutdown(tcp::socket::shutdown_send);
  const auto answered = read_to_end(near_peer_);
  EXPECT_TRUE(answered == back) << "got " << answered.size() << " bytes of " << back.size();
  auto [first, second] = pumped.get();
  EXPECT_EQ(first.end, SpliceEnd::SourceEnded);
  EXPECT_EQ(second.end, SpliceEnd::SourceEnded);
}

TEST_F(SpliceTest, PeerResetFailsTheDirectionAndEndsTheOther) {
  auto pumped = pump_both_ways();
  asio::write(near_peer_, asio::buffer(std::string("before")));
  std::string got(6, '\0');
  asio::read(far_peer_, asio::buffer(got));
  EXPECT_EQ(got, "before");
  near_peer_.set_option(asio::socket_base::linger(true, 0));
  near_peer_.close();
  auto [first, second] = pumped.get();
  EXPECT_EQ(first.end, SpliceEnd::Failed);
  EXPECT_EQ(first.error, asio::error::connection_reset) << first.error.message();
  EXPECT_EQ(second.end, SpliceEnd::Failed);
  EXPECT_EQ(read_to_end(far_peer_), "");
}

// A caller that stops splicing (to copy from then on) finds every byte read so far written and
// the rest still in the source.
TEST_F(SpliceTest, StopBetweenRoundsLeavesNothingInThePipe) {
  const auto first = noise(100'000, 3);
  asio::write(near_peer_, asio::buffer(first));
  std::promise<void> first_arrived;
  auto arrived = first_arrived.get_future();
  std::thread reader([&] {
    std::string got(first.size(), '\0');
    asio::read(far_peer_, asio::buffer(got));
    EXPECT_TRUE(got == first);
    first_arrived.set_value();
  });
  std::atomic<bool> keep{true};
  auto pumped = asio::co_spawn(io_, splice_direction(near_, far_, [&keep] { return keep.load(); }),
                               asio::use_future);
  runner_ = std::thread([this] { io_.run(); });
  arrived.get();
  reader.join();
  keep = false;
  asio::write(near_peer_, asio::buffer(std::string("later")));
  const auto outcome = pumped.get();
  EXPECT_EQ(outcome.end, SpliceEnd::Stopped);
  std::string rest(5, '\0');
  asio::read(near_, asio::buffer(rest));
  EXPECT_EQ(rest, "later");
}

}  // namespace
}  // namespace tamberlow::common
