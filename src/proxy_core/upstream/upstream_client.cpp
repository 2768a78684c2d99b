#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/chunked_body.hpp"
#include "http/head_parser.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "upstream/session_cache.hpp"
#include "upstream/upstream_h2_internal.hpp"
#include "upstream/upstream_internal.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using upstream_detail::Target;
using namespace std::chrono_literals;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// A response head may carry many cookies; bounded so that a server cannot grow it without end.
constexpr std::size_t kMaxResponseHeadBytes = 400 * 1024;
// Beast's parser reads at most this much at a time; the body buffer's first size.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// A body of known length is read straight into the body buffer, which doubles up to this size
// while reads fill it: a fast download moves in few large reads and writes, a slow one keeps a
// small buffer.
constexpr std::size_t kBodyBufferBytes = 4 * 1024 * 1024;

// The buffer a response's chunks are lent from, reused for every read of the body.
class BodyBuffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  // At least `size` bytes; what it held is not kept.
  void reserve(std::size_t size) {
    if (size_ >= size) return;
    data_ = std::make_unique_for_overwrite<char[]>(size);
    size_ = size;
  }
  void release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// A strand of the client's executor, or the executor itself when the client belongs to one event
// loop (one thread), which serialises everything on it already.
using Strand = asio::any_io_executor;

UpstreamError make_error(UpstreamErrorKind kind, std::string text) {
  return UpstreamError{kind, std::move(text), std::nullopt};
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return join_host_port(endpoint.address().to_string(), endpoint.port());
}

bool is_tls_layer_error(const boost::system::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category();
}

// The request line and fields in wire form, in one pass over the fields.
std::string serialize_request_head(const http::request_header<>& head) {
  std::size_t size = head.method_string().size() + head.target().size() + 16;
  for (const auto& field : head) size += field.name_string().size() + field.value().size() + 4;
  std::string out;
  out.reserve(size);
  out.append(head.method_string()).append(" ").append(head.target()).append(" HTTP/1.1\r\n");
  for (const auto& field : head) {
    out.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

}  // namespace

namespace upstream_detail {

std::expected<Target, UpstreamError> parse_target(std::string_view uri) {
  auto invalid = [&](std::string_view why) {
    return std::unexpected(
        make_error(UpstreamErrorKind::InvalidUri, std::string(why) + ": " + std::string(uri)));
  };
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return invalid("not an absolute URI");
  Target target;
  for (char c : uri.substr(0, scheme_end)) {
    target.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  if (target.scheme != "http" && target.scheme != "https") return invalid("unsupported scheme");
  auto rest = uri.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, authority_end);
  auto tail =
      authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return invalid("user information in URI");

  std::string_view host;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("bad authority");
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return invalid("no host in URI");
  for (char c : host) {
    target.host.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }

  const std::uint16_t default_port = target.scheme == "https" ? 443 : 80;
  target.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9' || value > 65535) return invalid("bad port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return invalid("bad port");
    target.port = static_cast<std::uint16_t>(value);
  }

  const bool has_colon = target.host.find(':') != std::string::npos;
  const std::string bracketed = has_colon ? "[" + target.host + "]" : target.host;
  target.host_header =
      target.port == default_port ? bracketed : bracketed + ":" + std::to_string(target.port);
  target.pool_key = target.scheme + "://" + bracketed + ":" + std::to_string(target.port);

  tail = tail.substr(0, tail.find('#'));
  if (tail.empty()) {
    target.origin_form = "/";
  } else if (tail.front() == '?') {
    target.origin_form = "/" + std::string(tail);
  } else {
    target.origin_form = std::string(tail);
  }
  return target;
}

}  // namespace upstream_detail

namespace {

class Pool;

// A response head and the exchange it belongs to on its connection.
struct ExchangeHead {
  http::response_header<> header;
  std::uint64_t generation = 0;
};

// One HTTP/1.1 connection. Every operation on its stream runs on its strand; the pool and the
// body readers reach it through co_spawn onto that strand, or call it directly when the whole
// client lives on their own event loop (`on_caller_loop`).
class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(Strand strand, std::string pool_key, std::chrono::milliseconds io_timeout,
                  bool on_caller_loop)
      : strand_(std::move(strand)),
        on_caller_loop_(on_caller_loop),
        pool_key_(std::move(pool_key)),
        io_timeout_(io_timeout),
        head_deadline_(strand_) {
    // Each socket read fills at most the buffer's free capacity: left at the size of a response
    // head, a large body would arrive a few hundred bytes per read.
    buffer_.reserve(kReadChunkBytes);
  }

  const Strand& strand() const { return strand_; }
  bool on_caller_loop() const { return on_caller_loop_; }
  const std::string& pool_key() const { return pool_key_; }
  bool tls() const { return secure_.has_value(); }
  bool verified() const { return verified_; }
  bool resumed() { return secure_ && SSL_session_reused(secure_->native_handle()) == 1; }

  void adopt_plain(tcp::socket socket) { plain_.emplace(std::move(socket)); }

  // The TLS handshake within `deadline`, checking the server name or address, resuming a session
  // of the destination's from `sessions` when it has one.
  Awaitable<std::expected<void, UpstreamError>> handshake(
      tcp::socket socket, asio::ssl::context& context, upstream_detail::TlsSessionCache& sessions,
      const Target& target, std::chrono::steady_clock::time_point deadline);

  // Sends the head and body (in a writer of its own) and waits for the response head.
  Awaitable<std::expected<ExchangeHead, UpstreamError>> exchange(
      http::request<http::buffer_body> head, std::shared_ptr<RequestBodySource> body,
      std::optional<std::uint64_t> declared_length, bool head_only, std::weak_ptr<Pool> pool);

