#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "upstream/upstream_h2_internal.hpp"

namespace tamberlow::proxy_core::upstream_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBytes = 64 * 1024;
constexpr std::int32_t kConnectionWindow = 16 * 1024 * 1024;
// Frames gathered into one socket write.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;

UpstreamError make_error(UpstreamErrorKind kind, std::string text) {
  return UpstreamError{kind, std::move(text), std::nullopt};
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Connection-specific fields have no meaning in HTTP/2 and a server must refuse a request that
// carries them; Host travels as :authority.
bool dropped_on_h2(const std::string& name, const std::string& value,
                   const std::vector<std::string>& listed) {
  if (name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
      name == "transfer-encoding" || name == "upgrade" || name == "host") {
    return true;
  }
  if (name == "te") return lowered(value) != "trailers";
  return std::find(listed.begin(), listed.end(), name) != listed.end();
}

// The field names a Connection header lists.
std::vector<std::string> connection_listed(const http::fields& headers) {
  std::vector<std::string> names;
  for (auto it = headers.find(http::field::connection);
       it != headers.end() && it->name() == http::field::connection; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const auto comma = value.find(',');
      auto token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
        token.remove_prefix(1);
      }
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) {
        token.remove_suffix(1);
      }
      if (!token.empty()) names.push_back(lowered(token));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return names;
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  // nghttp2 copies the pairs when the request is submitted.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

bool is_tls_layer_error(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category();
}

std::string io_text(std::string_view stage, const boost::system::error_code& ec) {
  std::string text = is_tls_layer_error(ec) ? "tls error while " : "";
  text += stage;
  text += ": ";
  text += ec.message();
  return text;
}

}  // namespace

// One stream: the request body it pulls and the response it receives. Touched only on the
// connection's strand.
struct H2Stream {
  explicit H2Stream(const H2Strand& strand) : signal(strand) {}

  std::int32_t id = -1;
  // Wakes the one waiter: the sender for the head, then the body reader.
  asio::steady_timer signal;

  std::shared_ptr<RequestBodySource> body;
  // The request as given, kept until the answer begins so that a refused stream can go again.
  std::optional<UpstreamRequest> unsent;
  bool body_pulled = false;
  // The server refused the stream unread (REFUSED_STREAM, or it was never sent past a GOAWAY).
  bool refused = false;
  std::optional<std::uint64_t> declared;
  std::uint64_t sent = 0;
  std::string pending;
  std::size_t pending_offset = 0;
  bool body_ended = false;
  bool pulling = false;

  unsigned status = 0;
  http::fields headers;
  bool head_done = false;
  // DATA received and not yet taken, and what the reader was last given; the two trade places
  // on each read, so a body moves through the same two buffers however many frames it takes.
  std::string received;
  std::string lent;
  // Read from other threads by h2_buffered_bytes.
  std::atomic<std::size_t> buffered{0};
  // END_STREAM from the server: the response is whole.
  bool complete = false;
  bool closed = false;
  std::optional<UpstreamError> error;

  void wake() { signal.cancel(); }
};

