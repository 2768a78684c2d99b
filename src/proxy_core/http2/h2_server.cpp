#include "tamberlow/proxy_core/h2_server.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/verb.hpp>

#include "http/head_parser.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/idle_connections.hpp"
#include "tamberlow/proxy_core/tunnel.hpp"

namespace tamberlow::proxy_core::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::size_t kWriteBatchBytes = 128 * 1024;
// A response body waits for the client's window beyond this, so a slow stream stops pulling
// from its upstream instead of growing in memory.
constexpr std::size_t kResponseHighWater = 256 * 1024;
constexpr std::int32_t kWindowBytes = 1024 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 200;
constexpr std::uint32_t kMaxFrameBytes = 16384;
// Resets a client may send: a burst, refilled at a rate per second. Past them the connection is
// sent GOAWAY, so that opening and cancelling streams cannot keep the proxy starting requests.
constexpr std::uint64_t kResetBurst = 100;
constexpr std::uint64_t kResetsPerSecond = 20;
// Frames that ask for work and carry nothing (PRIORITY, DATA that is empty and does not end its
// stream) are bounded the same way: no client needs thousands, and each costs the proxy a pass.
constexpr std::uint64_t kEmptyFrameBurst = 1000;
constexpr std::uint64_t kEmptyFramesPerSecond = 100;
// The streams a client opened, as runs of consecutive ids; past this many runs the oldest two
// merge, so a gap may be taken for opened streams but an opened stream never for a gap.
constexpr std::size_t kMaxOpenedRuns = 4096;