  // The next chunk of the response body of exchange `generation`, or an empty optional at its
  // end, lent from the connection's body buffer until the next call. A later exchange on the
  // same connection makes an old body read as ended.
  Awaitable<BodyView> read_chunk(std::uint64_t generation);

  // Ends the exchange early: the connection is closed and never pooled.
  void abandon();
  // Abandons exchange `generation` unless it reached its end (or the connection moved on).
  void abandon_unfinished(std::uint64_t generation) {
    if (generation == generation_ && !body_done_) abandon();
  }

  // Whether an idle connection still looks usable: no bytes and no close waiting on the socket.
  bool idle_alive();

  // Whether the server chose HTTP/2 by ALPN.
  bool negotiated_h2() { return secure_ && selected_alpn(secure_->native_handle()) == "h2"; }
  // After a 101: the stream and the bytes read past the head, for the caller to relay. The
  // connection is left without a stream and is never pooled.
  Awaitable<std::unique_ptr<ByteStream>> release_upgraded();

  // Hands the TLS stream over to HTTP/2, leaving this connection without one.
  upstream_detail::TlsStream release_tls() {
    upstream_detail::TlsStream stream = std::move(*secure_);
    secure_.reset();
    return stream;
  }

 private:
  static Awaitable<void> write_request(std::shared_ptr<Http1Connection> self,
                                       http::request<http::buffer_body> head,
                                       std::shared_ptr<RequestBodySource> body,
                                       std::optional<std::uint64_t> declared_length);
  template <class Stream>
  Awaitable<std::expected<void, UpstreamError>> write_all(Stream& stream,
                                                          http::request<http::buffer_body>& head,
                                                          RequestBodySource* body,
                                                          std::optional<std::uint64_t> declared);
  template <class Stream>
  Awaitable<std::expected<http::response_header<>, UpstreamError>> read_head(Stream& stream,
                                                                             bool head_only);
  template <class Stream>
  Awaitable<BodyView> read_chunk_on(Stream& stream);
  // A body of known length, read straight into the body buffer.
  template <class Stream>
  Awaitable<BodyView> read_sized_on(Stream& stream);
  // A chunked body: its data is lent where it lies in the read buffer.
  template <class Stream>
  Awaitable<BodyView> read_chunked_on(Stream& stream);
  BodyView lend(const char* data, std::size_t size) {
    return std::optional<std::span<const char>>{std::span<const char>(data, size)};
  }

  beast::tcp_stream& lowest() { return secure_ ? secure_->next_layer() : *plain_; }
  void start_head_deadline();
  UpstreamError io_error(std::string_view stage, const boost::system::error_code& ec) const;
  void close();
  void maybe_release();

  Strand strand_;
  bool on_caller_loop_ = false;
  std::string pool_key_;
  std::chrono::milliseconds io_timeout_;
  // The response head's deadline while the writer may still be sending: the stream's own read
  // timer cannot be moved once the read is pending.
  asio::steady_timer head_deadline_;
  bool awaiting_head_ = false;
  bool head_timed_out_ = false;
  std::optional<beast::tcp_stream> plain_;
  std::optional<asio::ssl::stream<beast::tcp_stream>> secure_;
  bool verified_ = false;
  beast::flat_buffer buffer_;
  std::optional<ResponseHeadParser> parser_;
  // Every chunk of the current response is lent from it; freed when the connection goes idle.
  BodyBuffer chunk_;
  // The last straight read filled the buffer: the next one gets a larger one.
  bool grow_chunk_ = false;
  // For a body of known length: the bytes still to come, after the head's parse.
  std::optional<std::uint64_t> sized_remaining_;
  // For a chunked body: its reader, in the parser's place once the head is read.
  std::optional<ChunkedDecoder> chunked_;
  // Bytes at the front of `buffer_` lent as the last chunk, consumed by the next read.
  std::size_t lent_from_buffer_ = 0;
  std::shared_ptr<RequestBodySource> body_source_;
  std::weak_ptr<Pool> pool_;
  std::string write_error_;
  // A failed request body that is the client's fault answers the exchange, whatever the read saw.
  std::optional<ProxyError> write_refusal_;
  bool write_done_ = false;
  bool write_ok_ = false;
  bool body_done_ = false;
  bool broken_ = false;
  std::uint64_t generation_ = 0;
};

// Idle connections per destination, newest last.
class Pool {
 public:
  explicit Pool(SteadyClockFn clock) : clock_(std::move(clock)) {}

