#include "tamberlow/proxy_core/throttle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <string>

namespace tamberlow::proxy_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;

TEST(LossRoll, FollowsXorshift64) {
  LossRoll roll(1);
  // 1 -> 8193 -> 8257 -> 8257 ^ (8257 << 17)
  roll.lost(50.0f);
  EXPECT_EQ(roll.state(), 1082269761u);
}

TEST(LossRoll, NoLossNeverConsumesAStep) {
  LossRoll roll(12345);
  for (const float percent : {0.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_FALSE(roll.lost(percent));
    EXPECT_EQ(roll.state(), 12345u);
  }
}

TEST(LossRoll, FullLossLosesEveryChunk) {
  LossRoll roll(throttle_seed(common::ManualClock::kDefaultStart));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(roll.lost(100.0f));
}

TEST(LossRoll, PartialLossLosesAboutThatShare) {
  LossRoll roll(0x9E3779B97F4A7C15ULL);
  int lost = 0;
  for (int i = 0; i < 10000; ++i) lost += roll.lost(25.0f) ? 1 : 0;
  EXPECT_GT(lost, 2300);
  EXPECT_LT(lost, 2700);
}

TEST(ThrottleSeed, NeverZero) {
  EXPECT_EQ(throttle_seed(common::Timestamp{std::chrono::nanoseconds{1000}}), 1001u);
  EXPECT_EQ(throttle_seed(common::Timestamp{std::chrono::nanoseconds{0}}), 1u);
  EXPECT_EQ(throttle_seed(common::Timestamp{std::chrono::nanoseconds{-5}}), 0x9E3779B97F4A7C15ULL);
}

struct PauseCase {
  std::size_t bytes;
  std::uint32_t kbps;
  std::chrono::milliseconds pause;

  friend void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.bytes << " bytes at " << c.kbps;
  }
};

class BandwidthPause : public ::testing::TestWithParam<PauseCase> {};