// A burst of `burst` events, refilled at `per_second`.
class EventBudget {
 public:
  EventBudget(std::uint64_t burst, std::uint64_t per_second)
      : burst_(static_cast<double>(burst)),
        per_second_(static_cast<double>(per_second)),
        tokens_(burst_),
        last_(std::chrono::steady_clock::now()) {}
  // False once the event is over budget.
  bool take() {
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(burst_,
                       tokens_ + per_second_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

using BodyChunk = std::expected<std::optional<std::string>, UpstreamError>;

// Wakes the one coroutine waiting on it; runs on the session's strand, where a waiter checks its
// condition before waiting, so no wake-up is lost.
class Event {
 public:
  explicit Event(asio::any_io_executor executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  Awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kToken);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Headers that belong to one HTTP/1 connection and must not appear in HTTP/2.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
         name == "transfer-encoding" || name == "upgrade";
}

struct H2Stream {
  H2Stream(std::int32_t stream_id, asio::any_io_executor executor)
      : id(stream_id), body_ready(executor), drained(executor) {}

  std::int32_t id;
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  HeaderMap headers;
  std::vector<std::string> cookies;

  // Request body received and not yet pulled; its stream window is given back as it is pulled.
  std::deque<std::string> body;
  bool body_end = false;
  // Nobody pulls any more: data is dropped as it arrives.
  bool body_stopped = false;
  Event body_ready;

  // Response body waiting for the client's window.
  std::deque<std::string> out;
  std::size_t out_offset = 0;
  std::size_t out_bytes = 0;
  bool out_end = false;
  Event drained;

  // The decoded header list, counted as SETTINGS_MAX_HEADER_LIST_SIZE counts it; past the limit
  // nothing more is kept and the request is answered 431.
  std::size_t head_bytes = 0;
  std::size_t head_fields = 0;
  bool head_too_large = false;

  bool task_running = false;
  bool response_done = false;
  bool closed = false;
  // The client sent RST_STREAM.
  bool reset_by_client = false;
  // Why the stream closed before its answer was out, for the exchange it cancels.
  std::shared_ptr<std::string> end_reason = std::make_shared<std::string>();
  asio::cancellation_signal cancel;
};

class H2ServerSession : public std::enable_shared_from_this<H2ServerSession> {
 public:
  H2ServerSession(std::shared_ptr<H2Transport> transport, RequestContext context)
      : transport_(std::move(transport)),
        executor_(transport_->executor()),
        context_(std::move(context)),
        write_ready_(executor_),
        preface_timer_(executor_) {}
  ~H2ServerSession() {
    if (session_) nghttp2_session_del(session_);
  }
  H2ServerSession(const H2ServerSession&) = delete;
  H2ServerSession& operator=(const H2ServerSession&) = delete;

  bool start(std::string_view already_read);
  Awaitable<void> read_loop();
  Awaitable<void> write_loop();
  // Cancels every live exchange and closes the transport.
  void end();

  Awaitable<BodyChunk> next_body_chunk(std::shared_ptr<H2Stream> stream);
  void stop_body(const std::shared_ptr<H2Stream>& stream);
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  bool feed(const std::uint8_t* data, std::size_t size);
  void notify_writer() { write_ready_.notify(); }
  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void dispatch(const std::shared_ptr<H2Stream>& stream);
  Awaitable<void> serve_stream(std::shared_ptr<H2Stream> stream, IncomingRequest request);
  Awaitable<void> send_response(std::shared_ptr<H2Stream> stream, OutgoingResponse response,
                                bool head_request);
  bool submit(H2Stream& stream, const OutgoingResponse& response, bool with_body);
  void push_out(H2Stream& stream, std::string bytes);
  // Without a stream the connection is idle: the listener may close it for a new client.
  void mark_idle();

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  // Ends the connection with GOAWAY `code` for a client that broke a rule.
  void refuse_client(std::uint32_t code, std::string_view why);
  void note_opened(std::int32_t id);
  bool was_opened(std::int32_t id) const;
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t length, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code,
                             void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user);
  static int send_body(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* frame_head,
                       std::size_t length, nghttp2_data_source*, void* user);

  std::shared_ptr<H2Transport> transport_;
  asio::any_io_executor executor_;
  RequestContext context_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Every stream the client opened, as runs [first, last] of odd ids.
  std::vector<std::pair<std::int32_t, std::int32_t>> opened_;
  EventBudget resets_{kResetBurst, kResetsPerSecond};
  EventBudget priorities_{kEmptyFrameBurst, kEmptyFramesPerSecond};
  EventBudget empty_data_{kEmptyFrameBurst, kEmptyFramesPerSecond};
  bool refused_ = false;
  Event write_ready_;
  // What the writer sends next: frames as nghttp2 serialises them, and DATA frames whose
  // payload `send_body` appends straight from the stream's queue.
  std::string batch_;
  asio::steady_timer preface_timer_;
  std::size_t received_ = 0;
  // Connection window taken by DATA inside nghttp2's callbacks, given back after them.
  std::size_t unconsumed_connection_ = 0;
  std::vector<std::pair<std::int32_t, std::size_t>> unconsumed_streams_;
  bool read_closed_ = false;
  bool ended_ = false;
  std::unique_ptr<IdleConnections::Mark> idle_;
};

// The request body as the pipeline pulls it, from any executor.
class H2BodyReader final : public BodySource {
 public:
  H2BodyReader(std::shared_ptr<H2ServerSession> session, std::shared_ptr<H2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  Awaitable<BodyChunk> next() override {
    auto session = session_;
    auto stream = stream_;
    auto pull = session->next_body_chunk(std::move(stream));
    co_return co_await asio::co_spawn(session->executor(), std::move(pull), asio::use_awaitable);
  }
  void stop() override {
    asio::post(session_->executor(),
               [session = session_, stream = stream_] { session->stop_body(stream); });
  }

 private:
  std::shared_ptr<H2ServerSession> session_;
  std::shared_ptr<H2Stream> stream_;
};

bool H2ServerSession::start(std::string_view already_read) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, send_body);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows are given back when the consumer takes the data, not when it arrives.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // nghttp2's own reset limit, past ours, would end the connection as its own fault.
  nghttp2_option_set_stream_reset_rate_limit(option, 2 * kResetBurst, 2 * kResetsPerSecond);
  const int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameBytes},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxRequestHeadBytes)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindowBytes) != 0) {
    return false;
  }

  if (already_read.size() < kHttp2Preface.size()) {
    // The rest of the preface is due within the idle time-out, as an HTTP/1 head would be.
    preface_timer_.expires_after(context_.shared->idle_timeout);
    std::weak_ptr<H2ServerSession> weak = shared_from_this();
    preface_timer_.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto session = weak.lock(); session && session->received_ < kHttp2Preface.size()) {
        session->transport_->close();
      }
    });
  }
  mark_idle();
  return feed(reinterpret_cast<const std::uint8_t*>(already_read.data()), already_read.size());
}