  std::shared_ptr<Http1Connection> take(const std::string& key) {
    std::vector<std::shared_ptr<Http1Connection>> dropped;
    std::shared_ptr<Http1Connection> found;
    {
      std::lock_guard lock(mutex_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      purge(it->second, dropped);
      while (!it->second.empty() && !found) {
        auto candidate = std::move(it->second.back().connection);
        it->second.pop_back();
        if (candidate->idle_alive()) {
          found = std::move(candidate);
        } else {
          dropped.push_back(std::move(candidate));
        }
      }
    }
    return found;
  }

  void put(std::shared_ptr<Http1Connection> connection) {
    std::vector<std::shared_ptr<Http1Connection>> dropped;
    std::lock_guard lock(mutex_);
    auto& list = idle_[connection->pool_key()];
    purge(list, dropped);
    if (list.size() >= kMaxIdlePerDestination) return;
    list.push_back(Idle{std::move(connection), clock_()});
  }

  std::size_t count(const std::string& key) {
    std::vector<std::shared_ptr<Http1Connection>> dropped;
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return 0;
    purge(it->second, dropped);
    return it->second.size();
  }

 private:
  struct Idle {
    std::shared_ptr<Http1Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  // No reaper task: expired connections go when the pool is next consulted.
  void purge(std::vector<Idle>& list, std::vector<std::shared_ptr<Http1Connection>>& dropped) {
    const auto now = clock_();
    auto expired = [&](const Idle& idle) { return now - idle.since >= kPoolIdleExpiry; };
    for (auto& idle : list) {
      if (expired(idle)) dropped.push_back(std::move(idle.connection));
    }
    std::erase_if(list, [](const Idle& idle) { return !idle.connection; });
  }

  SteadyClockFn clock_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Idle>, std::less<>> idle_;
};

UpstreamError Http1Connection::io_error(std::string_view stage,
                                        const boost::system::error_code& ec) const {
  std::string text;
  if (tls() && is_tls_layer_error(ec)) text = "tls error while ";
  text += stage;
  text += ": ";
  text += ec.message();
  if (!write_error_.empty()) {
    text += " (after ";
    text += write_error_;
    text += ")";
  }
  auto error = make_error(UpstreamErrorKind::Io, std::move(text));
  error.refusal = write_refusal_;
  return error;
}

void Http1Connection::close() {
  boost::system::error_code ignored;
  if (plain_ || secure_) {
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
}

void Http1Connection::abandon() {
  broken_ = true;
  head_deadline_.cancel();
  if (body_source_) body_source_->stop();
  close();
}

bool Http1Connection::idle_alive() {
  if (broken_ || !(plain_ || secure_) || !lowest().socket().is_open()) return false;
  char byte = 0;
  const auto got = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing waiting: alive. A close, or bytes nobody asked for, make it unusable.
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void Http1Connection::maybe_release() {
  if (broken_ || !write_done_ || !body_done_) return;
  if (!write_ok_ || !parser_ || !parser_->keep_alive() || buffer_.size() != 0) {
    abandon();
    return;
  }
  parser_.reset();
  sized_remaining_.reset();
  body_source_.reset();
  chunk_.release();
  if (auto pool = pool_.lock()) pool->put(shared_from_this());
}

Awaitable<std::expected<void, UpstreamError>> Http1Connection::handshake(
    tcp::socket socket, asio::ssl::context& context, upstream_detail::TlsSessionCache& sessions,
    const Target& target, std::chrono::steady_clock::time_point deadline) {
  secure_.emplace(beast::tcp_stream(std::move(socket)), context);
  if (auto prepared = prepare_client_tls(secure_->native_handle(), target.host); !prepared) {
    co_return std::unexpected(make_error(UpstreamErrorKind::Tls, prepared.error().detail()));
  }
  sessions.prepare(secure_->native_handle(), target.pool_key);
  lowest().expires_at(deadline);
  auto [ec] = co_await secure_->async_handshake(asio::ssl::stream_base::client, kToken);
  lowest().expires_never();
  const long verify = SSL_get_verify_result(secure_->native_handle());
  if (ec) {
    std::string text = "tls handshake with " + join_host_port(target.host, target.port) +
                       " failed: " + ec.message();
    if (verify != X509_V_OK) {
      text += " (certificate verify failed: ";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
    co_return std::unexpected(make_error(UpstreamErrorKind::Tls, std::move(text)));
  }
  X509* peer = SSL_get1_peer_certificate(secure_->native_handle());
  verified_ = peer != nullptr && verify == X509_V_OK;
  X509_free(peer);
  co_return std::expected<void, UpstreamError>{};
}

// The head is serialized once and written whole: Beast's serializer walks the whole field list
// again on every partial write, which makes a head of many fields cost the square of its size.
template <class Stream>
Awaitable<std::expected<void, UpstreamError>> Http1Connection::write_all(
    Stream& stream, http::request<http::buffer_body>& head, RequestBodySource* body,
    std::optional<std::uint64_t> declared) {
  auto failed = [&](std::string_view stage, const boost::system::error_code& ec) {
    return std::unexpected(io_error(stage, ec));
  };
  auto write = [&](std::string_view bytes) -> Awaitable<boost::system::error_code> {
    lowest().expires_after(io_timeout_);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kToken);
    co_return ec;
  };
  const bool chunked = head.chunked();
  std::string bytes = serialize_request_head(head);
  if (body == nullptr) {
    if (chunked) bytes += "0\r\n\r\n";
    if (auto ec = co_await write(bytes)) co_return failed("writing the request", ec);
    co_return std::expected<void, UpstreamError>{};
  }
  if (auto ec = co_await write(bytes)) co_return failed("writing the request head", ec);
  std::uint64_t sent = 0;
  for (;;) {
    auto chunk = co_await body->next_view();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    if (chunk->value().empty()) continue;
    sent += chunk->value().size();
    if (declared && sent > *declared) {
      co_return std::unexpected(make_error(UpstreamErrorKind::Body,
                                           "the request body is longer than its content-length"));
    }
    boost::system::error_code ec;
    if (chunked) {
      const auto size_line = fmt::format("{:x}\r\n", chunk->value().size());
      const std::array<asio::const_buffer, 3> pieces{
          asio::buffer(size_line), asio::buffer(chunk->value().data(), chunk->value().size()),
          asio::buffer("\r\n", 2)};
      lowest().expires_after(io_timeout_);
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, pieces, kToken);
    } else {
      ec = co_await write(std::string_view(chunk->value().data(), chunk->value().size()));
    }
    if (ec) co_return failed("writing the request body", ec);
  }
  if (declared && sent != *declared) {
    co_return std::unexpected(
        make_error(UpstreamErrorKind::Body, "the request body is shorter than its content-length"));
  }
  if (chunked) {
    if (auto ec = co_await write("0\r\n\r\n")) co_return failed("writing the request body", ec);
  }
  co_return std::expected<void, UpstreamError>{};
}

Awaitable<void> Http1Connection::write_request(std::shared_ptr<Http1Connection> self,
                                               http::request<http::buffer_body> head,
                                               std::shared_ptr<RequestBodySource> body,
                                               std::optional<std::uint64_t> declared_length) {
  std::expected<void, UpstreamError> written;
  if (self->secure_) {
    written = co_await self->write_all(*self->secure_, head, body.get(), declared_length);
  } else {
    written = co_await self->write_all(*self->plain_, head, body.get(), declared_length);
  }
  self->write_done_ = true;
  self->write_ok_ = written.has_value();
  if (written) self->start_head_deadline();
  if (!written) {
    // The reader is waiting on a server that may never answer a half-sent request.
    self->write_error_ = written.error().text;
    self->write_refusal_ = written.error().refusal;
    self->abandon();
    co_return;
  }
  self->maybe_release();
}

void Http1Connection::start_head_deadline() {
  if (!awaiting_head_) return;
  head_deadline_.expires_after(io_timeout_);
  head_deadline_.async_wait(
      [self = shared_from_this(), generation = generation_](boost::system::error_code ec) {
        if (ec || generation != self->generation_ || !self->awaiting_head_) return;
        self->head_timed_out_ = true;
        self->close();
      });
}

template <class Stream>
Awaitable<std::expected<http::response_header<>, UpstreamError>> Http1Connection::read_head(
    Stream& stream, bool head_only) {
  for (;;) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxResponseHeadBytes));
    parser_->body_limit(boost::none);
    if (head_only) parser_->skip(true);
    // A server may take a long upload before it answers, and every write has a deadline of its
    // own, so the head's deadline starts only once the request is written.
    awaiting_head_ = !write_done_;
    if (awaiting_head_) {
      lowest().expires_never();
    } else {
      lowest().expires_after(io_timeout_);
    }
    auto [ec, n] = co_await http::async_read_header(stream, buffer_, *parser_, kToken);
    awaiting_head_ = false;
    head_deadline_.cancel();
    if (ec) {
      broken_ = true;
      if (head_timed_out_) ec = beast::error::timeout;
      co_return std::unexpected(io_error("reading the response head", ec));
    }
    const unsigned status = parser_->get().result_int();
    // Interim responses are not the answer; 101 is, and it ends HTTP on this connection.
    if (status >= 100 && status < 200 && status != 101) continue;
    if (status == 101) broken_ = true;
    co_return http::response_header<>(parser_->get().base());
  }
}

