#pragma once

// Body capture: a tee that hands a body's bytes, up to the capture limit, to a worker that decodes
// them when it can and writes them to the store, and the finalizers that complete the exchange
// once both bodies have ended.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/one_shot.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/proxy_core/upstream.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::proxy_core {

// Every body the engine moves, whichever side it comes from, is pulled chunk by chunk.
using BodySource = RequestBodySource;

// One body being written to the store. Blocking: called on the blocking pool.
class CaptureSink {
 public:
  using Finished = std::expected<std::optional<traffic_model::BodyReference>, std::string>;
  using FinishDone = std::function<void(Finished)>;

  virtual ~CaptureSink() = default;
  // Keeps what still fits under the store's limit; the rest is accepted and dropped.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  // `size` is the whole body's size. Without a kept byte and without keep_empty no body remains.
  // Hands the body over without waiting for it to be durable: `done` runs once it is (or failed),
  // on any thread, maybe before this returns, and must not block.
  virtual void finish(std::uint64_t size, bool keep_empty, bool truncated, FinishDone done) = 0;

  // A durable body whose row its exchange's final save writes, in that save's transaction.
  using Placed = std::shared_ptr<traffic_storage::PlacedBody>;
  using PlacedDone = std::function<void(Finished, Placed)>;
  // The same, leaving the body's row to the exchange's final save when the sink can: `done` then
  // also gets the placed body to hand to that save. This default writes the row itself and
  // gives none.
  virtual void finish_placed(std::uint64_t size, bool keep_empty, bool truncated, PlacedDone done) {
    finish(size, keep_empty, truncated,
           [done = std::move(done)](Finished finished) { done(std::move(finished), nullptr); });
  }
};

// Where bodies go. Blocking: called on the blocking pool. Error texts are the store's display
// texts.
class BodyStore {
 public:
  virtual ~BodyStore() = default;
  virtual std::expected<std::unique_ptr<CaptureSink>, std::string> open_sink(
      const common::Uuid& exchange_id, traffic_model::BodyKind kind,
      std::optional<std::string> content_type) = 0;
  // The same for an exchange whose pending row the caller has seen committed, which a store
  // need not look up again.
  virtual std::expected<std::unique_ptr<CaptureSink>, std::string> open_sink_of_saved_row(
      const common::Uuid& exchange_id, traffic_model::BodyKind kind,
      std::optional<std::string> content_type) {
    return open_sink(exchange_id, kind, std::move(content_type));
  }
  // A whole body at once, kept up to the store's limit; an empty body is kept too.
  virtual std::expected<traffic_model::BodyReference, std::string> store_body(
      const common::Uuid& exchange_id, traffic_model::BodyKind kind,
      std::optional<std::string> content_type, std::string_view bytes) = 0;
};

// Whether an exchange's pending row was written. Opened once, awaited by everything that writes
// after that row (its body files and its final save), on any executor.
class RowGate {
 public:
  explicit RowGate(boost::asio::any_io_executor executor) : channel_(executor, 0) {}
  // Later calls are ignored.
  void open(bool saved);
  // True once the row exists; false when its save failed.
  boost::asio::awaitable<bool> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  // 0: not yet, 1: saved, 2: failed.
  std::atomic<int> state_{0};
};

// Exchanges whose recording is in the store's hands: a pending save queued, or an exchange whose
// bodies have ended and whose body files and final row are still being written. Only the store
// makes it shrink, so a request that waits for room waits for the store alone, never for another
// client's stream. A store slower than the traffic thus slows requests down rather than letting
// its queue grow without end, whose tail a stop would cut off.
class RecordingBacklog : public std::enable_shared_from_this<RecordingBacklog> {
 public:
  explicit RecordingBacklog(std::uint32_t limit) : limit_(std::max<std::uint32_t>(limit, 1)) {}
  // One entry, given back when the handle goes, on any thread.
  std::shared_ptr<void> hold();
  // At once while the backlog is under its limit and nobody waits; otherwise once the store has
  // made room. Waiters wake together, so the bound is passed by at most one exchange per waiter.
  boost::asio::awaitable<void> room();
  std::uint32_t size() const;

