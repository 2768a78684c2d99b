#include "tamberlow/proxy_core/capture.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "pipeline/store_callback_hold.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/content_encoding/content_decoder.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
using traffic_model::BodyKind;
using traffic_model::TrafficExchange;

namespace {

constexpr std::string_view kLog = "proxy_core::engine";
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// A chunk for the worker; `end` marks the end of the body (a closed channel drops what it
// buffered, so the end travels in band).
using ChunkChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string, bool)>;

// Sits between a body's source and its reader: counts every byte, and copies the first `limit`
// into capture pieces of about one store write each, so the worker wakes once per write rather
// than once per chunk. Past the limit a chunk is only counted.
class CaptureTee final : public BodySource {
 public:
  CaptureTee(std::shared_ptr<BodySource> inner, std::shared_ptr<ChunkChannel> channel,
             std::uint64_t limit, std::shared_ptr<std::atomic<std::uint64_t>> total,
             std::shared_ptr<common::OneShot<BodyOutcome>> outcome)
      : inner_(std::move(inner)),
        channel_(std::move(channel)),
        limit_(limit),
        total_(std::move(total)),
        outcome_(std::move(outcome)) {}

  ~CaptureTee() override {
    outcome_->send(BodyOutcome{"body stream closed before completion", false});
    if (channel_) channel_->close();
  }

  Awaitable<BodyChunk> next() override {
    auto chunk = co_await inner_->next();
    co_await observe(chunk);
    co_return chunk;
  }

  Awaitable<BodyView> next_view() override {
    auto chunk = co_await inner_->next_view();
    co_await observe(chunk);
    co_return chunk;
  }

  void stop() override { inner_->stop(); }

 private:
  // What a pull gave, owned or lent, as the capture sees it.
  template <typename Chunk>
  Awaitable<void> observe(const Chunk& chunk) {
    if (!chunk) {
      co_await failed(chunk.error());
    } else if (!*chunk) {
      co_await ended();
    } else {
      co_await pass(**chunk);
    }
  }

  Awaitable<void> pass(std::span<const char> bytes) {
    total_->fetch_add(bytes.size(), std::memory_order_relaxed);
    if (!channel_ || handed_ >= limit_) co_return;
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit_ - handed_, bytes.size()));
    // A piece opens at the size of its first chunk, since most bodies are one chunk: reserving a
    // whole store write for each held about 256 KiB per exchange in flight, and the allocator
    // kept the high-water mark of those for good. A second chunk reserves the rest of the piece
    // once.
    if (piece_.empty()) {
      piece_.reserve(take);
    } else if (piece_.capacity() - piece_.size() < take) {
      piece_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          piece_.size() + (limit_ - handed_), kCaptureWriteBytes + bytes.size())));
    }
    piece_.append(bytes.data(), take);
    handed_ += take;
    // At the limit the capture has all it keeps: it goes now rather than at the body's end.
    if (piece_.size() >= kCaptureWriteBytes || handed_ >= limit_) co_await hand_over();
  }

  Awaitable<void> failed(const UpstreamError& error) {
    outcome_->send(BodyOutcome{"body stream error: " + error.render(), false});
    co_await end_channel();
  }

  Awaitable<void> ended() {
    outcome_->send(BodyOutcome{std::nullopt, true});
    co_await end_channel();
  }

  Awaitable<void> hand_over() {
    if (!channel_ || piece_.empty()) co_return;
    auto [ec] = co_await channel_->async_send(boost::system::error_code{},
                                              std::exchange(piece_, {}), false, kToken);
    if (ec) channel_.reset();
  }

  Awaitable<void> end_channel() {
    if (!channel_) co_return;
    co_await hand_over();
    if (!channel_) co_return;
    auto channel = std::move(channel_);
    co_await channel->async_send(boost::system::error_code{}, std::string(), true, kToken);
  }

  std::shared_ptr<BodySource> inner_;
  std::shared_ptr<ChunkChannel> channel_;
  std::uint64_t limit_;
  std::uint64_t handed_ = 0;
  // Captured bytes not yet handed to the worker.
  std::string piece_;
  std::shared_ptr<std::atomic<std::uint64_t>> total_;
  std::shared_ptr<common::OneShot<BodyOutcome>> outcome_;
};