// One HTTP/2 connection over TLS. Every use of the session and the stream runs on its strand; the
// pool reads only the atomics.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(H2Strand strand, TlsStream stream, bool verified, SteadyClockFn clock,
               std::chrono::milliseconds io_timeout)
      : strand_(std::move(strand)),
        stream_(std::move(stream)),
        verified_(verified),
        clock_(std::move(clock)),
        io_timeout_(io_timeout),
        wake_writer_(strand_),
        write_watchdog_(strand_) {
    idle_since_ = clock_().time_since_epoch().count();
  }

  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const H2Strand& strand() const { return strand_; }
  bool verified() const { return verified_; }

  // The session, its SETTINGS and the read and write loops; before anyone else holds it.
  void start();

  // Whether a new request may open a stream here: alive and no GOAWAY seen.
  bool accepting() const { return accepting_.load(); }
  bool expired(std::chrono::steady_clock::time_point now) const {
    if (open_streams_.load() > 0) return false;
    const auto since = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(idle_since_.load()));
    return now - since >= kPoolIdleExpiry;
  }

  // Ends the connection and fails every open stream with `why`.
  void shut(const std::string& why);

  // On the strand.
  Awaitable<std::expected<std::shared_ptr<H2Stream>, H2Failure>> open(
      UpstreamRequest request, Target target, std::optional<std::uint64_t> declared);
  // Everything received since the last read, lent from `stream->lent` until the next one.
  Awaitable<BodyView> read_body(std::shared_ptr<H2Stream> stream);
  void cancel(const std::shared_ptr<H2Stream>& stream);

 private:
  static Awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
  static Awaitable<void> read_loop(std::shared_ptr<H2Connection> self);
  static Awaitable<void> pull_body(std::shared_ptr<H2Connection> self,
                                   std::shared_ptr<H2Stream> stream);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                       void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code,
                               void* user);
  static ssize_t read_request_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                                   uint32_t* data_flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void kick() { wake_writer_.cancel(); }
  void fail_stream(H2Stream& stream, UpstreamError error);
  void stream_closed(std::int32_t id);
  // Closes once the session wants nothing more (after a GOAWAY with no stream left).
  bool finish_if_done();

  H2Strand strand_;
  TlsStream stream_;
  bool verified_;
  SteadyClockFn clock_;
  std::chrono::milliseconds io_timeout_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_writer_;
  asio::steady_timer write_watchdog_;
  std::vector<char> in_;
  std::string out_;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  bool dead_ = false;
  std::string death_;
  std::atomic<bool> accepting_{true};
  std::atomic<std::size_t> open_streams_{0};
  std::atomic<std::chrono::steady_clock::rep> idle_since_{0};
};

void H2Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &on_frame_not_send);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // A stream's window opens only as its consumer reads, so a slow reader holds at most one
  // window of its body.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  // The client takes no pushed streams. A stream's window is wide enough that a large download
  // is not held to one window per round trip through its reader; everything else keeps the
  // library's defaults.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindowBytes)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // A connection window far wider than any stream's: connection-level updates become rare, so a
  // stream's small update is never held back by the one written just before it.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  in_.resize(kReadBytes);
  asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
  asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
}

void H2Connection::shut(const std::string& why) {
  accepting_ = false;
  if (dead_) return;
  dead_ = true;
  death_ = why;
  boost::system::error_code ignored;
  stream_.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.next_layer().socket().close(ignored);
  wake_writer_.cancel();
  write_watchdog_.cancel();
  auto open = std::move(streams_);
  streams_.clear();
  open_streams_ = 0;
  for (auto& [id, stream] : open) {
    fail_stream(*stream, make_error(UpstreamErrorKind::Io, why));
    stream->closed = true;
    if (stream->body) stream->body->stop();
  }
}

void H2Connection::fail_stream(H2Stream& stream, UpstreamError error) {
  if (!stream.error && !stream.complete) stream.error = std::move(error);
  stream.wake();
}

bool H2Connection::finish_if_done() {
  if (dead_) return true;
  if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    shut("the connection was closed");
    return true;
  }
  return false;
}

Awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> self) {
  while (!self->dead_) {
    self->out_.clear();
    while (self->out_.size() < kWriteBatchBytes) {
      const uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(self->session_, &data);
      if (n < 0) {
        self->shut(std::string("http2 session failed: ") + nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) break;
      self->out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (self->dead_) co_return;
    if (self->out_.empty()) {
      if (self->finish_if_done()) co_return;
      self->wake_writer_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await self->wake_writer_.async_wait(kToken);
      continue;
    }
    // A server that stops reading must not hold the connection's writer for ever.
    self->write_watchdog_.expires_after(self->io_timeout_);
    self->write_watchdog_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto connection = weak.lock()) connection->shut("writing to the server timed out");
    });
    auto [ec, n] = co_await asio::async_write(self->stream_, asio::buffer(self->out_), kToken);
    self->write_watchdog_.cancel();
    if (ec) {
      self->shut(io_text("writing to the server", ec));
      co_return;
    }
  }
}