 private:
  void release();

  const std::uint32_t limit_;
  mutable std::mutex mutex_;
  std::uint32_t size_ = 0;
  std::vector<std::shared_ptr<RowGate>> waiters_;
};

inline constexpr std::uint32_t kRecordingBacklog = 1024;

// How a body stream ended.
struct BodyOutcome {
  // Absent when the stream ended normally.
  std::optional<std::string> error;
  // The end of the stream was reached.
  bool completed = false;
};

using CaptureResult = std::expected<std::optional<traffic_model::BodyReference>, std::string>;

// What a capture worker ends with.
struct CaptureWorkerResult {
  CaptureResult stored;
  // Set when the body's content coding did not decode; the text says what was kept instead.
  std::optional<std::string> decode_error;
  // The body's row, when it is left to the final save.
  CaptureSink::Placed placed;
};

// What the capture of one body gives back besides the body.
struct CaptureHandle {
  std::shared_ptr<std::atomic<std::uint64_t>> total;
  std::shared_ptr<common::OneShot<BodyOutcome>> outcome;
  std::shared_ptr<common::OneShot<CaptureWorkerResult>> result;
};

struct CaptureReport {
  std::optional<traffic_model::BodyReference> reference;
  std::optional<std::string> error;
  std::optional<std::string> decode_error;
  // Every data byte that passed, also past the limit.
  std::uint64_t total = 0;
  BodyOutcome outcome;
  CaptureSink::Placed placed;
};

// What capture and the finalizers need of the engine.
struct CaptureContext {
  boost::asio::any_io_executor executor;
  std::shared_ptr<common::BlockingPool> blocking;
  // Null: bodies are only counted.
  std::shared_ptr<BodyStore> bodies;
  std::optional<traffic_storage::Storage> storage;
  // Optional: called after each successful save.
  std::function<void(const common::Uuid&)> announce;
  // Optional: counts the capture workers and finalizers still running, so that shutdown can wait
  // for their last saves.
  std::shared_ptr<std::atomic<std::uint32_t>> tasks;
  // Optional: the store's share of the recording, which requests wait on when it is full.
  std::shared_ptr<RecordingBacklog> backlog;
  // The exchange's pending row, when its save may still be running: nothing of the exchange is
  // written before it, and nothing at all when it failed. Unset: the row exists.
  std::shared_ptr<RowGate> row;
};

inline constexpr std::size_t kCaptureQueueChunks = 8;
// Captured bytes are written in pieces of about this size, so that a small body costs one trip
// to the blocking pool (open, write and finish together).
inline constexpr std::size_t kCaptureWriteBytes = 256 * 1024;

// Wraps `body` so that its bytes below `limit` reach a capture worker, which opens the body file
// once the exchange's row exists. The returned body passes every chunk through unchanged.
boost::asio::awaitable<std::pair<std::shared_ptr<BodySource>, CaptureHandle>> capture_body(
    const CaptureContext& context, common::Uuid exchange_id, traffic_model::BodyKind kind,
    std::uint64_t limit, std::optional<std::string> content_encoding,
    std::optional<std::string> content_type, std::shared_ptr<BodySource> body);

// Never fails.
boost::asio::awaitable<CaptureReport> wait_for_capture(CaptureHandle handle);

// Completes the exchange once both captures have ended, saves it and announces it; detached.
// `upstream_verified`: the response came over a TLS connection whose certificate was verified.
void spawn_finalizer(CaptureContext context, traffic_model::TrafficExchange exchange,
                     std::optional<CaptureHandle> request, std::optional<CaptureHandle> response,
                     bool upstream_verified);

// Records an exchange whose upstream request failed; detached.
void persist_failed_exchange(CaptureContext context, traffic_model::TrafficExchange exchange,
                             std::string error, std::optional<CaptureHandle> request);

// The store's body files.
std::shared_ptr<BodyStore> make_storage_body_store(traffic_storage::Storage storage);

// Completion time and whole-millisecond duration from `now`; no duration when negative.
void stamp_completion(traffic_model::TrafficExchange& exchange, common::Timestamp now);

}  // namespace tamberlow::proxy_core
