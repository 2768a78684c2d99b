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

boost::asio::awaitable<std::vector<FrameMessage>> FrameQueue::next_batch() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queued_.empty() || closed_) {
        std::vector<FrameMessage> batch;
        batch.reserve(queued_.size());
        for (auto& message : queued_) batch.push_back(std::move(message));
        queued_.clear();
        co_return batch;
      }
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

traffic_storage::WebSocketFrame row_of(const common::Uuid& session_id,
                                       const ws::ParsedFrame& frame) {
  traffic_storage::WebSocketFrame row;
  row.id = common::Uuid::v7();
  row.websocket_session_id = session_id;
  row.direction = store_direction(frame.direction);
  row.kind = store_kind(frame.frame_type);
  row.payload_size = frame.payload_size;
  row.captured_bytes = frame.captured_bytes;
  row.truncated = frame.truncated;
  row.timestamp = frame.timestamp;
  if (!frame.payload.empty()) {
    row.preview = ws::frame_preview(frame.frame_type, frame.payload, kFramePreviewBytes);
  }
  return row;
}

// One batch's files and rows, on the blocking pool (previews included, so the relay's loop does
// none of it); the messages, and their permits, go once the batch is stored. Gives the error of
// each frame that failed.
boost::asio::awaitable<std::vector<std::string>> store_batch(const FrameStoreContext& context,
                                                             std::vector<FrameMessage> batch) {
  auto task = [storage = context.storage, seam = context.seam, session_id = context.session_id,
               batch = std::move(batch)] {
    if (seam) seam();
    std::vector<traffic_storage::FrameToRecord> frames;
    frames.reserve(batch.size());
    for (const FrameMessage& message : batch) {
      frames.push_back({row_of(session_id, message.frame), message.frame.payload});
    }
    std::vector<std::string> errors;
    for (auto& outcome : traffic_storage::record_websocket_frames(storage, frames)) {
      if (!outcome) errors.push_back(outcome.error().to_string());
    }
    return errors;
  };
  try {
    co_return co_await context.blocking->run(std::move(task));
  } catch (const std::exception& e) {
    co_return std::vector<std::string>{e.what()};
  }
}

}  // namespace

boost::asio::awaitable<ws::CloseDetails> capture_websocket_frames(FrameStoreContext context,
                                                                  FrameQueue& queue) {
  ws::CloseDetails last_close;
  for (;;) {
    auto batch = co_await queue.next_batch();
    if (batch.empty()) break;
    // A frame that cannot be stored still tells how the session closed.
    for (const FrameMessage& message : batch) {
      if (auto details = ws::close_details(message.frame)) last_close = std::move(*details);
    }
    for (const std::string& error : co_await store_batch(context, std::move(batch))) {
      common::log::warn(kEngineLog, "failed to persist WebSocket frame",
                        {{"error", error}, {"session_id", context.session_id.to_string()}});
    }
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