Awaitable<std::expected<ExchangeHead, UpstreamError>> Http1Connection::exchange(
    http::request<http::buffer_body> head, std::shared_ptr<RequestBodySource> body,
    std::optional<std::uint64_t> declared_length, bool head_only, std::weak_ptr<Pool> pool) {
  // Whatever ends this coroutine early (a failure, the caller's cancellation) must not leave the
  // writer waiting on the caller's body or the connection half used.
  struct Guard {
    Http1Connection* connection;
    bool armed = true;
    ~Guard() {
      if (armed) connection->abandon();
    }
  } guard{this};

  ++generation_;
  pool_ = std::move(pool);
  body_source_ = body;
  write_done_ = write_ok_ = body_done_ = false;
  head_timed_out_ = false;
  write_error_.clear();
  write_refusal_.reset();
  auto writer =
      write_request(shared_from_this(), std::move(head), std::move(body), declared_length);
  asio::co_spawn(strand_, std::move(writer), asio::detached);

  std::expected<http::response_header<>, UpstreamError> result;
  if (secure_) {
    result = co_await read_head(*secure_, head_only);
  } else {
    result = co_await read_head(*plain_, head_only);
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  guard.armed = false;
  ExchangeHead answer{std::move(*result), generation_};
  sized_remaining_.reset();
  chunked_.reset();
  lent_from_buffer_ = 0;
  grow_chunk_ = false;
  if (!parser_->is_done() && parser_->chunked()) {
    chunked_.emplace();
  } else if (!parser_->is_done()) {
    if (auto length = parser_->content_length_remaining()) sized_remaining_ = *length;
  }
  // Once pooled the connection may serve another exchange at once: nothing of it is read after.
  if (parser_->is_done()) {
    body_done_ = true;
    maybe_release();
  }
  co_return answer;
}

Awaitable<std::unique_ptr<ByteStream>> Http1Connection::release_upgraded() {
  broken_ = true;
  // The head arrived after the server read the request, but the writer's last completion may
  // still be queued: it must not touch the stream once it has moved.
  asio::steady_timer pause(strand_);
  while (!write_done_) {
    pause.expires_after(std::chrono::milliseconds(1));
    co_await pause.async_wait(kToken);
  }
  std::string rest = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  parser_.reset();
  std::unique_ptr<ByteStream> stream;
  // A quiet WebSocket has no idle time-out.
  if (secure_) {
    secure_->next_layer().expires_never();
    stream = make_byte_stream(std::move(*secure_), std::move(rest));
    secure_.reset();
  } else if (plain_) {
    plain_->expires_never();
    stream = make_byte_stream(std::move(*plain_), std::move(rest));
    plain_.reset();
  }
  co_return stream;
}

template <class Stream>
Awaitable<BodyView> Http1Connection::read_chunk_on(Stream& stream) {
  if (lent_from_buffer_ > 0) {
    buffer_.consume(std::exchange(lent_from_buffer_, 0));
  }
  for (;;) {
    if (body_done_ || broken_ || !parser_) {
      if (broken_ && !body_done_) {
        auto error = make_error(UpstreamErrorKind::Io, write_error_.empty()
                                                           ? "the connection was closed"
                                                           : "the request failed: " + write_error_);
        error.refusal = write_refusal_;
        co_return std::unexpected(std::move(error));
      }
      co_return std::optional<std::span<const char>>{};
    }
    if (sized_remaining_) co_return co_await read_sized_on(stream);
    if (chunked_) co_return co_await read_chunked_on(stream);
    if (parser_->is_done()) {
      body_done_ = true;
      maybe_release();
      co_return std::optional<std::span<const char>>{};
    }
    chunk_.reserve(kReadChunkBytes);
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = kReadChunkBytes;
    lowest().expires_after(io_timeout_);
    // Beast reads only as much as the buffer holds, 512 bytes at least: without room, a large body
    // arrives in tiny reads.
    buffer_.reserve(kReadChunkBytes);
    auto [ec, n] = co_await http::async_read_some(stream, buffer_, *parser_, kToken);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      auto error = io_error("reading the response body", ec);
      abandon();
      co_return std::unexpected(std::move(error));
    }
    const std::size_t produced = kReadChunkBytes - parser_->get().body().size;
    if (produced > 0) co_return lend(chunk_.data(), produced);
  }
}