bool H2ServerSession::feed(const std::uint8_t* data, std::size_t size) {
  received_ += size;
  if (received_ >= kHttp2Preface.size()) preface_timer_.cancel();
  const auto consumed = nghttp2_session_mem_recv(session_, data, size);
  if (unconsumed_connection_ > 0) {
    nghttp2_session_consume_connection(session_, unconsumed_connection_);
    unconsumed_connection_ = 0;
  }
  for (const auto& [id, length] : unconsumed_streams_) {
    nghttp2_session_consume_stream(session_, id, length);
  }
  unconsumed_streams_.clear();
  notify_writer();
  if (consumed < 0) {
    log_connection_ended(context_, nghttp2_strerror(static_cast<int>(consumed)));
    return false;
  }
  return true;
}

Awaitable<void> H2ServerSession::read_loop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(kReadBytes);
  for (;;) {
    auto [ec, n] = co_await transport_->read_some(asio::buffer(buffer));
    if (ec) {
      if (ec != asio::error::eof && !ended_) {
        log_connection_ended(context_, ec.message());
      }
      break;
    }
    if (!feed(buffer.data(), n)) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  read_closed_ = true;
  notify_writer();
}

Awaitable<void> H2ServerSession::write_loop() {
  auto self = shared_from_this();
  for (;;) {
    batch_.clear();
    while (batch_.size() < kWriteBatchBytes) {
      const std::size_t before = batch_.size();
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) break;
      // Nothing from nghttp2's own buffer: either DATA went into the batch or nothing is ready.
      if (n == 0 && batch_.size() == before) break;
      if (n > 0) batch_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!batch_.empty()) {
      if (auto ec = co_await transport_->write(asio::buffer(batch_))) break;
      continue;
    }
    // Everything queued (a GOAWAY included) is out.
    if (read_closed_ ||
        (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
      break;
    }
    co_await write_ready_.wait();
  }
  transport_->close();
}

void H2ServerSession::mark_idle() {
  if (ended_ || idle_ || !streams_.empty()) return;
  std::weak_ptr<H2ServerSession> weak = shared_from_this();
  idle_ = context_.shared->idle_connections.enter(executor_, [weak] {
    if (auto session = weak.lock()) session->transport_->close();
  });
}

void H2ServerSession::end() {
  ended_ = true;
  idle_.reset();
  // Before the socket closes: a stream task still winding down must not look at its number.
  if (context_.hangup) context_.hangup->release();
  preface_timer_.cancel();
  const char* reason = context_.shared->shutdown.raised()
                           ? "the proxy stopped before the exchange completed"
                           : "the client connection ended before the exchange completed";
  for (auto& [id, stream] : streams_) {
    if (stream->end_reason->empty()) *stream->end_reason = reason;
    stream->closed = true;
    stream->body_ready.notify();
    stream->drained.notify();
    if (stream->task_running) {
      asio::post(executor_, [stream] { stream->cancel.emit(asio::cancellation_type::terminal); });
    }
  }
  streams_.clear();
  transport_->close();
}