struct WorkerArgs {
  CaptureContext context;
  std::shared_ptr<ChunkChannel> channel;
  std::uint64_t limit = 0;
  std::optional<std::string> encoding;
  std::optional<std::string> content_type;
  BodyKind kind = BodyKind::Request;
  common::Uuid exchange_id;
  std::shared_ptr<std::atomic<std::uint64_t>> total;
  std::shared_ptr<common::OneShot<CaptureWorkerResult>> result;
};

// Kept by a capture task's completion handler from its spawn to its end.
std::shared_ptr<void> hold_task(const CaptureContext& context) {
  if (!context.tasks) return nullptr;
  context.tasks->fetch_add(1, std::memory_order_acq_rel);
  return std::shared_ptr<void>(
      nullptr, [tasks = context.tasks](void*) { tasks->fetch_sub(1, std::memory_order_acq_rel); });
}

// The body file of one capture, opened by its first write; used from the blocking pool only.
struct BodyFile {
  std::shared_ptr<BodyStore> bodies;
  common::Uuid exchange_id;
  BodyKind kind = BodyKind::Request;
  std::optional<std::string> content_type;
  // The exchange's pending row is known to be committed.
  bool row_saved = false;
  std::unique_ptr<CaptureSink> sink;
  std::optional<std::string> open_error;

  std::expected<void, std::string> write(std::string_view bytes) {
    if (!sink && !open_error) {
      std::expected<std::unique_ptr<CaptureSink>, std::string> opened =
          std::unexpected(std::string("body storage is not available"));
      if (bodies) {
        opened = row_saved ? bodies->open_sink_of_saved_row(exchange_id, kind, content_type)
                           : bodies->open_sink(exchange_id, kind, content_type);
      }
      if (opened) {
        sink = std::move(*opened);
      } else {
        open_error = opened.error();
        common::log::warn(kLog, "body capture disabled for this stream",
                          {{"exchange_id", exchange_id.to_string()},
                           {"kind", traffic_model::body_kind_text(kind)},
                           {"error", *open_error}});
      }
    }
    // A body that could not be opened is only counted, as without a store.
    if (!sink) return {};
    return sink->write(bytes);
  }

  // `done` hears of the body once it is durable, on whichever thread that happens, with its row
  // when that is left to the final save.
  void finish(std::string_view rest, std::uint64_t size, bool truncated,
              CaptureSink::PlacedDone done) {
    if (!rest.empty()) {
      if (auto written = write(rest); !written) {
        done(std::unexpected(written.error()), nullptr);
        return;
      }
    }
    // A store that could not take the body is a failure of its capture, not an empty body.
    if (!sink && open_error && bodies) {
      done(std::unexpected(*open_error), nullptr);
      return;
    }
    // Nothing was kept: no body remains, as a sink finished without a byte would leave none.
    if (!sink) {
      done(CaptureResult(std::nullopt), nullptr);
      return;
    }
    sink->finish_placed(size, false, truncated, std::move(done));
  }
};

Awaitable<std::expected<void, std::string>> file_write(CaptureContext& context,
                                                       std::shared_ptr<BodyFile> file,
                                                       std::string bytes) {
  auto task = [file = std::move(file), bytes = std::move(bytes)] { return file->write(bytes); };
  co_return co_await context.blocking->run(std::move(task));
}

// Takes chunks until the end of the body, keeping none.
Awaitable<void> drain_channel(ChunkChannel& channel) {
  for (;;) {
    auto [ec, chunk, end] = co_await channel.async_receive(kToken);
    if (ec || end) break;
  }
  channel.close();
}