template <class Stream>
Awaitable<BodyView> Http1Connection::read_sized_on(Stream& stream) {
  if (*sized_remaining_ == 0) {
    body_done_ = true;
    maybe_release();
    co_return std::optional<std::span<const char>>{};
  }
  // What came with the head is lent where it lies.
  if (buffer_.size() > 0) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(*sized_remaining_, buffer_.size()));
    *sized_remaining_ -= n;
    lent_from_buffer_ = n;
    co_return lend(static_cast<const char*>(buffer_.data().data()), n);
  }
  // Grown only now: the previous chunk was lent from the old buffer until this call.
  if (std::exchange(grow_chunk_, false)) {
    chunk_.reserve(std::min(chunk_.size() * 2, kBodyBufferBytes));
  }
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(*sized_remaining_, std::max(chunk_.size(), kReadChunkBytes)));
  chunk_.reserve(want);
  lowest().expires_after(io_timeout_);
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk_.data(), want), kToken);
  if (n > 0) {
    *sized_remaining_ -= n;
    grow_chunk_ = n == chunk_.size() && *sized_remaining_ > 0;
    co_return lend(chunk_.data(), n);
  }
  // The parser's own words for a body cut short, as a body read through it would say.
  if (!ec || ec == asio::error::eof) {
    ec = http::error::partial_message;
  }
  auto error = io_error("reading the response body", ec);
  abandon();
  co_return std::unexpected(std::move(error));
}

template <class Stream>
Awaitable<BodyView> Http1Connection::read_chunked_on(Stream& stream) {
  for (;;) {
    if (buffer_.size() > 0) {
      const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      auto step = chunked_->read(bytes);
      if (!step) {
        auto error = io_error("reading the response body", step.error());
        abandon();
        co_return std::unexpected(std::move(error));
      }
      if (!step->data.empty()) {
        lent_from_buffer_ = step->used;
        co_return lend(step->data.data(), step->data.size());
      }
      buffer_.consume(step->used);
    }
    if (chunked_->done()) {
      body_done_ = true;
      maybe_release();
      co_return std::optional<std::span<const char>>{};
    }
    lowest().expires_after(io_timeout_);
    auto [ec, n] = co_await stream.async_read_some(buffer_.prepare(kReadChunkBytes), kToken);
    buffer_.commit(n);
    if (n > 0) continue;
    if (!ec || ec == asio::error::eof) ec = http::error::partial_message;
    auto error = io_error("reading the response body", ec);
    abandon();
    co_return std::unexpected(std::move(error));
  }
}

Awaitable<BodyView> Http1Connection::read_chunk(std::uint64_t generation) {
  if (generation != generation_) co_return std::optional<std::span<const char>>{};
  if (secure_) co_return co_await read_chunk_on(*secure_);
  co_return co_await read_chunk_on(*plain_);
}

class Http1ResponseBody final : public UpstreamResponseBody {
 public:
  Http1ResponseBody(std::shared_ptr<Http1Connection> connection, std::uint64_t generation)
      : connection_(std::move(connection)), generation_(generation) {}

  ~Http1ResponseBody() override {
    if (!connection_) return;
    auto strand = connection_->strand();
    asio::post(strand, [connection = std::move(connection_), g = generation_] {
      connection->abandon_unfinished(g);
    });
  }

  Awaitable<BodyView> next_view() override {
    if (ended_) co_return std::optional<std::span<const char>>{};
    BodyView chunk;
    if (connection_->on_caller_loop()) {
      chunk = co_await connection_->read_chunk(generation_);
    } else {
      auto read = read_on_strand(connection_, generation_);
      chunk = co_await asio::co_spawn(connection_->strand(), std::move(read), asio::use_awaitable);
    }
    if (!chunk || !*chunk) ended_ = true;
    co_return chunk;
  }

  Awaitable<BodyChunk> next() override {
    auto chunk = co_await next_view();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    if (!*chunk) co_return std::optional<std::string>{};
    co_return std::optional<std::string>{std::string((*chunk)->begin(), (*chunk)->end())};
  }

 private:
  static Awaitable<BodyView> read_on_strand(std::shared_ptr<Http1Connection> connection,
                                            std::uint64_t generation) {
    co_return co_await connection->read_chunk(generation);
  }

  std::shared_ptr<Http1Connection> connection_;
  std::uint64_t generation_;
  bool ended_ = false;
};

// The body of a response that has none, such as a 101.
class EmptyResponseBody final : public UpstreamResponseBody {
 public:
  Awaitable<std::expected<std::optional<std::string>, UpstreamError>> next() override {
    co_return std::optional<std::string>{};
  }
};