Awaitable<BodyChunk> H2ServerSession::next_body_chunk(std::shared_ptr<H2Stream> stream) {
  auto self = shared_from_this();
  for (;;) {
    if (!stream->body.empty()) {
      std::string chunk = std::move(stream->body.front());
      stream->body.pop_front();
      if (!stream->closed) {
        nghttp2_session_consume_stream(session_, stream->id, chunk.size());
        notify_writer();
      }
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (stream->body_end) co_return std::nullopt;
    if (stream->closed || stream->body_stopped) {
      const std::string reason =
          stream->end_reason->empty() ? "client reset the request stream" : *stream->end_reason;
      co_return std::unexpected(UpstreamError{UpstreamErrorKind::Body, reason, {}});
    }
    co_await stream->body_ready.wait();
  }
}

void H2ServerSession::stop_body(const std::shared_ptr<H2Stream>& stream) {
  stream->body_stopped = true;
  std::size_t dropped = 0;
  for (const auto& chunk : stream->body) dropped += chunk.size();
  stream->body.clear();
  stream->body_ready.notify();
  if (dropped > 0 && !stream->closed) {
    nghttp2_session_consume_stream(session_, stream->id, dropped);
    notify_writer();
  }
}

void H2ServerSession::dispatch(const std::shared_ptr<H2Stream>& stream) {
  IncomingRequest request;
  request.method = stream->method;
  request.verb = boost::beast::http::string_to_verb(stream->method);
  request.version = HttpVersion::Http2;
  if (request.verb == boost::beast::http::verb::connect) {
    request.target = stream->authority;
  } else if (!stream->scheme.empty() && !stream->authority.empty()) {
    request.target = stream->scheme + "://" + stream->authority + stream->path;
  } else {
    request.target = stream->path;
  }
  // HTTP/2 splits cookies into fields of their own; HTTP/1.1 carries them in one header.
  if (!stream->cookies.empty()) {
    std::string joined;
    for (const auto& cookie : stream->cookies) {
      if (!joined.empty()) joined.append("; ");
      joined.append(cookie);
    }
    stream->headers.append("cookie", joined);
    stream->cookies.clear();
  }
  request.headers = std::move(stream->headers);
  if (!stream->body_end) request.body = std::make_shared<H2BodyReader>(shared_from_this(), stream);
  request.cancel_reason = stream->end_reason;
  stream->task_running = true;
  // Started after nghttp2's callback has returned, never inside it; a stream already reset by
  // then is never started, so opening and resetting streams costs the origin nothing.
  asio::post(executor_,
             [self = shared_from_this(), stream, request = std::move(request)]() mutable {
               if (stream->closed) {
                 stream->task_running = false;
                 return;
               }
               auto task = self->serve_stream(stream, std::move(request));
               asio::co_spawn(self->executor_, std::move(task),
                              asio::bind_cancellation_slot(
                                  stream->cancel.slot(),
                                  [stream](std::exception_ptr) { stream->task_running = false; }));
             });
}

Awaitable<void> H2ServerSession::serve_stream(std::shared_ptr<H2Stream> stream,
                                              IncomingRequest request) {
  auto self = shared_from_this();
  const bool head_request = request.verb == boost::beast::http::verb::head;
  OutgoingResponse response;
  if (stream->head_too_large) {
    response = refusal_response(431, std::string(kHeadTooLarge));
  } else if (context_.origin != RequestOrigin::Listener) {
    response = co_await handle_intercepted_request(std::move(request), context_);
  } else if (request.verb == boost::beast::http::verb::connect) {
    auto decision = accept_connect(request, context_);
    // Tunnels open over HTTP/1.1 only: an HTTP/2 CONNECT is always refused.
    assert(!decision);
    response = std::move(decision.error());
  } else {
    response = co_await handle_outer_request(std::move(request), context_);
  }
  co_await send_response(stream, std::move(response), head_request);
  // Once the answer is out, a body still coming is not wanted.
  while (!stream->closed && !stream->response_done) co_await stream->drained.wait();
  if (!stream->closed && !stream->body_end) {
    stop_body(stream);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    notify_writer();
  }
}

bool H2ServerSession::submit(H2Stream& stream, const OutgoingResponse& response, bool with_body) {
  const std::string status = std::to_string(response.status);
  std::vector<std::string> names;
  std::vector<const std::string*> values;
  for (const auto& entry : response.headers.entries()) {
    if (connection_specific(entry.name)) continue;
    if (entry.name.empty() || entry.name.front() == ':') continue;
    for (const auto& value : entry.values) {
      if (entry.name == "te" && common::ascii_lower(value) != "trailers") continue;
      names.push_back(entry.name);
      values.push_back(&value);
    }
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(names.size() + 1);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  for (std::size_t i = 0; i < names.size(); ++i) nva.push_back(nv(names[i], *values[i]));
  nghttp2_data_provider provider{};
  provider.read_callback = read_body;
  const int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(),
                                         with_body ? &provider : nullptr);
  // Nothing more goes out on this stream.
  if (!with_body || rv != 0) stream.response_done = true;
  notify_writer();
  return rv == 0;
}

void H2ServerSession::push_out(H2Stream& stream, std::string bytes) {
  stream.out_bytes += bytes.size();
  stream.out.push_back(std::move(bytes));
  nghttp2_session_resume_data(session_, stream.id);
  notify_writer();
}

Awaitable<void> H2ServerSession::send_response(std::shared_ptr<H2Stream> stream,
                                               OutgoingResponse response, bool head_request) {
  auto self = shared_from_this();
  const unsigned status = response.status;
  const bool no_body =
      head_request || (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!response.stream) {
    response.headers.remove("content-length");
    if (!(status >= 100 && status < 200) && status != 204) {
      response.headers.set("content-length", std::to_string(response.body.size()));
    }
    if (stream->closed) co_return;
    const bool with_body = !no_body && !response.body.empty();
    if (with_body) {
      stream->out_end = true;
      push_out(*stream, std::move(response.body));
    }
    submit(*stream, response, with_body);
    co_return;
  }
  if (stream->closed) co_return;
  if (!submit(*stream, response, !no_body)) co_return;
  // A body that the client gets nothing of is still pulled to its end, so that its capture ends.
  for (;;) {
    auto chunk = co_await response.stream->next();
    // A reset stream drops its body: the upstream exchange ends with it.
    if (stream->closed && !no_body) co_return;
    if (!chunk) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      notify_writer();
      co_return;
    }
    if (!*chunk) break;
    if (no_body || (*chunk)->empty()) continue;
    push_out(*stream, std::move(**chunk));
    while (stream->out_bytes >= kResponseHighWater && !stream->closed) {
      co_await stream->drained.wait();
    }
  }
  if (no_body) co_return;
  stream->out_end = true;
  nghttp2_session_resume_data(session_, stream->id);
  notify_writer();
}