Awaitable<void> H2Connection::read_loop(std::shared_ptr<H2Connection> self) {
  while (!self->dead_) {
    auto [ec, n] = co_await self->stream_.async_read_some(asio::buffer(self->in_), kToken);
    if (self->dead_) co_return;
    if (ec) {
      self->shut(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                     ? std::string("the server closed the connection")
                     : io_text("reading from the server", ec));
      co_return;
    }
    const auto used = nghttp2_session_mem_recv(
        self->session_, reinterpret_cast<const uint8_t*>(self->in_.data()), n);
    if (used < 0) {
      self->shut(std::string("http2 protocol error: ") + nghttp2_strerror(static_cast<int>(used)));
      co_return;
    }
    self->kick();
    if (self->finish_if_done()) co_return;
  }
}

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto stream = self->find(frame->hd.stream_id); stream && !stream->head_done) {
    stream->status = 0;
    stream->headers.clear();
  }
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                            size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                            void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto stream = self->find(frame->hd.stream_id);
  // Trailers have no place in the response the pipeline sees.
  if (!stream || stream->head_done) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), namelen);
  const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (key == ":status") {
    unsigned status = 0;
    for (char c : text) status = status * 10 + static_cast<unsigned>(c - '0');
    stream->status = status;
  } else if (!key.starts_with(':')) {
    stream->headers.insert(key, text);
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // Streams the server took go on; new requests go to a new connection.
    self->accepting_ = false;
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->head_done) {
    // Interim responses are not the answer; nghttp2 has checked the status is present.
    if (stream->status >= 200) {
      stream->head_done = true;
      stream->wake();
    }
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->complete = true;
    stream->wake();
  }
  (void)session;
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  // The connection window reopens at once: only each stream's own window waits for its reader,
  // so one slow reader never stalls the other streams.
  nghttp2_session_consume_connection(session, len);
  auto stream = self->find(stream_id);
  if (!stream || len == 0) return 0;
  stream->received.append(reinterpret_cast<const char*>(data), len);
  stream->buffered += len;
  stream->wake();
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                  void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto stream = self->find(stream_id);
  if (!stream) return 0;
  if (!stream->complete) {
    std::string text;
    if (error_code == NGHTTP2_REFUSED_STREAM) {
      stream->refused = true;
      text = "the server refused the stream before processing it";
    } else if (error_code != NGHTTP2_NO_ERROR) {
      text = std::string("the server reset the stream: ") + nghttp2_http2_strerror(error_code);
    } else {
      text = "the stream ended before the response was complete";
    }
    self->fail_stream(*stream, make_error(UpstreamErrorKind::Io, std::move(text)));
  }
  self->stream_closed(stream_id);
  return 0;
}

int H2Connection::on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame,
                                    int lib_error_code, void* user) {
  auto* self = static_cast<H2Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  // A request queued behind a GOAWAY never opens: nghttp2 drops it without a close callback.
  stream->refused = true;
  self->fail_stream(
      *stream, make_error(UpstreamErrorKind::Io, std::string("the request could not be sent: ") +
                                                     nghttp2_strerror(lib_error_code)));
  self->stream_closed(frame->hd.stream_id);
  return 0;
}

void H2Connection::stream_closed(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto stream = std::move(it->second);
  streams_.erase(it);
  stream->closed = true;
  // A body never pulled may still go with the request to another connection.
  if (stream->body && (stream->body_pulled || !stream->refused)) stream->body->stop();
  stream->wake();
  open_streams_ = streams_.size();
  if (streams_.empty()) idle_since_ = clock_().time_since_epoch().count();
}

ssize_t H2Connection::read_request_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                        uint32_t* data_flags, nghttp2_data_source* source,
                                        void* user) {
  auto* self = static_cast<H2Connection*>(user);
  auto* stream = static_cast<H2Stream*>(source->ptr);
  if (stream->pending_offset < stream->pending.size()) {
    const auto n = std::min(length, stream->pending.size() - stream->pending_offset);
    std::memcpy(buf, stream->pending.data() + stream->pending_offset, n);
    stream->pending_offset += n;
    return static_cast<ssize_t>(n);
  }
  if (stream->body_ended) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  if (!stream->pulling) {
    stream->pulling = true;
    auto pulling = pull_body(self->shared_from_this(), self->find(stream->id));
    asio::co_spawn(self->strand_, std::move(pulling), asio::detached);
  }
  return NGHTTP2_ERR_DEFERRED;
}

