#pragma once

// WebSocket upgrades through the proxy: the handshake forwarded and recorded, then both upgraded
// connections joined byte for byte while a copy of each direction is parsed into frames for the
// frame store. Relaying never waits for capture: a store that falls behind gets shortened frames
// or none, never slower traffic.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"
#include "tamberlow/websocket_inspector/frame_parser.hpp"

namespace tamberlow::proxy_core {

inline constexpr std::size_t kFrameQueueCapacity = 64;
inline constexpr std::uint32_t kFrameBudgetPermits = 64;
inline constexpr std::uint64_t kFrameBudgetPermitBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxFrameCaptureBytes = 64 * 1024 * 1024;
// What a frame keeps when it finds the byte budget exhausted.
inline constexpr std::size_t kBudgetlessFrameBytes = 4096;
inline constexpr std::size_t kFramePreviewBytes = 4096;
inline constexpr std::size_t kWebSocketReadBytes = 64 * 1024;

// "ws" or "wss" (for an https scheme), then the URI's authority, path and query.
std::string websocket_display_url(std::string_view scheme, std::string_view uri);

// The inspector's kinds are the store's, one for one.
traffic_storage::FrameDirection store_direction(websocket_inspector::FrameDirection direction);
traffic_storage::FrameKind store_kind(websocket_inspector::FrameType type);

// Budget permits held by one queued frame; given back when dropped.
class FramePermits {
 public:
  FramePermits() = default;
  FramePermits(std::shared_ptr<std::atomic<std::uint32_t>> budget, std::uint32_t count)
      : budget_(std::move(budget)), count_(count) {}
  FramePermits(FramePermits&& other) noexcept
      : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}
  FramePermits& operator=(FramePermits&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::move(other.budget_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  ~FramePermits() { release(); }
  std::uint32_t count() const { return count_; }

 private:
  void release() {
    if (budget_ && count_ != 0) budget_->fetch_add(count_, std::memory_order_acq_rel);
    count_ = 0;
  }

  std::shared_ptr<std::atomic<std::uint32_t>> budget_;
  std::uint32_t count_ = 0;
};

struct FrameMessage {
  websocket_inspector::ParsedFrame frame;
  FramePermits permits;
};

// The frames of one captured session on their way to its frame store: at most 64 waiting, and
// a budget of 64 one-MiB permits for their kept bytes. Both relay directions offer, the frame
// store takes; safe across threads.
class FrameQueue {
 public:
  FrameQueue(boost::asio::any_io_executor executor, std::uint64_t capture_limit);

  // Every parser of the session keeps this many payload bytes per frame.
  std::uint64_t capture_limit() const { return capture_limit_; }

  // Takes `count` permits at once, or none; never waits.
  std::optional<FramePermits> try_take_permits(std::uint32_t count);
  std::uint32_t available_permits() const { return budget_->load(std::memory_order_acquire); }
  // False when the queue is full or closed; the message is then dropped, and counted.
  bool try_push(FrameMessage message);
  // Frames dropped so far because the queue was full or closed.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // No more offers: the store takes what is queued and then ends.
  void close();
  // Every message waiting, in queue order, once there is one; empty once closed and drained.
  boost::asio::awaitable<std::vector<FrameMessage>> next_batch();

 private:
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::uint64_t capture_limit_;
  std::shared_ptr<std::atomic<std::uint32_t>> budget_;
  std::mutex mutex_;
  std::deque<FrameMessage> queued_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  Doorbell doorbell_;
};

// Offers one frame to the frame store; never waits, never fails. Without permits a frame keeps
// at most 4096 bytes and is marked truncated; a full queue drops it.
void queue_captured_frame(FrameQueue& queue, websocket_inspector::ParsedFrame frame);

// What the frame store needs besides its queue. `seam` runs on the blocking pool before each
// batch of frames is stored (tests and benchmarks stall the store with it).
struct FrameStoreContext {
  traffic_storage::Storage storage;
  std::shared_ptr<common::BlockingPool> blocking;
  common::Uuid session_id;
  std::function<void()> seam;
};

// Stores the queued frames in queue order until the queue is closed and empty, each time taking
// every frame waiting and storing them as one batch (their files, then their rows and the
// session's counters in one transaction); gives the close details of the last Close frame taken
// (both absent when there was none). The next batch is taken once a batch's files are written,
// and a few batches are made durable side by side, each inserting its rows after the batch
// before it; the task ends once every batch taken has its rows. Frames the queue dropped are
// told in one warning at the end, with their count and the session.
boost::asio::awaitable<websocket_inspector::CloseDetails> capture_websocket_frames(
    FrameStoreContext context, FrameQueue& queue);

// The pipeline's hand-off of a WebSocket upgrade that the guards and the interceptor let
// through: the handshake goes upstream through the HTTP/1.1 client and is recorded; on a 101
// the relay starts and the answer carries the client's side of the upgrade.
boost::asio::awaitable<std::expected<OutgoingResponse, ProxyError>> forward_websocket(
    IncomingRequest request, const RequestContext& context, const RequestTarget& target);

}  // namespace tamberlow::proxy_core