void H2ServerSession::refuse_client(std::uint32_t code, std::string_view why) {
  if (std::exchange(refused_, true)) return;
  log_connection_ended(context_, fmt::format("HTTP/2 client {}", why));
  nghttp2_session_terminate_session(session_, code);
}

void H2ServerSession::note_opened(std::int32_t id) {
  if (!opened_.empty() && opened_.back().second + 2 == id) {
    opened_.back().second = id;
    return;
  }
  opened_.emplace_back(id, id);
  if (opened_.size() > kMaxOpenedRuns) {
    opened_[1].first = opened_[0].first;
    opened_.erase(opened_.begin());
  }
}

bool H2ServerSession::was_opened(std::int32_t id) const {
  const auto run =
      std::upper_bound(opened_.begin(), opened_.end(), id,
                       [](std::int32_t value, const auto& range) { return value < range.first; });
  return run != opened_.begin() && id <= std::prev(run)->second;
}

// Checks made on a frame's header, before nghttp2 reads the frame: which frames a client sends
// without limit, and a stream opened out of order, which nghttp2 drops without a word.
int H2ServerSession::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  if (self->refused_) return 0;
  switch (hd->type) {
    case NGHTTP2_RST_STREAM:
      if (!self->resets_.take())
        self->refuse_client(NGHTTP2_ENHANCE_YOUR_CALM, "reset too many streams");
      break;
    case NGHTTP2_PRIORITY:
      if (!self->priorities_.take()) {
        self->refuse_client(NGHTTP2_ENHANCE_YOUR_CALM, "sent too many PRIORITY frames");
      }
      break;
    case NGHTTP2_DATA:
      if (hd->length == 0 && (hd->flags & NGHTTP2_FLAG_END_STREAM) == 0 &&
          !self->empty_data_.take()) {
        self->refuse_client(NGHTTP2_ENHANCE_YOUR_CALM, "sent too many empty DATA frames");
      }
      break;
    case NGHTTP2_HEADERS:
      // A new stream's id must be above every id the client used before (RFC 9113, 5.1.1);
      // HEADERS on a stream it did open (trailers after a reset, say) are nghttp2's to judge.
      if ((hd->stream_id & 1) == 1 && !self->opened_.empty() &&
          hd->stream_id < self->opened_.back().second && !self->was_opened(hd->stream_id)) {
        self->refuse_client(NGHTTP2_PROTOCOL_ERROR, "opened a stream below one it opened before");
      }
      break;
    default:
      break;
  }
  return 0;
}