// Pulls the next chunk from the caller's source only when nghttp2 has sent the previous one, so
// the upload moves at the pace the server's window allows.
Awaitable<void> H2Connection::pull_body(std::shared_ptr<H2Connection> self,
                                        std::shared_ptr<H2Stream> stream) {
  if (!stream) co_return;
  stream->body_pulled = true;
  auto chunk = co_await stream->body->next();
  stream->pulling = false;
  if (stream->closed || self->dead_) co_return;
  std::optional<UpstreamError> failure;
  if (!chunk) {
    failure = std::move(chunk.error());
  } else if (!*chunk) {
    if (stream->declared && stream->sent != *stream->declared) {
      failure = make_error(UpstreamErrorKind::Body,
                           "the request body is shorter than its content-length");
    }
    stream->body_ended = true;
  } else {
    stream->sent += (*chunk)->size();
    if (stream->declared && stream->sent > *stream->declared) {
      failure =
          make_error(UpstreamErrorKind::Body, "the request body is longer than its content-length");
    }
    stream->pending = std::move(**chunk);
    stream->pending_offset = 0;
  }
  if (failure) {
    // A request body that did not arrive whole is never sent as complete.
    self->fail_stream(*stream, std::move(*failure));
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
  } else {
    nghttp2_session_resume_data(self->session_, stream->id);
  }
  self->kick();
}

Awaitable<std::expected<std::shared_ptr<H2Stream>, H2Failure>> H2Connection::open(
    UpstreamRequest request, Target target, std::optional<std::uint64_t> declared) {
  using Result = std::expected<std::shared_ptr<H2Stream>, H2Failure>;
  auto failed = [](UpstreamError error) {
    return Result(std::unexpect, H2Failure{std::move(error), std::nullopt});
  };
  if (dead_ || nghttp2_session_check_request_allowed(session_) == 0) {
    accepting_ = false;
    auto error =
        make_error(UpstreamErrorKind::Io, dead_ ? death_ : "the server is closing the connection");
    co_return Result(std::unexpect, H2Failure{std::move(error), std::move(request)});
  }
  const auto listed = connection_listed(request.headers);
  std::string authority = target.host_header;
  if (auto host = request.headers.find(http::field::host); host != request.headers.end()) {
    authority = std::string(host->value());
  }
  const std::string method_key = ":method";
  const std::string scheme_key = ":scheme";
  const std::string authority_key = ":authority";
  const std::string path_key = ":path";
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& field : request.headers) {
    auto name = lowered(field.name_string());
    std::string value(field.value());
    if (dropped_on_h2(name, value, listed)) continue;
    fields.emplace_back(std::move(name), std::move(value));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size() + 4);
  nva.push_back(make_nv(method_key, request.method));
  nva.push_back(make_nv(scheme_key, target.scheme));
  nva.push_back(make_nv(authority_key, authority));
  nva.push_back(make_nv(path_key, target.origin_form));
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));

  auto stream = std::make_shared<H2Stream>(strand_);
  stream->body = std::move(request.body);
  stream->declared = declared;
  nghttp2_data_provider provider{};
  provider.source.ptr = stream.get();
  provider.read_callback = &read_request_body;
  const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                         stream->body ? &provider : nullptr, nullptr);
  if (id < 0) {
    co_return failed(
        make_error(UpstreamErrorKind::Protocol,
                   std::string("the request could not be submitted: ") + nghttp2_strerror(id)));
  }
  // Only now: the pairs point into the request until nghttp2 has copied them.
  stream->unsent = std::move(request);
  stream->id = id;
  streams_.emplace(id, stream);
  open_streams_ = streams_.size();
  kick();

  // Whatever ends the wait early (the caller's cancellation, its deadline) resets the stream so
  // that neither side keeps it open.
  struct Guard {
    H2Connection* connection;
    std::shared_ptr<H2Stream> stream;
    ~Guard() {
      if (stream) connection->cancel(stream);
    }
  } guard{this, stream};
  for (;;) {
    if (stream->head_done) break;
    if (stream->error) {
      H2Failure failure{*stream->error, std::nullopt};
      // Unread by the server, which takes no more streams here: the request may go elsewhere.
      if (stream->refused && !stream->body_pulled && !accepting_) {
        failure.retry = std::move(stream->unsent);
        failure.retry->body = std::move(stream->body);
      } else if (stream->body) {
        stream->body->stop();
      }
      co_return Result(std::unexpect, std::move(failure));
    }
    if (stream->closed) {
      co_return failed(make_error(UpstreamErrorKind::Io, "the stream closed without a response"));
    }
    stream->signal.expires_at(std::chrono::steady_clock::time_point::max());
    co_await stream->signal.async_wait(kToken);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return failed(make_error(UpstreamErrorKind::Io, "the request was cancelled"));
    }
  }
  guard.stream.reset();
  stream->unsent.reset();
  co_return stream;
}