Awaitable<void> capture_worker(WorkerArgs args) {
  // Nothing of an exchange is written before its row, and nothing at all when that failed.
  bool row_saved = true;
  if (args.context.row) row_saved = co_await args.context.row->wait();
  if (!row_saved) {
    co_await drain_channel(*args.channel);
    args.result->send(CaptureWorkerResult{CaptureResult(std::nullopt), std::nullopt});
    co_return;
  }
  const std::string kind_text(traffic_model::body_kind_text(args.kind));
  const std::string id_text = args.exchange_id.to_string();
  auto new_file = [&] {
    return std::make_shared<BodyFile>(BodyFile{args.context.bodies,
                                               args.exchange_id,
                                               args.kind,
                                               args.content_type,
                                               args.context.row != nullptr,
                                               {},
                                               {}});
  };
  auto file = new_file();
  std::optional<content_encoding::ContentDecoder> decoder;
  if (args.encoding) {
    // Bounded by the capture limit, so that one small chunk cannot expand without end.
    const auto output_limit = static_cast<std::size_t>(
        std::min<std::uint64_t>(args.limit, content_encoding::ContentDecoder::kNoLimit));
    decoder = content_encoding::ContentDecoder::from_header(*args.encoding, output_limit);
    if (!decoder) {
      common::log::debug(
          kLog, "content-encoding is not decoded; capturing wire bytes",
          {{"exchange_id", id_text}, {"kind", kind_text}, {"encoding", *args.encoding}});
    }
  }
  bool decoding_from_start = decoder.has_value();
  bool decoding_stopped = false;
  std::uint64_t decoded_total = 0;
  std::optional<std::string> storage_error;
  std::optional<std::string> decode_error;
  // Output not yet written.
  std::string staged;
  // While the body may still turn out not to be in its coding, the bytes as received are kept
  // beside the decoded ones (in memory up to one write, then in a file of their own), so that
  // such a body is stored as it came instead of being lost. The tee hands over at most `limit`
  // bytes, so this copy is bounded like the body.
  std::shared_ptr<BodyFile> wire;
  std::string wire_staged;
  std::optional<std::string> wire_error;
  if (decoder) wire = new_file();
  // The file given up, dropped (and its temporary file removed) on the blocking pool.
  std::shared_ptr<BodyFile> discarded;

  auto write_output = [&](std::string bytes) -> Awaitable<void> {
    if (bytes.empty()) co_return;
    const std::uint64_t n = bytes.size();
    decoded_total = decoded_total > std::numeric_limits<std::uint64_t>::max() - n
                        ? std::numeric_limits<std::uint64_t>::max()
                        : decoded_total + n;
    if (decoded_total > args.limit) decoding_stopped = true;
    // A piece of a whole write goes as it is, without a copy into the staging string.
    if (staged.empty()) {
      staged = std::move(bytes);
    } else {
      staged.append(bytes);
    }
    if (staged.size() < kCaptureWriteBytes) co_return;
    auto written = co_await file_write(args.context, file, std::exchange(staged, {}));
    if (!written && !storage_error) storage_error = written.error();
  };
  auto keep_wire = [&](std::string_view bytes) -> Awaitable<void> {
    wire_staged.append(bytes);
    if (wire_staged.size() < kCaptureWriteBytes) co_return;
    auto written = co_await file_write(args.context, wire, std::exchange(wire_staged, {}));
    if (!written && !wire_error) wire_error = written.error();
  };
  auto drop_wire = [&] {
    if (!wire) return;
    discarded = std::move(wire);
    wire_staged = std::string();
  };
  auto take_output = [&]() {
    auto out = decoder->take_output();
    return std::string(out.begin(), out.end());
  };

  for (;;) {
    auto [ec, chunk, end] = co_await args.channel->async_receive(kToken);
    if (ec || end) break;
    if (storage_error) continue;
    if (!decoder) {
      if (decoding_from_start) continue;
      co_await write_output(std::move(chunk));
      continue;
    }
    if (decoding_stopped || decoded_total >= args.limit) {
      decoding_stopped = true;
      drop_wire();
      continue;
    }
    co_await keep_wire(chunk);
    if (auto pushed = decoder->push(std::string_view(chunk)); !pushed) {
      common::log::warn(
          kLog, "body decompression failed; keeping the bytes as received",
          {{"exchange_id", id_text}, {"kind", kind_text}, {"error", pushed.error().message}});
      decode_error = fmt::format("body is not valid {}: {}; stored as received", *args.encoding,
                                 pushed.error().message);
      decoder.reset();
      // From here on the capture is that of a body without a coding, and so is its size.
      discarded = std::exchange(file, std::move(wire));
      staged = std::exchange(wire_staged, {});
      if (wire_error) storage_error = std::move(wire_error);
      decoding_from_start = false;
      continue;
    }
    // Named first: a capturing lambda's awaitable built inside co_await trips g++ 12.
    std::string out = take_output();
    co_await write_output(std::move(out));
    if (decoding_stopped) drop_wire();
  }
  args.channel->close();

  if (!storage_error && decoder && !decoding_stopped) {
    if (auto finished = decoder->finish(); !finished) {
      common::log::warn(
          kLog, "body decompression ended before stream completion",
          {{"exchange_id", id_text}, {"kind", kind_text}, {"error", finished.error().message}});
      // Every byte that came was decoded: the decoded part says more than the cut stream.
      decode_error = fmt::format("body ended inside its {} coding: {}; the decoded part is stored",
                                 *args.encoding, finished.error().message);
      decoding_stopped = true;
    }
    std::string out = take_output();
    co_await write_output(std::move(out));
  }
  drop_wire();

  if (storage_error) {
    args.result->send(CaptureWorkerResult{std::unexpected(*storage_error), decode_error});
    co_return;
  }
  const std::uint64_t total = args.total->load(std::memory_order_relaxed);
  std::uint64_t size = total;
  bool truncated = total > args.limit;
  if (decoding_from_start) {
    size = decoded_total;
    truncated = total > args.limit || decoding_stopped;
  }
  // The pool thread only writes what is left and hands the file over; no thread waits for its
  // sync.
  auto task = [file, rest = std::move(staged), size, truncated, discarded = std::move(discarded),
               result = args.result, decode_error = std::move(decode_error)]() mutable {
    discarded.reset();
    file->finish(
        rest, size, truncated,
        [result, decode_error](CaptureResult finished, CaptureSink::Placed placed) {
          result->send(CaptureWorkerResult{std::move(finished), decode_error, std::move(placed)});
        });
  };
  co_await args.context.blocking->run(std::move(task));
}

}  // namespace