int H2ServerSession::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self->note_opened(frame->hd.stream_id);
  self->idle_.reset();
  self->streams_.emplace(frame->hd.stream_id,
                         std::make_shared<H2Stream>(frame->hd.stream_id, self->executor_));
  return 0;
}

int H2ServerSession::on_header(nghttp2_session*, const nghttp2_frame* frame,
                               const std::uint8_t* name, std::size_t name_length,
                               const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                               void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream || stream->head_too_large) return 0;
  // Each field costs its length and 32 bytes of overhead, as the setting counts it.
  stream->head_bytes += name_length + value_length + 32;
  if (++stream->head_fields > kMaxHeaderFields || stream->head_bytes > kMaxRequestHeadBytes) {
    stream->head_too_large = true;
    stream->headers.clear();
    stream->cookies.clear();
    return 0;
  }
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  const std::string_view text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":method") {
    stream->method = text;
  } else if (key == ":scheme") {
    stream->scheme = text;
  } else if (key == ":authority") {
    stream->authority = text;
  } else if (key == ":path") {
    stream->path = text;
  } else if (key == "cookie") {
    stream->cookies.emplace_back(text);
  } else {
    stream->headers.append(key, text);
  }
  return 0;
}

int H2ServerSession::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    if (auto stream = self->find(frame->hd.stream_id)) stream->reset_by_client = true;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (end_stream) {
    stream->body_end = true;
    stream->body_ready.notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->dispatch(stream);
  }
  return 0;
}

int H2ServerSession::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                   const std::uint8_t* data, std::size_t length, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  // The connection window is given back at once, so that a stream nobody reads cannot hold it;
  // each stream is bounded by its own window.
  self->unconsumed_connection_ += length;
  auto stream = self->find(stream_id);
  if (!stream) return 0;
  if (stream->body_stopped) {
    self->unconsumed_streams_.emplace_back(stream_id, length);
    return 0;
  }
  // DATA frames that arrive before the body is pulled join one piece, up to a read's size, so
  // that an upload is not one string and one pull per frame.
  const char* bytes = reinterpret_cast<const char*>(data);
  if (!stream->body.empty() && stream->body.back().size() + length <= kReadBytes) {
    stream->body.back().append(bytes, length);
  } else {
    stream->body.emplace_back(bytes, length);
  }
  stream->body_ready.notify();
  return 0;
}