TEST_P(BandwidthPause, RoundsDownWithAOneMillisecondFloor) {
  EXPECT_EQ(bandwidth_pause(GetParam().bytes, GetParam().kbps), GetParam().pause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BandwidthPause,
    ::testing::Values(
        PauseCase{1000, 8, 1000ms}, PauseCase{1, 8, 1ms}, PauseCase{999, 8, 999ms},
        PauseCase{1000, 1'000'000, 1ms}, PauseCase{65536, 20000, 26ms}, PauseCase{1000, 0, 8000ms},
        PauseCase{
            std::numeric_limits<std::size_t>::max(), 1'000'000,
            std::chrono::milliseconds(std::numeric_limits<std::uint64_t>::max() / 1'000'000)}));

TEST(LostChunkPause, AtLeastFiftyMilliseconds) {
  EXPECT_EQ(lost_chunk_pause(0), 50ms);
  EXPECT_EQ(lost_chunk_pause(10), 50ms);
  EXPECT_EQ(lost_chunk_pause(40), 80ms);
  EXPECT_EQ(
      lost_chunk_pause(std::numeric_limits<std::uint32_t>::max()),
      std::chrono::milliseconds(2 * std::uint64_t{std::numeric_limits<std::uint32_t>::max()}));
}

// A throttled socket and its raw peer on a manual clock. Time moves only through advance().
class ThrottledStreamTest : public ::testing::Test {
 protected:
  ThrottledStreamTest() {
    Socket near(io_);
    asio::local::connect_pair(near, peer_);
    stream_.emplace(std::move(near), throttle_, clock_, 1);
  }

  ~ThrottledStreamTest() override {
    stream_.reset();
    io_.run_for(100ms);
  }

  void enable(std::uint32_t kbps, std::uint32_t latency_ms, float loss) {
    throttle_->store(shared_types::NetworkSettings{true, kbps, latency_ms, loss});
  }

  // Runs handlers until `done` holds or nothing is left to do but sleep on the clock.
  void settle(const std::function<bool()>& done = [] { return false; }) {
    for (int i = 0; i < 50 && !done(); ++i) {
      io_.restart();
      io_.run_for(1ms);
    }
  }

  // Starts a write of `bytes` bytes; the flag is set when it completes.
  void write(std::size_t bytes, bool& done) {
    asio::co_spawn(io_, write_task(bytes, done), asio::detached);
  }
  asio::awaitable<void> write_task(std::size_t bytes, bool& done) {
    const std::string data(bytes, 'x');
    auto [error, n] = co_await asio::async_write(*stream_, asio::buffer(data),
                                                 asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(error);
    EXPECT_EQ(n, bytes);
    done = true;
  }

  void read(bool& done) { asio::co_spawn(io_, read_task(done), asio::detached); }
  asio::awaitable<void> read_task(bool& done) {
    char byte = 0;
    auto [error, n] = co_await stream_->async_read_some(asio::buffer(&byte, 1),
                                                        asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(error);
    EXPECT_EQ(n, 1u);
    done = true;
  }

  void send_from_peer(std::size_t bytes) {
    asio::write(peer_, asio::buffer(std::string(bytes, 'y')));
  }

  // Advances the clock by `step` and reports whether the flag got set.
  bool after(std::chrono::milliseconds step, const bool& done) {
    clock_.advance(step);
    settle([&] { return done; });
    return done;
  }

  asio::io_context io_;
  common::ManualClock clock_;
  std::shared_ptr<SharedThrottle> throttle_ = std::make_shared<SharedThrottle>();
  Socket peer_{io_};
  std::optional<ThrottledStream<Socket>> stream_;
};

TEST_F(ThrottledStreamTest, DisabledPassesStraightThrough) {
  bool first = false;
  bool second = false;
  write(1000, first);
  settle([&] { return first; });
  write(1000, second);
  settle([&] { return second; });
  EXPECT_TRUE(first && second);
  EXPECT_EQ(clock_.sleeper_count(), 0u);
}

TEST_F(ThrottledStreamTest, BandwidthDelaysTheNextWrite) {
  enable(8, 0, 0.0f);
  bool first = false;
  write(1000, first);
  settle([&] { return first; });
  ASSERT_TRUE(first);

  bool second = false;
  write(1, second);
  settle();
  EXPECT_FALSE(second);
  EXPECT_FALSE(after(999ms, second));
  EXPECT_TRUE(after(1ms, second));

  // A 1-byte write is followed by a 1 ms pause.
  bool third = false;
  write(1, third);
  settle();
  EXPECT_FALSE(third);
  EXPECT_TRUE(after(1ms, third));
}

TEST_F(ThrottledStreamTest, LatencyOnlyBeforeTheFirstChunkOfEachDirection) {
  enable(1'000'000, 300, 0.0f);
  bool first_write = false;
  write(10, first_write);
  settle();
  EXPECT_FALSE(first_write);
  EXPECT_FALSE(after(299ms, first_write));
  EXPECT_TRUE(after(1ms, first_write));

  bool second_write = false;
  write(10, second_write);
  settle();
  EXPECT_FALSE(second_write);
  EXPECT_TRUE(after(1ms, second_write));

  // Reads wait for their own first-chunk latency.
  send_from_peer(2);
  bool first_read = false;
  read(first_read);
  settle();
  EXPECT_FALSE(first_read);
  EXPECT_FALSE(after(299ms, first_read));
  EXPECT_TRUE(after(1ms, first_read));
}

TEST_F(ThrottledStreamTest, LatencyAppliesToTheFirstChunkAfterEnabling) {
  bool untimed = false;
  write(10, untimed);
  settle([&] { return untimed; });
  ASSERT_TRUE(untimed);

  enable(1'000'000, 300, 0.0f);
  bool timed = false;
  write(10, timed);
  settle();
  EXPECT_FALSE(timed);
  EXPECT_TRUE(after(300ms, timed));
}

TEST_F(ThrottledStreamTest, FullLossAddsTheLostChunkPause) {
  enable(1'000'000, 10, 100.0f);
  bool first = false;
  write(10, first);
  settle();
  // 10 ms latency and 50 ms for the lost chunk.
  EXPECT_FALSE(after(59ms, first));
  EXPECT_TRUE(after(1ms, first));

  bool second = false;
  write(10, second);
  settle();
  // 1 ms bandwidth pause and 50 ms for the lost chunk.
  EXPECT_FALSE(after(50ms, second));
  EXPECT_TRUE(after(1ms, second));
}

TEST_F(ThrottledStreamTest, LossPauseGrowsWithLatency) {
  enable(1'000'000, 40, 100.0f);
  bool first = false;
  write(10, first);
  settle();
  EXPECT_FALSE(after(119ms, first));
  EXPECT_TRUE(after(1ms, first));
}

TEST_F(ThrottledStreamTest, ReadsAndWritesKeepIndependentPauses) {
  enable(8, 0, 0.0f);
  bool wrote = false;
  write(1000, wrote);
  settle([&] { return wrote; });
  ASSERT_TRUE(wrote);

  send_from_peer(1);
  bool got = false;
  read(got);
  settle([&] { return got; });
  EXPECT_TRUE(got);
}

TEST_F(ThrottledStreamTest, DisablingStopsNewPausesButArmedOnesRunOut) {
  enable(8, 0, 0.0f);
  bool first = false;
  write(1000, first);
  settle([&] { return first; });
  throttle_->store(shared_types::NetworkSettings{false, 8, 0, 0.0f});

  bool second = false;
  write(1000, second);
  settle();
  EXPECT_FALSE(second);
  EXPECT_TRUE(after(1000ms, second));

  bool third = false;
  write(1000, third);
  settle([&] { return third; });
  EXPECT_TRUE(third);
}

TEST_F(ThrottledStreamTest, ShutdownWaitsForTheWritePause) {
  enable(8, 0, 0.0f);
  bool wrote = false;
  write(8, wrote);
  settle([&] { return wrote; });

  bool shut = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(co_await stream_->async_shutdown());
        shut = true;
      },
      asio::detached);
  settle();
  EXPECT_FALSE(shut);
  EXPECT_TRUE(after(8ms, shut));

  std::string received(8, '\0');
  asio::read(peer_, asio::buffer(received));
  char extra = 0;
  boost::system::error_code eof;
  peer_.read_some(asio::buffer(&extra, 1), eof);
  EXPECT_EQ(eof, asio::error::eof);
}

// The HTTP server reads through the throttle like through the socket itself.
TEST_F(ThrottledStreamTest, CarriesAnHttpRequest) {
  enable(1'000'000, 5, 0.0f);
  peer_.write_some(asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: a.example\r\n\r\n")));
  boost::beast::http::request<boost::beast::http::string_body> request;
  bool done = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        boost::beast::flat_buffer buffer;
        auto [error, n] = co_await boost::beast::http::async_read(
            *stream_, buffer, request, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(error) << error.message();
        done = true;
      },
      asio::detached);
  settle();
  EXPECT_FALSE(done);
  EXPECT_TRUE(after(5ms, done));
  EXPECT_EQ(request.target(), "/x");
  EXPECT_EQ(request[boost::beast::http::field::host], "a.example");
}

}  // namespace
}  // namespace tamberlow::proxy_core
