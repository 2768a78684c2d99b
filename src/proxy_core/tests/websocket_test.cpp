#include "tamberlow/proxy_core/websocket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tamberlow::proxy_core {
namespace {

namespace ws = websocket_inspector;

TEST(WebSocketDisplayUrl, SchemeAuthorityPathAndQuery) {
  struct Case {
    const char* scheme;
    const char* uri;
    const char* url;
  };
  const Case cases[] = {
      {"http", "http://example.com/chat?room=1", "ws://example.com/chat?room=1"},
      {"HTTPS", "https://example.com:8443/a/b", "wss://example.com:8443/a/b"},
      {"ftp", "ftp://h/x", "ws://h/x"},
      {"http", "http://user@h:81/?", "ws://user@h:81/?"},
      {"http", "http://h?q", "ws://h/?q"},
      {"http", "http://h", "ws://h"},
  };
  for (const auto& c : cases) EXPECT_EQ(websocket_display_url(c.scheme, c.uri), c.url) << c.uri;
}

ws::ParsedFrame frame_of(std::size_t kept, std::uint64_t declared = 0) {
  ws::ParsedFrame frame;
  frame.payload.assign(kept, 'x');
  frame.captured_bytes = kept;
  frame.payload_size = declared ? declared : kept;
  frame.truncated = frame.captured_bytes < frame.payload_size;
  frame.frame_type = ws::FrameType::Text;
  return frame;
}

class FrameQueueTest : public ::testing::Test {
 protected:
  std::vector<ws::ParsedFrame> drain() {
    queue_.close();
    std::vector<ws::ParsedFrame> out;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto batch = co_await queue_.next_batch();
            if (batch.empty()) break;
            for (const auto& message : batch) out.push_back(message.frame);
          }
        },
        boost::asio::detached);
    io_.run();
    return out;
  }

  boost::asio::io_context io_;
  FrameQueue queue_{io_.get_executor(), kMaxFrameCaptureBytes};
};

TEST_F(FrameQueueTest, PermitsAreWholeMiBsRoundedUpAndComeBackWithTheMessage) {
  queue_captured_frame(queue_, frame_of(1));
  queue_captured_frame(queue_, frame_of((1 << 20) + 1));
  EXPECT_EQ(queue_.available_permits(), kFrameBudgetPermits - 3);
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_FALSE(frames[1].truncated);
  EXPECT_EQ(queue_.available_permits(), kFrameBudgetPermits);
}

TEST_F(FrameQueueTest, AnExhaustedBudgetCutsFramesTo4096BytesAndMarksThemTruncated) {
  auto held = queue_.try_take_permits(kFrameBudgetPermits);
  ASSERT_TRUE(held);
  queue_captured_frame(queue_, frame_of(5000));
  queue_captured_frame(queue_, frame_of(10));
  // Nothing kept: nothing to cut, and the flags stay as the parser set them.
  queue_captured_frame(queue_, frame_of(0, 20));
  queue_captured_frame(queue_, frame_of(0));
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload.size(), kBudgetlessFrameBytes);
  EXPECT_EQ(frames[0].captured_bytes, kBudgetlessFrameBytes);
  EXPECT_EQ(frames[0].payload_size, 5000u);
  EXPECT_TRUE(frames[0].truncated);
  EXPECT_EQ(frames[1].captured_bytes, 10u);
  EXPECT_TRUE(frames[1].truncated);
  EXPECT_TRUE(frames[2].truncated);
  EXPECT_FALSE(frames[3].truncated);
}

TEST_F(FrameQueueTest, AFullQueueDropsTheFrameAndReturnsItsPermits) {
  for (std::size_t i = 0; i < kFrameQueueCapacity; ++i) queue_captured_frame(queue_, frame_of(0));
  queue_captured_frame(queue_, frame_of(100));
  queue_captured_frame(queue_, frame_of(0));
  EXPECT_EQ(queue_.available_permits(), kFrameBudgetPermits);
  EXPECT_EQ(queue_.dropped(), 2u);
  EXPECT_EQ(drain().size(), kFrameQueueCapacity);
}

TEST_F(FrameQueueTest, AClosedQueueTakesNothingMoreButGivesWhatItHolds) {
  queue_captured_frame(queue_, frame_of(3));
  queue_.close();
  queue_captured_frame(queue_, frame_of(4));
  EXPECT_EQ(queue_.dropped(), 1u);
  const auto frames = drain();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].captured_bytes, 3u);
}

}  // namespace
}  // namespace tamberlow::proxy_core