Awaitable<std::unique_ptr<ByteStream>> release_upgraded_on_strand(
    std::shared_ptr<Http1Connection> connection) {
  co_return co_await connection->release_upgraded();
}

// Resolves on a task of its own so that a resolver that cannot be cancelled still meets the
// deadline; its late answer is dropped.
Awaitable<std::optional<std::expected<std::vector<asio::ip::address>, std::string>>> resolve_until(
    std::shared_ptr<UpstreamResolver> resolver, std::string host,
    std::chrono::steady_clock::time_point deadline) {
  using Result = std::expected<std::vector<asio::ip::address>, std::string>;
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    std::mutex mutex;
    std::optional<Result> result;
  };
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(executor);
  state->timer.expires_at(deadline);
  auto task = [](std::shared_ptr<State> s, std::shared_ptr<UpstreamResolver> r,
                 std::string h) -> Awaitable<void> {
    auto answer = co_await r->resolve(std::move(h));
    std::lock_guard lock(s->mutex);
    s->result = std::move(answer);
    s->timer.cancel();
  }(state, std::move(resolver), std::move(host));
  asio::co_spawn(executor, std::move(task), asio::detached);
  {
    // co_spawn may have run a resolver that answers at once before the wait began.
    std::lock_guard lock(state->mutex);
    if (state->result) co_return std::move(state->result);
  }
  co_await state->timer.async_wait(kToken);
  std::lock_guard lock(state->mutex);
  co_return std::move(state->result);
}

Awaitable<std::expected<tcp::socket, std::string>> connect_sequence(
    std::vector<tcp::endpoint> endpoints) {
  auto executor = co_await asio::this_coro::executor;
  std::string errors;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, kToken);
    if (!ec) co_return std::move(socket);
    if (!errors.empty()) errors += "; ";
    errors += "tcp connect to " + endpoint_text(endpoint) + " failed: " + ec.message();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return std::unexpected(std::move(errors));
}

// Two address families raced: the fallback family starts after the fallback delay, or at once
// when the preferred family has failed; the first connection made wins.
struct FamilyRace {
  explicit FamilyRace(const asio::any_io_executor& ex) : fallback_start(ex) {}
  asio::steady_timer fallback_start;
  int running = 2;
  std::string errors;
};

Awaitable<std::expected<tcp::socket, std::string>> race_leg(std::shared_ptr<FamilyRace> race,
                                                            std::vector<tcp::endpoint> endpoints,
                                                            bool fallback) {
  if (fallback) {
    race->fallback_start.expires_after(kFamilyFallbackDelay);
    co_await race->fallback_start.async_wait(kToken);
  }
  auto result = co_await connect_sequence(std::move(endpoints));
  if (result) co_return result;
  if (!race->errors.empty()) race->errors += "; ";
  race->errors += result.error();
  if (--race->running > 0) {
    // The other family still runs: let it decide, starting it now if it was waiting.
    race->fallback_start.cancel();
    asio::steady_timer forever(co_await asio::this_coro::executor);
    forever.expires_at(std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(kToken);
  }
  co_return std::unexpected(race->errors);
}

Awaitable<std::expected<tcp::socket, std::string>> happy_eyeballs(
    std::vector<tcp::endpoint> endpoints) {
  const bool first_v6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> preferred;
  std::vector<tcp::endpoint> fallback;
  for (const auto& endpoint : endpoints) {
    (endpoint.address().is_v6() == first_v6 ? preferred : fallback).push_back(endpoint);
  }
  if (fallback.empty()) co_return co_await connect_sequence(std::move(preferred));

  using namespace asio::experimental::awaitable_operators;
  auto race = std::make_shared<FamilyRace>(co_await asio::this_coro::executor);
  auto first = race_leg(race, std::move(preferred), false);
  auto second = race_leg(race, std::move(fallback), true);
  auto both = std::move(first) || std::move(second);
  auto won = co_await std::move(both);
  if (won.index() == 0) co_return std::move(std::get<0>(won));
  co_return std::move(std::get<1>(won));
}

Awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  co_await timer.async_wait(kToken);
}

class SystemResolver final : public UpstreamResolver {
 public:
  Awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve(
      std::string host) override {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, "", kToken);
    if (ec) co_return std::unexpected("lookup of " + host + " failed: " + ec.message());
    std::vector<asio::ip::address> addresses;
    for (const auto& entry : results) {
      auto address = entry.endpoint().address();
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(address);
      }
    }
    co_return addresses;
  }
};

}  // namespace

std::shared_ptr<UpstreamResolver> make_system_resolver() {
  return std::make_shared<SystemResolver>();
}

struct HttpClient::Impl {
  asio::any_io_executor executor;
  std::shared_ptr<asio::ssl::context> tls;
  // Shared by the copies on every event loop, as the context is.
  std::shared_ptr<upstream_detail::TlsSessionCache> sessions;
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds io_timeout;
  std::shared_ptr<UpstreamResolver> resolver;
  ResolvedAddressGuard guard;
  SteadyClockFn clock;
  bool offers_h2 = false;
  // The executor is one event loop and every caller runs on it: no strands, no hops.
  bool single_loop = false;
  std::shared_ptr<Pool> pool;
  // Only for the client that offers "h2".
  std::shared_ptr<upstream_detail::H2Pool> h2;

  void make_pools() {
    pool = std::make_shared<Pool>(clock);
    if (offers_h2) h2 = std::make_shared<upstream_detail::H2Pool>(clock, io_timeout);
  }
  // The same TLS context, resolver and guard on another executor, with empty pools.
  std::shared_ptr<Impl> on_executor(asio::any_io_executor other) const {
    auto copy = std::make_shared<Impl>(*this);
    copy->executor = std::move(other);
    copy->single_loop = true;
    copy->make_pools();
    return copy;
  }