void RowGate::open(bool saved) {
  int expected = 0;
  if (!state_.compare_exchange_strong(expected, saved ? 1 : 2, std::memory_order_acq_rel)) return;
  // Nothing is ever sent: the close wakes every waiter, and a later wait sees the state.
  channel_.close();
}

Awaitable<bool> RowGate::wait() {
  if (state_.load(std::memory_order_acquire) == 0) {
    co_await channel_.async_receive(kToken);
  }
  co_return state_.load(std::memory_order_acquire) == 1;
}

std::shared_ptr<void> RecordingBacklog::hold() {
  {
    std::lock_guard lock(mutex_);
    ++size_;
  }
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->release(); });
}

void RecordingBacklog::release() {
  std::vector<std::shared_ptr<RowGate>> woken;
  {
    std::lock_guard lock(mutex_);
    --size_;
    if (size_ < limit_) woken = std::move(waiters_);
  }
  for (auto& gate : woken) gate->open(true);
}

Awaitable<void> RecordingBacklog::room() {
  const auto has_room = [this] { return size_ < limit_ && waiters_.empty(); };
  {
    std::lock_guard lock(mutex_);
    if (has_room()) co_return;
  }
  auto gate = std::make_shared<RowGate>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (has_room()) co_return;
    // A waiter is only ever added at the limit, so a later release wakes it.
    waiters_.push_back(gate);
  }
  co_await gate->wait();
}

std::uint32_t RecordingBacklog::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void stamp_completion(TrafficExchange& exchange, common::Timestamp now) {
  exchange.timing.completed_at = now;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - exchange.timing.started_at);
  if (elapsed.count() >= 0) {
    exchange.timing.duration_ms = static_cast<std::uint64_t>(elapsed.count());
  } else {
    exchange.timing.duration_ms.reset();
  }
}

Awaitable<std::pair<std::shared_ptr<BodySource>, CaptureHandle>> capture_body(
    const CaptureContext& context, common::Uuid exchange_id, BodyKind kind, std::uint64_t limit,
    std::optional<std::string> content_encoding, std::optional<std::string> content_type,
    std::shared_ptr<BodySource> body) {
  CaptureHandle handle{std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<common::OneShot<BodyOutcome>>(),
                       std::make_shared<common::OneShot<CaptureWorkerResult>>()};
  // Past a zero limit nothing is kept: the body is only counted, without a worker.
  std::shared_ptr<ChunkChannel> channel;
  if (limit == 0) {
    handle.result->send(CaptureWorkerResult{CaptureResult(std::nullopt), std::nullopt});
  } else {
    channel = std::make_shared<ChunkChannel>(context.executor, kCaptureQueueChunks);
    WorkerArgs args{context,
                    channel,
                    limit,
                    std::move(content_encoding),
                    std::move(content_type),
                    kind,
                    exchange_id,
                    handle.total,
                    handle.result};
    asio::co_spawn(context.executor, capture_worker(std::move(args)),
                   [hold = hold_task(context)](std::exception_ptr) {});
  }
  auto tee = std::make_shared<CaptureTee>(std::move(body), std::move(channel), limit, handle.total,
                                          handle.outcome);
  co_return std::pair<std::shared_ptr<BodySource>, CaptureHandle>(std::move(tee),
                                                                  std::move(handle));
}

