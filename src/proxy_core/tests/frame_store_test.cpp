#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/proxy_core/websocket.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"
#include "temp_root.hpp"
#include "websocket_seed.hpp"

namespace tamberlow::proxy_core {
namespace {

namespace asio = boost::asio;
namespace ws = websocket_inspector;
using namespace std::chrono_literals;

common::Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

ws::ParsedFrame text_frame(std::size_t bytes, char fill, ws::FrameDirection direction) {
  ws::ParsedFrame frame;
  frame.direction = direction;
  frame.frame_type = ws::FrameType::Text;
  frame.fin = true;
  frame.payload.assign(bytes, static_cast<std::uint8_t>(fill));
  frame.payload_size = bytes;
  frame.captured_bytes = bytes;
  frame.timestamp = now();
  return frame;
}

// One session's frame store over a real store, on a loop of its own.
class FrameStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root_.path()));
    ASSERT_TRUE(storage) << storage.error().to_string();
    storage_ = *storage;
    auto session = traffic_storage::testing::seed_open_websocket_session(*storage_, "Capture");
    ASSERT_TRUE(session) << session.error().to_string();
    session_id_ = *session;
    previous_sink_ = common::log::set_sink(log_);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    if (thread_.joinable()) thread_.join();
    blocking_->stop();
    common::log::set_sink(previous_sink_);
  }

  std::future<ws::CloseDetails> start(std::function<void()> seam) {
    FrameStoreContext context{*storage_, blocking_, session_id_, std::move(seam)};
    return asio::co_spawn(io_, capture_websocket_frames(std::move(context), queue_),
                          asio::use_future);
  }

  // Removed after the store is closed.
  traffic_storage::testing::TempRoot root_;
  std::optional<traffic_storage::Storage> storage_;
  common::Uuid session_id_;
  std::shared_ptr<common::log::MemorySink> log_ =
      std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  std::shared_ptr<common::log::Sink> previous_sink_;
  std::shared_ptr<common::BlockingPool> blocking_ = std::make_shared<common::BlockingPool>(8);
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  FrameQueue queue_{io_.get_executor(), kMaxFrameCaptureBytes};
  std::thread thread_;
};

// A large frame's file takes far longer to make durable than the small ones queued behind it in
// later batches; their rows still come after its row, in queue order, and the counters agree
// with the rows once the store has ended.
TEST_F(FrameStoreTest, RowsFollowTheQueueWhenALaterBatchIsDurableFirst) {
  std::mutex mutex;
  std::condition_variable taken;
  int batches = 0;
  auto store = start([&] {
    std::lock_guard lock(mutex);
    ++batches;
    taken.notify_all();
  });
  constexpr std::size_t kLarge = 24 << 20;
  ASSERT_TRUE(queue_.try_push({text_frame(kLarge, 'L', ws::FrameDirection::Incoming), {}}));
  std::vector<std::size_t> sizes{kLarge};
  for (int round = 0; round < 3; ++round) {
    {
      // The batch before has been taken: what follows is a batch of its own.
      std::unique_lock lock(mutex);
      ASSERT_TRUE(taken.wait_for(lock, 30s, [&] { return batches > round; }));
    }
    for (int i = 0; i < 5; ++i) {
      const std::size_t bytes = 10 + static_cast<std::size_t>(round * 5 + i);
      ASSERT_TRUE(queue_.try_push({text_frame(bytes, 's', ws::FrameDirection::Outgoing), {}}));
      sizes.push_back(bytes);
    }
  }
  queue_.close();
  ASSERT_EQ(store.wait_for(60s), std::future_status::ready);
  store.get();

  auto frames = traffic_storage::list_websocket_frames(*storage_, session_id_);
  ASSERT_TRUE(frames) << frames.error().to_string();
  std::vector<std::size_t> stored;
  for (const auto& frame : *frames) stored.push_back(frame.payload_size);
  EXPECT_EQ(stored, sizes);
  auto session = traffic_storage::get_websocket_session(*storage_, session_id_);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->frame_count, sizes.size());
  EXPECT_EQ(session->bytes_in, kLarge);
  std::uint64_t out = 0;
  for (std::size_t i = 1; i < sizes.size(); ++i) out += sizes[i];
  EXPECT_EQ(session->bytes_out, out);
  for (const auto& record : log_->records()) ADD_FAILURE() << record.message;
}

}  // namespace
}  // namespace tamberlow::proxy_core