Awaitable<BodyView> H2Connection::read_body(std::shared_ptr<H2Stream> stream) {
  using Result = BodyView;
  for (;;) {
    if (!stream->received.empty()) {
      std::swap(stream->received, stream->lent);
      stream->received.clear();
      const auto taken = stream->lent.size();
      stream->buffered -= taken;
      if (!dead_) {
        nghttp2_session_consume_stream(session_, stream->id, taken);
        kick();
      }
      co_return std::optional<std::span<const char>>{std::span<const char>(stream->lent)};
    }
    if (stream->error) co_return Result(std::unexpect, *stream->error);
    if (stream->complete || stream->closed) co_return std::optional<std::span<const char>>{};
    stream->signal.expires_after(io_timeout_);
    auto [ec] = co_await stream->signal.async_wait(kToken);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      cancel(stream);
      co_return Result(std::unexpect, make_error(UpstreamErrorKind::Io, "the read was cancelled"));
    }
    if (!ec) {
      cancel(stream);
      co_return Result(std::unexpect,
                       make_error(UpstreamErrorKind::Io, "reading the response body timed out"));
    }
  }
}

void H2Connection::cancel(const std::shared_ptr<H2Stream>& stream) {
  if (dead_ || stream->closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
  kick();
}

namespace {

class H2ResponseBody final : public UpstreamResponseBody {
 public:
  H2ResponseBody(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  ~H2ResponseBody() override {
    // Dropped before its end: the stream is reset; the connection serves the others on.
    if (ended_) return;
    auto strand = connection_->strand();
    asio::post(strand, [connection = std::move(connection_), stream = std::move(stream_)] {
      connection->cancel(stream);
    });
  }

  Awaitable<BodyView> next_view() override {
    if (ended_) co_return std::optional<std::span<const char>>{};
    auto read = read_on_strand(connection_, stream_, nullptr);
    auto chunk =
        co_await asio::co_spawn(connection_->strand(), std::move(read), asio::use_awaitable);
    if (!chunk || !*chunk) ended_ = true;
    co_return chunk;
  }

  // The chunk itself: the stream's buffer is handed over instead of copied.
  Awaitable<BodyChunk> next() override {
    if (ended_) co_return std::optional<std::string>{};
    std::string owned;
    auto read = read_on_strand(connection_, stream_, &owned);
    auto chunk =
        co_await asio::co_spawn(connection_->strand(), std::move(read), asio::use_awaitable);
    if (!chunk) {
      ended_ = true;
      co_return std::unexpected(std::move(chunk.error()));
    }
    if (!*chunk) {
      ended_ = true;
      co_return std::optional<std::string>{};
    }
    co_return std::optional<std::string>{std::move(owned)};
  }

  std::size_t buffered() const { return stream_->buffered; }

 private:
  // With `owned`, the lent buffer moves into it on the strand, where the stream's reads run.
  static Awaitable<BodyView> read_on_strand(std::shared_ptr<H2Connection> connection,
                                            std::shared_ptr<H2Stream> stream, std::string* owned) {
    auto chunk = co_await connection->read_body(stream);
    if (owned && chunk && *chunk) *owned = std::exchange(stream->lent, {});
    co_return chunk;
  }

  std::shared_ptr<H2Connection> connection_;
  std::shared_ptr<H2Stream> stream_;
  bool ended_ = false;
};

Awaitable<std::expected<std::shared_ptr<H2Stream>, H2Failure>> open_on_strand(
    std::shared_ptr<H2Connection> connection, UpstreamRequest request, Target target,
    std::optional<std::uint64_t> declared) {
  co_return co_await connection->open(std::move(request), std::move(target), declared);
}

}  // namespace

Awaitable<H2Sent> send_h2(std::shared_ptr<H2Connection> connection, UpstreamRequest request,
                          Target target, std::optional<std::uint64_t> declared_length,
                          bool reused) {
  auto opening = open_on_strand(connection, std::move(request), std::move(target), declared_length);
  auto opened =
      co_await asio::co_spawn(connection->strand(), std::move(opening), asio::use_awaitable);
  if (!opened) {
    H2Sent sent{std::unexpected(std::move(opened.error().error)), std::nullopt};
    // Only a connection that was pooled before: a fresh one refusing would refuse again.
    auto& retry = opened.error().retry;
    if (reused) {
      sent.retry = std::move(retry);
    } else if (retry && retry->body) {
      retry->body->stop();
    }
    co_return sent;
  }
  auto& stream = *opened;
  UpstreamResponse response;
  response.status = stream->status;
  response.reason = std::string(http::obsolete_reason(http::int_to_status(stream->status)));
  response.headers = stream->headers;
  response.protocol = UpstreamProtocol::Http2;
  response.tls = true;
  response.tls_verified = connection->verified();
  response.reused_connection = reused;
  response.body = std::make_unique<H2ResponseBody>(std::move(connection), std::move(stream));
  co_return H2Sent{std::move(response), std::nullopt};
}

std::size_t h2_buffered_bytes(const UpstreamResponseBody& body) {
  const auto* h2 = dynamic_cast<const H2ResponseBody*>(&body);
  return h2 == nullptr ? 0 : h2->buffered();
}

H2Ticket::~H2Ticket() {
  if (auto pool = pool_.lock()) pool->release(key_, http1_);
}

H2Pool::~H2Pool() {
  for (auto& [key, origin] : origins_) {
    for (auto& connection : origin.connections) {
      asio::post(connection->strand(), [connection] { connection->shut("the client was closed"); });
    }
  }
}

void H2Pool::purge(Origin& origin, std::vector<std::shared_ptr<H2Connection>>& dropped) {
  const auto now = clock_();
  std::erase_if(origin.connections, [&](const std::shared_ptr<H2Connection>& connection) {
    if (connection->accepting() && !connection->expired(now)) return false;
    dropped.push_back(connection);
    return true;
  });
}

namespace {

void close_dropped(std::vector<std::shared_ptr<H2Connection>>& dropped) {
  for (auto& connection : dropped) {
    // A connection under GOAWAY still finishes its streams and closes itself; an idle one
    // closes now.
    if (connection->accepting()) {
      asio::post(connection->strand(),
                 [connection] { connection->shut("the idle connection expired"); });
    }
  }
}

}  // namespace

Awaitable<H2Pool::Acquired> H2Pool::acquire(std::string key) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::vector<std::shared_ptr<H2Connection>> dropped;
    std::shared_ptr<Waiter> waiter;
    std::optional<Acquired> acquired;
    {
      std::lock_guard lock(mutex_);
      auto& origin = origins_[key];
      purge(origin, dropped);
      if (!origin.connections.empty()) {
        acquired.emplace(Acquired{origin.connections.front(), std::nullopt});
      } else if (origin.http1) {
        acquired.emplace();
      } else if (!origin.connecting) {
        origin.connecting = true;
        acquired.emplace(Acquired{nullptr, H2Ticket(weak_from_this(), key)});
      } else {
        waiter = std::make_shared<Waiter>(executor, 1);
        origin.waiters.push_back(waiter);
      }
    }
    close_dropped(dropped);
    if (acquired) co_return std::move(*acquired);
    co_await waiter->async_receive(kToken);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Acquired{};
  }
}

void H2Pool::release(const std::string& key, bool http1) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    auto& origin = origins_[key];
    origin.connecting = false;
    if (http1) origin.http1 = true;
    waiters.swap(origin.waiters);
  }
  for (auto& waiter : waiters) waiter->try_send(boost::system::error_code{});
}

std::shared_ptr<H2Connection> H2Pool::adopt(std::optional<H2Ticket> ticket, const std::string& key,
                                            H2Strand strand, TlsStream stream, bool verified) {
  auto connection = std::make_shared<H2Connection>(std::move(strand), std::move(stream), verified,
                                                   clock_, io_timeout_);
  // Nobody else holds it yet, so it starts here; a post could run after the first request,
  // which its strand may dispatch at once.
  connection->start();
  {
    std::lock_guard lock(mutex_);
    auto& origin = origins_[key];
    origin.http1 = false;
    origin.connections.push_back(connection);
  }
  // The waiters wake to find it.
  ticket.reset();
  return connection;
}

}  // namespace tamberlow::proxy_core::upstream_detail
