#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/target_internal.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/websocket.hpp"

namespace tamberlow::proxy_core {

namespace ws = websocket_inspector;

std::string websocket_display_url(std::string_view scheme, std::string_view uri) {
  std::string url = common::ascii_lower(scheme) == "https" ? "wss://" : "ws://";
  const auto parts = detail::split_uri(uri);
  if (!parts) return url;
  if (parts->authority) url.append(*parts->authority);
  if (!parts->path.empty()) {
    url.append(parts->path);
  } else if (parts->query) {
    url.push_back('/');
  }
  if (parts->query) url.append("?").append(*parts->query);
  return url;
}

traffic_storage::FrameDirection store_direction(ws::FrameDirection direction) {
  return direction == ws::FrameDirection::Incoming ? traffic_storage::FrameDirection::Incoming
                                                   : traffic_storage::FrameDirection::Outgoing;
}

traffic_storage::FrameKind store_kind(ws::FrameType type) {
  using traffic_storage::FrameKind;
  switch (type) {
    case ws::FrameType::Continuation:
      return FrameKind::Continuation;
    case ws::FrameType::Text:
      return FrameKind::Text;
    case ws::FrameType::Binary:
      return FrameKind::Binary;
    case ws::FrameType::Close:
      return FrameKind::Close;
    case ws::FrameType::Ping:
      return FrameKind::Ping;
    case ws::FrameType::Pong:
      return FrameKind::Pong;
  }
  return FrameKind::Binary;
}

FrameQueue::FrameQueue(boost::asio::any_io_executor executor, std::uint64_t capture_limit)
    : capture_limit_(capture_limit),
      budget_(std::make_shared<std::atomic<std::uint32_t>>(kFrameBudgetPermits)),
      doorbell_(std::move(executor), 1) {}

std::optional<FramePermits> FrameQueue::try_take_permits(std::uint32_t count) {
  std::uint32_t available = budget_->load(std::memory_order_acquire);
  do {
    if (available < count) return std::nullopt;
  } while (
      !budget_->compare_exchange_weak(available, available - count, std::memory_order_acq_rel));
  return FramePermits(budget_, count);
}

bool FrameQueue::try_push(FrameMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queued_.size() >= kFrameQueueCapacity) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queued_.push_back(std::move(message));
  }
  doorbell_.try_send(boost::system::error_code{});
  return true;
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  doorbell_.try_send(boost::system::error_code{});
}

boost::asio::awaitable<std::optional<FrameMessage>> FrameQueue::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queued_.empty()) {
        FrameMessage message = std::move(queued_.front());
        queued_.pop_front();
        co_return message;
      }
      if (closed_) co_return std::nullopt;
    }
    // A ring after the look above stays in the one-slot channel, so none is missed.
    co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void queue_captured_frame(FrameQueue& queue, ws::ParsedFrame frame) {
  FramePermits permits;
  const std::uint64_t kept = frame.payload.size();
  if (kept > 0) {
    const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        (kept + kFrameBudgetPermitBytes - 1) / kFrameBudgetPermitBytes, kFrameBudgetPermits));
    if (auto taken = queue.try_take_permits(wanted)) {
      permits = std::move(*taken);
    } else {
      if (frame.payload.size() > kBudgetlessFrameBytes) frame.payload.resize(kBudgetlessFrameBytes);
      frame.captured_bytes = frame.payload.size();
      frame.truncated = true;
    }
  }
  queue.try_push(FrameMessage{std::move(frame), std::move(permits)});
}

namespace {

// One frame's row and file; the message (and its permits) is let go by the caller afterwards.
boost::asio::awaitable<void> store_frame(const FrameStoreContext& context, ws::ParsedFrame frame) {
  traffic_storage::WebSocketFrame row;
  row.id = common::Uuid::v7();
  row.websocket_session_id = context.session_id;
  row.direction = store_direction(frame.direction);
  row.kind = store_kind(frame.frame_type);
  row.payload_size = frame.payload_size;
  row.captured_bytes = frame.captured_bytes;
  row.truncated = frame.truncated;
  row.timestamp = frame.timestamp;
  if (!frame.payload.empty()) {
    row.preview = ws::frame_preview(frame.frame_type, frame.payload, kFramePreviewBytes);
  }
  auto task = [storage = context.storage, seam = context.seam, row = std::move(row),
               payload = std::move(frame.payload)] {
    if (seam) seam();
    return traffic_storage::record_websocket_frame(storage, row, payload);
  };
  std::string error;
  try {
    auto recorded = co_await context.blocking->run(std::move(task));
    if (recorded) co_return;
    error = recorded.error().to_string();
  } catch (const std::exception& e) {
    error = e.what();
  }
  common::log::warn(kEngineLog, "failed to persist WebSocket frame",
                    {{"error", error}, {"session_id", context.session_id.to_string()}});
}

}  // namespace

boost::asio::awaitable<ws::CloseDetails> capture_websocket_frames(FrameStoreContext context,
                                                                  FrameQueue& queue) {
  ws::CloseDetails last_close;
  for (;;) {
    auto message = co_await queue.next();
    if (!message) break;
    // A frame that cannot be stored still tells how the session closed.
    if (auto details = ws::close_details(message->frame)) last_close = std::move(*details);
    co_await store_frame(context, std::move(message->frame));
  }
  // The relay never waits for the store, so a burst it cannot keep up with loses frames; the
  // loss is told once rather than per frame.
  if (const std::uint64_t dropped = queue.dropped(); dropped > 0) {
    common::log::warn(
        kEngineLog, "WebSocket frames not recorded",
        {{"session_id", context.session_id.to_string()}, {"frames", std::to_string(dropped)}});
  }
  co_return last_close;
}

}  // namespace tamberlow::proxy_core
