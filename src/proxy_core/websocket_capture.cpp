#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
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

// Batches between their files written and their rows inserted at once: their syncs share the
// journal's commits while the next batch's files are written. The byte budget's permits stay with
// the messages until their rows are in, so what the store holds is bounded as before.
constexpr std::size_t kBatchesInFlight = 4;

using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One batch from its taking to its rows; the messages, and their permits, go once it is stored.
struct StoringBatch {
  std::vector<FrameMessage> messages;
  std::vector<traffic_storage::FrameToRecord> frames;
  std::optional<traffic_storage::FrameBatch> files;
};

// The batches being made durable or inserted; the frame store waits on it for room, and at the
// end for none. Counted across threads; one waiter.
class BatchesInFlight {
 public:
  explicit BatchesInFlight(boost::asio::any_io_executor executor)
      : doorbell_(std::move(executor), 1) {}

  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void remove() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    doorbell_.try_send(boost::system::error_code{});
  }
  boost::asio::awaitable<void> wait_below(std::size_t limit) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (count_ < limit) co_return;
      }
      // A ring after the look above stays in the one-slot channel, so none is missed.
      co_await doorbell_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  std::mutex mutex_;
  std::size_t count_ = 0;
  Signal doorbell_;
};

void warn_not_persisted(const FrameStoreContext& context, const std::string& error) {
  common::log::warn(kEngineLog, "failed to persist WebSocket frame",
                    {{"error", error}, {"session_id", context.session_id.to_string()}});
}

// The batch's rows (previews included, so the relay's loop does none of it) and its payload files
// under their temporary names, on the blocking pool.
boost::asio::awaitable<bool> write_batch(const FrameStoreContext& context,
                                         std::shared_ptr<StoringBatch> batch) {
  auto task = [storage = context.storage, seam = context.seam, session_id = context.session_id,
               batch] {
    if (seam) seam();
    batch->frames.reserve(batch->messages.size());
    for (const FrameMessage& message : batch->messages) {
      batch->frames.push_back({row_of(session_id, message.frame), message.frame.payload});
    }
    batch->files.emplace(traffic_storage::FrameBatch::write(storage, batch->frames));
    return true;
  };
  try {
    co_return co_await context.blocking->run(std::move(task));
  } catch (const std::exception& e) {
    warn_not_persisted(context, e.what());
    co_return false;
  }
}

// Makes the batch's files durable, then, once the batch before it has its rows, inserts its own:
// rows follow the queue's order and never name a file a crash could lose.
boost::asio::awaitable<void> finish_batch(FrameStoreContext context,
                                          std::shared_ptr<StoringBatch> batch,
                                          std::shared_ptr<Signal> previous_stored,
                                          std::shared_ptr<Signal> stored,
                                          std::shared_ptr<BatchesInFlight> in_flight) {
  std::vector<std::string> errors;
  bool durable = false;
  try {
    auto sync = [batch] {
      batch->files->make_durable();
      return true;
    };
    durable = co_await context.blocking->run(std::move(sync));
  } catch (const std::exception& e) {
    errors.emplace_back(e.what());
  }
  if (previous_stored) {
    co_await previous_stored->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (durable) {
    try {
      auto rows = [batch] {
        std::vector<std::string> failed;
        for (auto& outcome : batch->files->insert_rows()) {
          if (!outcome) failed.push_back(outcome.error().to_string());
        }
        return failed;
      };
      errors = co_await context.blocking->run(std::move(rows));
    } catch (const std::exception& e) {
      errors.emplace_back(e.what());
    }
  }
  for (const std::string& error : errors) warn_not_persisted(context, error);
  batch->files.reset();
  batch->frames.clear();
  batch->messages.clear();
  stored->try_send(boost::system::error_code{});
  in_flight->remove();
}

}  // namespace

boost::asio::awaitable<ws::CloseDetails> capture_websocket_frames(FrameStoreContext context,
                                                                  FrameQueue& queue) {
  ws::CloseDetails last_close;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto in_flight = std::make_shared<BatchesInFlight>(executor);
  std::shared_ptr<Signal> previous_stored;
  for (;;) {
    auto messages = co_await queue.next_batch();
    if (messages.empty()) break;
    // A frame that cannot be stored still tells how the session closed.
    for (const FrameMessage& message : messages) {
      if (auto details = ws::close_details(message.frame)) last_close = std::move(*details);
    }
    auto batch = std::make_shared<StoringBatch>();
    batch->messages = std::move(messages);
    // One batch's files at a time: the next batch is taken once these are written.
    if (!co_await write_batch(context, batch)) continue;
    co_await in_flight->wait_below(kBatchesInFlight);
    in_flight->add();
    auto stored = std::make_shared<Signal>(executor, 1);
    boost::asio::co_spawn(
        executor, finish_batch(context, std::move(batch), previous_stored, stored, in_flight),
        boost::asio::detached);
    previous_stored = std::move(stored);
  }
  co_await in_flight->wait_below(1);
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