  Awaitable<std::expected<std::shared_ptr<Http1Connection>, UpstreamError>> connect(
      Strand strand, Target target) const;
};

Awaitable<std::expected<std::shared_ptr<Http1Connection>, UpstreamError>> HttpClient::Impl::connect(
    Strand strand, Target target) const {
  using Result = std::expected<std::shared_ptr<Http1Connection>, UpstreamError>;
  const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
  const auto timeout_text = [&] {
    return "connecting to " + join_host_port(target.host, target.port) + " timed out after " +
           std::to_string(connect_timeout.count()) + " ms";
  };

  std::vector<asio::ip::address> addresses;
  boost::system::error_code literal_error;
  auto literal = asio::ip::make_address(target.host, literal_error);
  if (!literal_error) {
    addresses.push_back(literal);
  } else {
    auto resolved = co_await resolve_until(resolver, target.host, deadline);
    if (!resolved)
      co_return Result(std::unexpect, make_error(UpstreamErrorKind::Connect, timeout_text()));
    if (!*resolved) {
      co_return Result(std::unexpect, make_error(UpstreamErrorKind::Resolve, resolved->error()));
    }
    addresses = std::move(**resolved);
  }
  if (addresses.empty()) {
    co_return Result(std::unexpect,
                     make_error(UpstreamErrorKind::Resolve, "no addresses for " + target.host));
  }
  // Every address is checked before any is tried, so a name that also points somewhere
  // forbidden is refused outright.
  for (const auto& address : addresses) {
    if (auto allowed = guard(address, target.port); !allowed) {
      co_return Result(std::unexpect, UpstreamError{UpstreamErrorKind::Refused,
                                                    allowed.error().to_string(), allowed.error()});
    }
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : addresses) endpoints.emplace_back(address, target.port);

  using namespace asio::experimental::awaitable_operators;
  auto connecting = happy_eyeballs(std::move(endpoints));
  auto timer = sleep_until(deadline);
  auto raced = std::move(connecting) || std::move(timer);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 1) {
    co_return Result(std::unexpect, make_error(UpstreamErrorKind::Connect, timeout_text()));
  }
  auto socket = std::move(std::get<0>(outcome));
  if (!socket) {
    co_return Result(std::unexpect, make_error(UpstreamErrorKind::Connect, socket.error()));
  }

  auto connection =
      std::make_shared<Http1Connection>(strand, target.pool_key, io_timeout, single_loop);
  if (target.scheme == "https") {
    auto shaken =
        co_await connection->handshake(std::move(*socket), *tls, *sessions, target, deadline);
    if (!shaken) co_return Result(std::unexpect, std::move(shaken.error()));
  } else {
    connection->adopt_plain(std::move(*socket));
  }
  co_return connection;
}

namespace {

Awaitable<std::expected<ExchangeHead, UpstreamError>> run_exchange(
    std::shared_ptr<Http1Connection> connection, http::request<http::buffer_body> head,
    std::shared_ptr<RequestBodySource> body, std::optional<std::uint64_t> declared, bool head_only,
    std::weak_ptr<Pool> pool) {
  co_return co_await connection->exchange(std::move(head), std::move(body), declared, head_only,
                                          std::move(pool));
}

std::expected<std::optional<std::uint64_t>, UpstreamError> declared_length(
    const http::fields& headers) {
  auto it = headers.find(http::field::content_length);
  if (it == headers.end()) return std::optional<std::uint64_t>{};
  const auto text = it->value();
  std::uint64_t value = 0;
  if (text.empty())
    return std::unexpected(make_error(UpstreamErrorKind::Protocol, "bad content-length"));
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
      return std::unexpected(make_error(UpstreamErrorKind::Protocol, "bad content-length"));
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return std::optional<std::uint64_t>{value};
}

}  // namespace

HttpVersion recorded_version(UpstreamProtocol protocol) {
  switch (protocol) {
    case UpstreamProtocol::Http10:
      return HttpVersion::Http10;
    case UpstreamProtocol::Http11:
      return HttpVersion::Http11;
    case UpstreamProtocol::Http2:
      return HttpVersion::Http2;
  }
  return HttpVersion::Http11;
}