Awaitable<CaptureReport> wait_for_capture(CaptureHandle handle) {
  CaptureReport report;
  if (auto outcome = co_await handle.outcome->receive()) {
    report.outcome = std::move(*outcome);
  } else {
    report.outcome = BodyOutcome{"capture completion channel closed unexpectedly", false};
  }
  if (auto result = co_await handle.result->receive()) {
    if (result->stored) {
      report.reference = std::move(*result->stored);
    } else {
      report.error = "body capture failed: " + result->stored.error();
    }
    report.decode_error = std::move(result->decode_error);
    report.placed = std::move(result->placed);
  } else {
    report.error = "body capture worker stopped";
  }
  report.total = handle.total->load(std::memory_order_relaxed);
  co_return report;
}

namespace {

// From the end of an exchange's streams to its final save's outcome, the rest is the store's work.
Awaitable<std::shared_ptr<void>> streams_ended(const CaptureContext& context,
                                               const std::optional<CaptureHandle>& request,
                                               const std::optional<CaptureHandle>& response) {
  if (request) co_await request->outcome->wait();
  if (response) co_await response->outcome->wait();
  co_return context.backlog ? context.backlog->hold() : nullptr;
}

// `backlog` is held until the store has told the save's outcome. The rows of `bodies` go into
// the save's own transaction.
Awaitable<void> save_and_announce(CaptureContext& context, const TrafficExchange& exchange,
                                  std::string_view failure_message, std::shared_ptr<void> backlog,
                                  std::vector<CaptureSink::Placed> bodies) {
  if (!context.storage) co_return;
  // The final row follows the pending one; without a pending row nothing is recorded at all.
  if (context.row) {
    const bool row_saved = co_await context.row->wait();
    if (!row_saved) co_return;
  }
  // Queued with the store, which writes it after the pending row; told on the store's thread, and
  // held until then so that shutdown waits for it.
  auto done = [announce = context.announce, id = exchange.id,
               message = std::string(failure_message),
               held = StoreCallbackHold{hold_task(context), std::move(backlog), nullptr}](
                  std::expected<void, traffic_storage::StorageError> saved) {
    if (!saved) {
      common::log::warn(kLog, message,
                        {{"exchange_id", id.to_string()}, {"error", saved.error().to_string()}});
      return;
    }
    if (announce) announce(id);
  };
  std::vector<traffic_storage::PlacedBody> placed;
  for (auto& body : bodies) {
    if (body) placed.push_back(std::move(*body));
  }
  // A body whose row the store could not write fails the exchange, as any other store fault of
  // its capture does.
  auto row_failed = [](TrafficExchange& record, BodyKind kind,
                       const traffic_storage::StorageError& error) {
    const bool request = kind == BodyKind::Request;
    common::log::warn(kLog,
                      request ? "request body capture failed" : "response body capture failed",
                      {{"exchange_id", record.id.to_string()}, {"error", error.to_string()}});
    const std::string text = fmt::format("{} body capture failed: {}",
                                         request ? "request" : "response", error.to_string());
    record.state = traffic_model::ExchangeState::Failed;
    if (!record.error) record.error = text;
  };
  context.storage->save_exchange_async(exchange, std::move(placed), std::move(row_failed),
                                       std::move(done));
}

void apply_request_report(TrafficExchange& exchange, const CaptureReport& report) {
  if (report.error) {
    common::log::warn(kLog, "request body capture failed",
                      {{"exchange_id", exchange.id.to_string()}, {"error", *report.error}});
  }
  exchange.request.body = report.reference;
  exchange.sizes.upload_bytes = report.total;
}

// A body that was not stored fails the exchange, so that a store fault never reads as a complete
// recording; a stream error already recorded keeps its text.
void fail_on_capture_error(TrafficExchange& exchange, const std::optional<std::string>& error,
                           std::string_view kind) {
  if (!error) return;
  exchange.state = traffic_model::ExchangeState::Failed;
  if (!exchange.error) exchange.error = fmt::format("{} {}", kind, *error);
}

// A body whose coding did not decode was kept another way; the exchange says so, unless it
// carries an error of its own already.
void note_decode_error(TrafficExchange& exchange, const std::optional<std::string>& error,
                       std::string_view kind) {
  if (error && !exchange.error) exchange.error = fmt::format("{} {}", kind, *error);
}

Awaitable<void> run_finalizer(CaptureContext context, TrafficExchange exchange,
                              std::optional<CaptureHandle> request,
                              std::optional<CaptureHandle> response, bool upstream_verified) {
  auto backlog = co_await streams_ended(context, request, response);
  std::optional<std::string> request_capture_error;
  std::optional<std::string> request_decode_error;
  std::vector<CaptureSink::Placed> bodies;
  if (request) {
    auto report = co_await wait_for_capture(std::move(*request));
    bodies.push_back(std::move(report.placed));
    apply_request_report(exchange, report);
    if (report.outcome.error) exchange.error = "request stream error: " + *report.outcome.error;
    request_capture_error = report.error;
    request_decode_error = report.decode_error;
  }
  std::optional<std::string> response_capture_error;
  std::optional<std::string> response_decode_error;
  if (!response) {
    if (exchange.response) exchange.state = traffic_model::ExchangeState::Completed;
  } else {
    auto report = co_await wait_for_capture(std::move(*response));
    bodies.push_back(std::move(report.placed));
    if (report.error) {
      common::log::warn(kLog, "response body capture failed",
                        {{"exchange_id", exchange.id.to_string()}, {"error", *report.error}});
    }
    if (exchange.response) exchange.response->body = report.reference;
    exchange.sizes.download_bytes = report.total;
    response_capture_error = report.error;
    response_decode_error = report.decode_error;
    if (report.outcome.error) {
      exchange.state = traffic_model::ExchangeState::Failed;
      exchange.error = "response stream error: " + *report.outcome.error;
    } else if (report.outcome.completed || exchange.request.method == "HEAD" ||
               (exchange.response &&
                (exchange.response->status == 204 || exchange.response->status == 304))) {
      exchange.state = traffic_model::ExchangeState::Completed;
    } else {
      exchange.state = traffic_model::ExchangeState::Incomplete;
    }
  }
  fail_on_capture_error(exchange, request_capture_error, "request");
  fail_on_capture_error(exchange, response_capture_error, "response");
  note_decode_error(exchange, response_decode_error, "response");
  note_decode_error(exchange, request_decode_error, "request");
  if (exchange.tls) exchange.tls->upstream_verified = exchange.response && upstream_verified;
  stamp_completion(exchange, context.storage ? context.storage->now() : common::Timestamp{});
  co_await save_and_announce(context, exchange, "failed to persist completed exchange",
                             std::move(backlog), std::move(bodies));
}

Awaitable<void> run_failure_finalizer(CaptureContext context, TrafficExchange exchange,
                                      std::string error, std::optional<CaptureHandle> request) {
  auto backlog = co_await streams_ended(context, request, std::nullopt);
  std::vector<CaptureSink::Placed> bodies;
  if (request) {
    auto report = co_await wait_for_capture(std::move(*request));
    bodies.push_back(std::move(report.placed));
    apply_request_report(exchange, report);
  }
  exchange.state = traffic_model::ExchangeState::Failed;
  exchange.error = std::move(error);
  stamp_completion(exchange, context.storage ? context.storage->now() : common::Timestamp{});
  co_await save_and_announce(context, exchange, "failed to persist failed exchange",
                             std::move(backlog), std::move(bodies));
}

}  // namespace

void spawn_finalizer(CaptureContext context, TrafficExchange exchange,
                     std::optional<CaptureHandle> request, std::optional<CaptureHandle> response,
                     bool upstream_verified) {
  auto executor = context.executor;
  auto hold = hold_task(context);
  asio::co_spawn(executor,
                 run_finalizer(std::move(context), std::move(exchange), std::move(request),
                               std::move(response), upstream_verified),
                 [hold = std::move(hold)](std::exception_ptr) {});
}

void persist_failed_exchange(CaptureContext context, TrafficExchange exchange, std::string error,
                             std::optional<CaptureHandle> request) {
  auto executor = context.executor;
  auto hold = hold_task(context);
  asio::co_spawn(executor,
                 run_failure_finalizer(std::move(context), std::move(exchange), std::move(error),
                                       std::move(request)),
                 [hold = std::move(hold)](std::exception_ptr) {});
}

}  // namespace tamberlow::proxy_core