int H2ServerSession::on_stream_close(nghttp2_session*, std::int32_t stream_id,
                                     std::uint32_t error_code, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto stream = std::move(it->second);
  self->streams_.erase(it);
  self->mark_idle();
  if (!stream->response_done && stream->end_reason->empty()) {
    // nghttp2 itself resets a stream that breaks the protocol (a body longer or shorter than
    // its length, a flow-control violation).
    *stream->end_reason = stream->reset_by_client
                              ? fmt::format("client reset the request stream ({})",
                                            nghttp2_http2_strerror(error_code))
                              : fmt::format("the proxy reset the request stream ({})",
                                            nghttp2_http2_strerror(error_code));
  }
  stream->closed = true;
  stream->body_ready.notify();
  stream->drained.notify();
  // Reset before its answer was out: that exchange's work stops, and only that one.
  if (stream->task_running && !stream->response_done) {
    asio::post(self->executor_, [stream] {
      if (stream->task_running) stream->cancel.emit(asio::cancellation_type::terminal);
    });
  }
  return 0;
}

// Only decides the DATA frame's length and end; `send_body` moves its payload into the writer's
// batch, so a response body is copied once on its way out instead of twice.
ssize_t H2ServerSession::read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t*,
                                   std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                   void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  auto stream = self->find(stream_id);
  if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = std::min(length, stream->out_bytes);
  if (n == stream->out_bytes && stream->out_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    stream->response_done = true;
    stream->drained.notify();
  } else if (n == 0) {
    return NGHTTP2_ERR_DEFERRED;
  }
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  return static_cast<ssize_t>(n);
}

int H2ServerSession::send_body(nghttp2_session*, nghttp2_frame* frame,
                               const std::uint8_t* frame_head, std::size_t length,
                               nghttp2_data_source*, void* user) {
  auto* self = static_cast<H2ServerSession*>(user);
  auto stream = self->find(frame->hd.stream_id);
  if (!stream || stream->out_bytes < length) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string& batch = self->batch_;
  batch.append(reinterpret_cast<const char*>(frame_head), 9);
  const std::size_t padding = frame->data.padlen;
  if (padding > 0) batch.push_back(static_cast<char>(padding - 1));
  std::size_t left = length;
  while (left > 0) {
    const auto& front = stream->out.front();
    const std::size_t n = std::min(left, front.size() - stream->out_offset);
    batch.append(front, stream->out_offset, n);
    left -= n;
    stream->out_offset += n;
    if (stream->out_offset == front.size()) {
      stream->out.pop_front();
      stream->out_offset = 0;
    }
  }
  if (padding > 1) batch.append(padding - 1, '\0');
  stream->out_bytes -= length;
  if (stream->out_bytes < kResponseHighWater) stream->drained.notify();
  // A full batch goes out before nghttp2 packs the next frame.
  return batch.size() >= kWriteBatchBytes ? NGHTTP2_ERR_PAUSE : 0;
}

}  // namespace

std::optional<bool> classify_preface(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kHttp2Preface.size());
  if (bytes.substr(0, n) != kHttp2Preface.substr(0, n)) return false;
  if (n == kHttp2Preface.size()) return true;
  return std::nullopt;
}

Awaitable<void> serve_http2_transport(std::shared_ptr<H2Transport> transport,
                                      RequestContext context, std::string already_read) {
  auto session = std::make_shared<H2ServerSession>(std::move(transport), std::move(context));
  // Runs however this ends, shutdown's cancellation included.
  struct Ending {
    std::shared_ptr<H2ServerSession> session;
    ~Ending() { session->end(); }
  } ending{session};
  if (!session->start(already_read)) co_return;
  auto both = session->read_loop() && session->write_loop();
  co_await std::move(both);
}

}  // namespace tamberlow::proxy_core::detail