Awaitable<std::expected<UpstreamResponse, UpstreamError>> HttpClient::send(
    UpstreamRequest request) const {
  using Result = std::expected<UpstreamResponse, UpstreamError>;
  auto target = upstream_detail::parse_target(request.uri);
  if (!target) co_return Result(std::unexpect, std::move(target.error()));

  auto declared = declared_length(request.headers);
  if (!declared) co_return Result(std::unexpect, std::move(declared.error()));
  if (!request.body && declared->value_or(0) > 0) {
    co_return Result(std::unexpect, make_error(UpstreamErrorKind::Body,
                                               "the request declares a body but has none"));
  }

  http::request<http::buffer_body> head;
  head.method_string(request.method);
  head.target(target->origin_form);
  head.version(11);
  for (const auto& field : request.headers) head.insert(field.name_string(), field.value());
  if (head.find(http::field::host) == head.end()) head.set(http::field::host, target->host_header);
  if (request.body && !*declared && head.find(http::field::transfer_encoding) == head.end()) {
    head.chunked(true);
  }
  const bool head_only = head.method() == http::verb::head;

  // Requests to an origin that may speak HTTP/2 share one connection to it.
  std::optional<upstream_detail::H2Ticket> h2_ticket;
  if (impl_->h2 && target->scheme == "https") {
    auto acquired = co_await impl_->h2->acquire(target->pool_key);
    if (acquired.connection) {
      auto shared = upstream_detail::send_h2(std::move(acquired.connection), std::move(request),
                                             *target, *declared, true);
      auto sent = co_await std::move(shared);
      if (sent.retry) {
        auto again = send(std::move(*sent.retry));
        co_return co_await std::move(again);
      }
      co_return std::move(sent.response);
    }
    if (acquired.ticket) h2_ticket.emplace(std::move(*acquired.ticket));
  }

  auto connection = impl_->pool->take(target->pool_key);
  const bool reused = connection != nullptr;
  if (!connection) {
    const Strand strand =
        impl_->single_loop ? impl_->executor : Strand(asio::make_strand(impl_->executor));
    auto connecting = impl_->connect(strand, *target);
    std::expected<std::shared_ptr<Http1Connection>, UpstreamError> made;
    if (impl_->single_loop) {
      made = co_await std::move(connecting);
    } else {
      made = co_await asio::co_spawn(strand, std::move(connecting), asio::use_awaitable);
    }
    if (!made) co_return Result(std::unexpect, std::move(made.error()));
    connection = std::move(*made);
    if (impl_->h2 && connection->negotiated_h2()) {
      auto h2 = impl_->h2->adopt(std::move(h2_ticket), target->pool_key, connection->strand(),
                                 connection->release_tls(), connection->verified());
      auto first =
          upstream_detail::send_h2(std::move(h2), std::move(request), *target, *declared, false);
      auto sent = co_await std::move(first);
      co_return std::move(sent.response);
    }
  }
  if (h2_ticket) h2_ticket->spoke_http1();
  h2_ticket.reset();

  const bool asks_upgrade = head.find(http::field::upgrade) != head.end();
  auto exchange = run_exchange(connection, std::move(head), std::move(request.body), *declared,
                               head_only, impl_->pool);
  // Statements, not a conditional: g++ 12 mishandles co_await inside one.
  std::expected<ExchangeHead, UpstreamError> answered;
  if (connection->on_caller_loop()) {
    answered = co_await std::move(exchange);
  } else {
    answered =
        co_await asio::co_spawn(connection->strand(), std::move(exchange), asio::use_awaitable);
  }
  if (!answered) co_return Result(std::unexpect, std::move(answered.error()));
  // A switch nobody asked for leaves the client waiting on a protocol it never chose; the
  // connection, which ended HTTP at the 101, goes with this exchange.
  if (answered->header.result_int() == 101 && !asks_upgrade) {
    co_return Result(std::unexpect,
                     make_error(UpstreamErrorKind::Protocol,
                                "the origin switched protocols (101) for a request that asked "
                                "for no upgrade"));
  }

  UpstreamResponse response;
  response.status = answered->header.result_int();
  response.reason = std::string(answered->header.reason());
  response.protocol =
      answered->header.version() == 10 ? UpstreamProtocol::Http10 : UpstreamProtocol::Http11;
  for (const auto& field : answered->header) {
    response.headers.insert(field.name_string(), field.value());
  }
  response.tls = connection->tls();
  response.tls_verified = connection->verified();
  response.tls_resumed = connection->resumed();
  response.reused_connection = reused;
  if (response.status == 101) {
    auto release = release_upgraded_on_strand(connection);
    if (connection->on_caller_loop()) {
      response.upgraded = co_await std::move(release);
    } else {
      response.upgraded =
          co_await asio::co_spawn(connection->strand(), std::move(release), asio::use_awaitable);
    }
    response.body = std::make_unique<EmptyResponseBody>();
    co_return response;
  }
  response.body = std::make_unique<Http1ResponseBody>(std::move(connection), answered->generation);
  co_return response;
}

HttpClient HttpClient::on_executor(asio::any_io_executor executor) const {
  return HttpClient(impl_->on_executor(std::move(executor)));
}

UpstreamClient UpstreamClient::on_executor(asio::any_io_executor executor) const {
  return UpstreamClient(general_.on_executor(executor), http1_.on_executor(executor),
                        trust_report_);
}

std::size_t HttpClient::idle_connections(std::string_view destination) const {
  return impl_->pool->count(std::string(destination));
}

std::expected<UpstreamClient, ProxyError> UpstreamClient::build(asio::any_io_executor executor,
                                                                UpstreamClientOptions options) {
  auto anchors = TrustAnchors::load(options.trust);
  if (!anchors) return std::unexpected(std::move(anchors.error()));

  auto general_tls = make_client_tls_context(*anchors, {"h2", "http/1.1"});
  if (!general_tls) return std::unexpected(std::move(general_tls.error()));
  auto http1_tls = make_client_tls_context(*anchors, {});
  if (!http1_tls) return std::unexpected(std::move(http1_tls.error()));

  if (!options.resolver) options.resolver = make_system_resolver();
  if (!options.resolved_guard) {
    options.resolved_guard = [policy = DestinationPolicy{}](const asio::ip::address& address,
                                                            std::uint16_t port) {
      return policy.validate_resolved(address, port);
    };
  }
  if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };

  auto make = [&](std::shared_ptr<asio::ssl::context> tls, bool offers_h2) {
    auto impl = std::make_shared<HttpClient::Impl>();
    impl->executor = executor;
    upstream_detail::TlsSessionCache::install(tls->native_handle());
    impl->tls = std::move(tls);
    impl->sessions = std::make_shared<upstream_detail::TlsSessionCache>();
    impl->connect_timeout = options.connect_timeout;
    impl->io_timeout = options.io_timeout;
    impl->resolver = options.resolver;
    impl->guard = options.resolved_guard;
    impl->clock = options.clock;
    impl->offers_h2 = offers_h2;
    impl->make_pools();
    return HttpClient(std::move(impl));
  };
  return UpstreamClient(make(std::move(*general_tls), true), make(std::move(*http1_tls), false),
                        anchors->report());
}

}  // namespace tamberlow::proxy_core
