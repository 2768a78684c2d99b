#pragma once

// Serves HTTP/1.x on any Asio stream: the listener's client sockets, decrypted TLS and plain
// tunnel streams. Every request goes through the pipeline; a CONNECT on the listener ends the
// HTTP service and hands the stream, with the bytes read past its head, back to the caller.

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/chunked_body.hpp"
#include "http/head_parser.hpp"
#include "http/headers_internal.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/interceptor_gate.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/proxy_core/tunnel.hpp"

namespace tamberlow::proxy_core {

// Bodies stream without limit.
inline constexpr std::size_t kBodyChunkBytes = 64 * 1024;
// What the read buffer may hold: a head, or a chunk line or trailer section no longer than one,
// plus one read past it. A longer line is an error of the read, never a growing buffer.
inline constexpr std::size_t kMaxBufferedRequestBytes = kMaxRequestHeadBytes + kBodyChunkBytes;
// How long the rest of a refused request is read and dropped before the connection closes, so
// that the answer is not lost to a reset from unread bytes.
inline constexpr std::chrono::seconds kRefusalDrainTime{1};

namespace http1_detail {

inline bool is_parse_error(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  return ec.category() == make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

inline constexpr std::string_view kUnsupportedVersion =
    "only HTTP/1.0 and HTTP/1.1 requests are served here";

// A request line ending in a well-formed version other than 1.x, which the parser refuses as
// if it were no version at all.
inline bool names_other_version(std::string_view head) {
  const auto line = head.substr(0, head.find("\r\n"));
  const auto version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) &&
         version[6] == '.' && digit(version[7]);
}

// The answer to a head that failed to read, or nothing when the client sent none or is gone.
// `unread`: the bytes of the head the parser refused.
inline std::optional<OutgoingResponse> head_error_response(const boost::system::error_code& ec,
                                                           std::string_view unread) {
  namespace http = boost::beast::http;
  if (!is_parse_error(ec)) return std::nullopt;
  if (ec == http::error::bad_version && names_other_version(unread)) {
    return refusal_response(505, std::string(kUnsupportedVersion));
  }
  if (ec == http::error::header_limit) {
    return refusal_response(431, std::string(kHeadTooLarge));
  }
  if (ec == http::error::partial_message) {
    return refusal_response(400, "the request head ended before it was complete");
  }
  if (ec == http::error::bad_line_ending) {
    return refusal_response(400, "a line of the request head does not end in CRLF");
  }
  return refusal_response(400, "malformed request head: " + ec.message());
}

// Whether the transfer codings of a head are chunked alone, in one field or several.
inline bool only_chunked(const boost::beast::http::fields& head) {
  std::size_t codings = 0;
  const auto fields = head.equal_range(boost::beast::http::field::transfer_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    std::string_view list(field->value().data(), field->value().size());
    while (!list.empty()) {
      const auto comma = list.find(',');
      const auto coding = common::ascii_lower(detail::trim_ascii_space(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (coding.empty()) continue;
      if (coding != "chunked" || ++codings > 1) return false;
    }
  }
  return codings == 1;
}

// The answer to a head that parsed but cannot be served, or nothing when it can.
inline std::optional<OutgoingResponse> head_check_response(const RequestHeadParser& parser) {
  const auto& head = parser.get();
  if (head.version() != 10 && head.version() != 11) {
    return refusal_response(505, std::string(kUnsupportedVersion));
  }
  namespace http = boost::beast::http;
  // Read as anything but chunked, the body's bytes would be taken for the next request.
  if (head.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return refusal_response(400, "a request's transfer-encoding must end in chunked");
  }
  // The proxy decodes chunked only: another coding before it would reach the origin dropped.
  if (parser.chunked() && !only_chunked(head)) {
    return refusal_response(501, "only the chunked transfer coding is implemented");
  }
  const auto lengths = head.equal_range(http::field::content_length);
  if (lengths.first != lengths.second &&
      (std::next(lengths.first) != lengths.second ||
       lengths.first->value().find(',') != boost::beast::string_view::npos)) {
    return refusal_response(400, "a request's content-length must be a single number");
  }
  // No body that long can be stored or relayed; the length is the client's error.
  if (const auto length = parser.content_length();
      length && *length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return refusal_response(400, "a request's content-length is too large");
  }
  // Two hosts leave it to each reader which one the request is for.
  if (head.count(http::field::host) > 1) {
    return refusal_response(400, "a request must have at most one host header");
  }
  return std::nullopt;
}

}  // namespace http1_detail

// How the HTTP service of a stream ended.
struct ServeOutcome {
  // Set when a CONNECT was accepted: the stream now belongs to the tunnel.
  std::optional<ConnectDecision> tunnel;
  // Bytes the client sent past the CONNECT head.
  std::string leftover;
};

// Pulls a streamed response body to its end, handing what the client gets to `write` as the
// buffers of one write (the body's chunk as its source lent it, framed when chunked); false
// when the body or the client failed. The body is pulled to its end even when nothing of it is
// sent, so that its capture ends. `declared`: the length the client was told (zero when it gets
// no body). Once the client has all of it, the end is still taken when the connection was cancelled
// meanwhile (shutdown), so that the exchange is recorded as the client saw it: complete.
template <typename Write>
Awaitable<bool> relay_response_body(BodySource& body, bool send, bool chunked,
                                    std::optional<std::uint64_t> declared, Write write) {
  using boost::asio::const_buffer;
  std::uint64_t sent = 0;
  for (;;) {
    BodyView chunk;
    if (declared && sent >= *declared) {
      const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
      co_await boost::asio::this_coro::throw_if_cancelled(false);
      chunk = co_await body.next_view();
      co_await boost::asio::this_coro::throw_if_cancelled(throws);
    } else {
      chunk = co_await body.next_view();
    }
    if (!chunk) co_return false;
    if (!*chunk) break;
    const std::span<const char> bytes = **chunk;
    if (!send || bytes.empty()) continue;
    sent += bytes.size();
    if (chunked) {
      std::array<char, 24> size_line{};
      const auto line_end = fmt::format_to(size_line.data(), "{:x}\r\n", bytes.size());
      const std::array<const_buffer, 3> pieces{
          const_buffer(size_line.data(), static_cast<std::size_t>(line_end - size_line.data())),
          const_buffer(bytes.data(), bytes.size()), const_buffer("\r\n", 2)};
      if (!co_await write(std::span<const const_buffer>(pieces))) co_return false;
    } else {
      const std::array<const_buffer, 1> pieces{const_buffer(bytes.data(), bytes.size())};
      if (!co_await write(std::span<const const_buffer>(pieces))) co_return false;
    }
  }
  if (chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    const std::array<const_buffer, 1> pieces{const_buffer(kLastChunk.data(), kLastChunk.size())};
    if (!co_await write(std::span<const const_buffer>(pieces))) co_return false;
  }
  co_return true;
}

// Serves one stream; owned through a shared pointer by the service and the body readers it lends
// out. Every operation runs on the stream's executor, which must be a strand.
template <typename Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  // `already_read`: bytes the caller read from the stream before handing it over.
  Http1Session(Stream stream, RequestContext context, std::string_view already_read = {})
      : stream_(std::move(stream)), context_(std::move(context)) {
    buffer_.max_size(std::max(kMaxBufferedRequestBytes, already_read.size()));
    buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(already_read.size()),
                                            boost::asio::buffer(already_read)));
  }

  Stream& stream() { return stream_; }

  boost::asio::awaitable<ServeOutcome> run();

  // The body reader: pulled by the pipeline or the upstream client from any executor.
  class BodyReader final : public BodySource {
   public:
    BodyReader(std::shared_ptr<Http1Session> session, bool expect_continue)
        : session_(std::move(session)), expect_continue_(expect_continue) {}
    Awaitable<std::expected<std::optional<std::string>, UpstreamError>> next() override {
      auto session = session_;
      co_return co_await boost::asio::co_spawn(session->stream_.get_executor(),
                                               session->read_body_chunk(expect_continue_),
                                               boost::asio::use_awaitable);
    }

   private:
    std::shared_ptr<Http1Session> session_;
    bool expect_continue_;
  };

 private:
  using Parser = RequestHeadParser;
  static constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

  void close_transport() {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).close(ignored);
  }

  Awaitable<std::expected<std::optional<std::string>, UpstreamError>> read_body_chunk(
      bool expect_continue);
  // The chunked reader's half of read_body_chunk: at most one run of data, read off buffer_.
  Awaitable<boost::system::error_code> read_chunked(std::optional<std::string>& data);
  // Whether the current request's body has been read to its end.
  bool body_done() const { return chunked_ ? chunked_->done() : parser_->is_done(); }
  Awaitable<bool> write_response(OutgoingResponse response, unsigned version, bool head_request,
                                 bool& keep_alive);
  // Writes the 101 head as given and hands the stream, with what was read past the request, to
  // the upgrade; the session serves nothing more.
  Awaitable<void> hand_off_upgrade(OutgoingResponse response) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
    for (const auto& entry : response.headers.entries()) {
      for (const auto& value : entry.values) {
        head.append(entry.name).append(": ").append(value).append("\r\n");
      }
    }
    head.append("\r\n");
    if (!co_await write_all(std::move(head))) co_return;
    std::string rest = boost::beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    response.upgrade(make_byte_stream(std::move(stream_), std::move(rest)));
  }

  Awaitable<boost::system::error_code> read_head();
  Awaitable<void> close_after_refusal();
  Awaitable<bool> write_all(std::string bytes) {
    auto [ec, n] = co_await boost::asio::async_write(stream_, boost::asio::buffer(bytes), kToken);
    co_return !ec;
  }
  // The buffers stay the caller's until the write ends. Each send may take all that is left:
  // Asio's own condition would split a large chunk into sends of 64 KiB, each a trip through
  // the loop.
  Awaitable<bool> write_pieces(std::span<const boost::asio::const_buffer> pieces) {
    auto whole = [](const boost::system::error_code& ec, std::size_t) -> std::size_t {
      return ec ? 0 : std::numeric_limits<std::size_t>::max();
    };
    auto [ec, n] = co_await boost::asio::async_write(stream_, pieces, whole, kToken);
    co_return !ec;
  }

  Stream stream_;
  RequestContext context_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  // Reads a chunked body in the parser's place, which is left at the end of the head.
  std::optional<ChunkedDecoder> chunked_;
  // Made by the first request body read: an idle connection holds none.
  std::vector<char> chunk_buffer_;
  // The request this parser belongs to; readers of an earlier request get nothing more.
  std::uint64_t generation_ = 0;
  std::uint64_t reader_generation_ = 0;
  bool reading_body_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
};

template <typename Stream>
Awaitable<std::expected<std::optional<std::string>, UpstreamError>>
Http1Session<Stream>::read_body_chunk(bool expect_continue) {
  auto self = this->shared_from_this();
  if (!parser_ || reader_generation_ != generation_ || body_failed_ || reading_body_) {
    co_return std::unexpected(
        UpstreamError{UpstreamErrorKind::Body, "client request body is no longer readable", {}});
  }
  if (body_done()) co_return std::nullopt;
  reading_body_ = true;
  // The client waits for this before sending an announced body.
  if (expect_continue && !continue_sent_) {
    continue_sent_ = true;
    if (!co_await write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      reading_body_ = false;
      body_failed_ = true;
      co_return std::unexpected(
          UpstreamError{UpstreamErrorKind::Body, "client connection closed", {}});
    }
  }
  auto failed = [this](const boost::system::error_code& ec) {
    reading_body_ = false;
    body_failed_ = true;
    UpstreamError error{UpstreamErrorKind::Body, "client request body: " + ec.message(), {}};
    // A body that does not parse is the client's fault, answered and recorded as such.
    if (http1_detail::is_parse_error(ec)) {
      error.refusal =
          ProxyError::invalid_request("the client's request body is malformed: " + ec.message());
    }
    return std::unexpected(std::move(error));
  };
  // Reads ask for the buffer's free room; one sized for the head would read in small pieces.
  buffer_.reserve(kBodyChunkBytes);
  if (chunked_) {
    std::optional<std::string> data;
    if (const auto ec = co_await read_chunked(data)) co_return failed(ec);
    reading_body_ = false;
    co_return data;
  }
  for (;;) {
    auto& body = parser_->get().body();
    if (chunk_buffer_.empty()) chunk_buffer_.resize(kBodyChunkBytes);
    body.data = chunk_buffer_.data();
    body.size = chunk_buffer_.size();
    auto [ec, n] = co_await boost::beast::http::async_read(stream_, buffer_, *parser_, kToken);
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    if (ec) co_return failed(ec);
    const std::size_t got = chunk_buffer_.size() - parser_->get().body().size;
    if (got > 0) {
      reading_body_ = false;
      co_return std::optional<std::string>(std::string(chunk_buffer_.data(), got));
    }
    if (parser_->is_done()) {
      reading_body_ = false;
      co_return std::nullopt;
    }
  }
}

template <typename Stream>
Awaitable<boost::system::error_code> Http1Session<Stream>::read_chunked(
    std::optional<std::string>& data) {
  for (;;) {
    if (buffer_.size() > 0) {
      const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      auto step = chunked_->read(bytes);
      if (!step) co_return step.error();
      if (!step->data.empty()) data.emplace(step->data);
      buffer_.consume(step->used);
      if (data || chunked_->done()) co_return boost::system::error_code{};
    }
    auto [ec, n] = co_await stream_.async_read_some(
        buffer_.prepare(boost::beast::read_size(buffer_, kBodyChunkBytes)), kToken);
    buffer_.commit(n);
    if (n > 0) continue;
    if (!ec || ec == boost::asio::error::eof) co_return boost::beast::http::error::partial_message;
    co_return ec;
  }
}

template <typename Stream>
Awaitable<bool> Http1Session<Stream>::write_response(OutgoingResponse response, unsigned version,
                                                     bool head_request, bool& keep_alive) {
  const bool no_body = head_request || (response.status >= 100 && response.status < 200) ||
                       response.status == 204 || response.status == 304;
  bool chunked = false;
  if (!response.stream) {
    response.headers.remove("content-length");
    if (!(response.status >= 100 && response.status < 200) && response.status != 204) {
      response.headers.set("content-length", std::to_string(response.body.size()));
    }
  } else if (!no_body && !response.headers.contains("content-length")) {
    if (version >= 11) {
      chunked = true;
      response.headers.set("transfer-encoding", "chunked");
    } else {
      // An HTTP/1.0 client learns the end of the body from the close.
      keep_alive = false;
    }
  }
  response.headers.remove("connection");
  if (!keep_alive) {
    response.headers.set("connection", "close");
  } else if (version < 11) {
    response.headers.set("connection", "keep-alive");
  }

  std::string head =
      fmt::format("HTTP/1.{} {} {}\r\n", version >= 11 ? 1 : 0, response.status, response.reason);
  for (const auto& entry : response.headers.entries()) {
    for (const auto& value : entry.values) {
      head.append(entry.name).append(": ").append(value).append("\r\n");
    }
  }
  head.append("\r\n");
  if (!response.stream) {
    if (!no_body) head.append(response.body);
    co_return co_await write_all(std::move(head));
  }
  std::optional<std::uint64_t> declared;
  if (no_body) {
    declared = 0;
  } else if (!chunked) {
    if (auto length = response.headers.first("content-length")) {
      std::uint64_t value = 0;
      const auto* end = length->data() + length->size();
      if (auto [at, ec] = std::from_chars(length->data(), end, value);
          ec == std::errc{} && at == end) {
        declared = value;
      }
    }
  }
  // A body of announced length goes out with its head in one send: its first bytes are near,
  // and two sends cost the client a second wake-up. A body of unknown length (a stream of
  // events, say) may be long in coming, so its head goes at once.
  std::string held;
  if (declared && *declared > 0) {
    held = std::move(head);
  } else if (!co_await write_all(std::move(head))) {
    co_return false;
  }
  auto write = [this, &held](std::span<const boost::asio::const_buffer> pieces) -> Awaitable<bool> {
    if (held.empty()) co_return co_await write_pieces(pieces);
    std::vector<boost::asio::const_buffer> with_head;
    with_head.reserve(pieces.size() + 1);
    with_head.push_back(boost::asio::buffer(held));
    with_head.insert(with_head.end(), pieces.begin(), pieces.end());
    const bool sent = co_await write_pieces(with_head);
    held.clear();
    co_return sent;
  };
  const bool relayed =
      co_await relay_response_body(*response.stream, !no_body, chunked, declared, write);
  // A body that failed or ended before its first bytes still lets the client see the head.
  if (!held.empty() && !co_await write_all(std::move(held))) co_return false;
  if (!relayed) {
    // The client cannot be told in band; a cut connection is the signal.
    keep_alive = false;
    co_return false;
  }
  co_return true;
}

// Beast's own head read waits for a CRLF after a line ended by a bare LF until the idle time-out;
// this read refuses such a line as soon as it arrives.
template <typename Stream>
Awaitable<boost::system::error_code> Http1Session<Stream>::read_head() {
  namespace http = boost::beast::http;
  std::size_t scanned = 0;
  bool head_end_seen = false;
  for (;;) {
    if (buffer_.size() > 0) {
      const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      // Only the head is scanned: a body or the next request may hold any bytes.
      for (; !head_end_seen && scanned < bytes.size(); ++scanned) {
        if (bytes[scanned] != '\n') continue;
        if (scanned == 0 || bytes[scanned - 1] != '\r') co_return http::error::bad_line_ending;
        head_end_seen = scanned >= 3 && bytes[scanned - 2] == '\n' && bytes[scanned - 3] == '\r';
      }
      boost::system::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      scanned = used > scanned ? 0 : scanned - used;
      if (parser_->is_header_done()) co_return boost::system::error_code{};
      if (ec != http::error::need_more) co_return ec;
    }
    const std::size_t room = boost::beast::read_size(buffer_, kBodyChunkBytes);
    if (room == 0) co_return http::error::header_limit;
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), kToken);
    buffer_.commit(n);
    if (ec == boost::asio::error::eof) {
      co_return parser_->got_some() || buffer_.size() > 0 ? http::error::partial_message
                                                          : http::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

template <typename Stream>
Awaitable<void> Http1Session<Stream>::close_after_refusal() {
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(stream_).shutdown(boost::asio::socket_base::shutdown_send,
                                                   ignored);
  boost::asio::steady_timer drain(stream_.get_executor());
  drain.expires_after(kRefusalDrainTime);
  std::weak_ptr<Http1Session> weak = this->shared_from_this();
  drain.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto session = weak.lock()) session->close_transport();
  });
  std::vector<char> scratch(kBodyChunkBytes);
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(scratch), kToken);
    if (ec) break;
  }
  drain.cancel();
  close_transport();
}

template <typename Stream>
boost::asio::awaitable<ServeOutcome> Http1Session<Stream>::run() {
  auto self = this->shared_from_this();
  const auto& shared = context_.shared;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    ++generation_;
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeadBytes);
    parser_->body_limit(boost::none);
    chunked_.reset();
    continue_sent_ = false;
    body_failed_ = false;

    // The idle time-out covers the wait for the first byte as well, so a silent client cannot
    // keep its connection permit.
    boost::asio::steady_timer idle(executor);
    idle.expires_after(shared->idle_timeout);
    std::weak_ptr<Http1Session> weak = self;
    idle.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto session = weak.lock()) session->close_transport();
    });
    // Between requests the connection is idle: the listener may close it for a new client.
    auto idle_mark = shared->idle_connections.enter(executor, [weak] {
      if (auto session = weak.lock()) session->close_transport();
    });
    const auto ec = co_await read_head();
    idle_mark.reset();
    idle.cancel();
    std::optional<OutgoingResponse> head_refusal;
    if (ec) {
      if (ec != boost::beast::http::error::end_of_stream) {
        log_connection_ended(context_, ec.message());
      }
      head_refusal = http1_detail::head_error_response(
          ec, std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()));
      if (!head_refusal) co_return ServeOutcome{};
    } else {
      head_refusal = http1_detail::head_check_response(*parser_);
    }
    if (head_refusal) {
      bool keep_alive = false;
      if (co_await write_response(std::move(*head_refusal), 11, false, keep_alive)) {
        co_await close_after_refusal();
      }
      co_return ServeOutcome{};
    }

    if (parser_->chunked()) chunked_.emplace();
    auto& head = parser_->get();
    IncomingRequest request;
    request.verb = head.method();
    request.method = method_text(head.method(), head.method_string());
    request.target = std::string(head.target());
    request.version = http_version_from_beast(head.version());
    for (const auto& field : head) request.headers.append(field.name_string(), field.value());
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool head_request = request.verb == boost::beast::http::verb::head;
    bool expect_continue = false;
    for (const auto& value : request.headers.values("expect")) {
      if (common::ascii_lower(value) == "100-continue") expect_continue = true;
    }

    const bool on_listener = context_.origin == RequestOrigin::Listener;
    if (on_listener && request.verb == boost::beast::http::verb::connect) {
      auto decision = accept_connect(request, context_);
      std::optional<OutgoingResponse> refusal;
      if (!decision) {
        refusal = std::move(decision.error());
      } else if (auto refused = co_await refuse_connect_destination(decision->target, context_)) {
        refusal = std::move(*refused);
      } else if (!decision->intercept) {
        // No request of an undecrypted tunnel reaches the pipeline's gate: the CONNECT is gated.
        auto gated = co_await gate_connect(request, context_, decision->target);
        if (!gated) co_return ServeOutcome{};
        refusal = std::move(*gated);
      }
      if (refusal) {
        if (!co_await write_response(std::move(*refusal), version, false, keep_alive)) {
          co_return ServeOutcome{};
        }
        if (!keep_alive || !body_done()) co_return ServeOutcome{};
        continue;
      }
      bool ignored = true;
      if (!co_await write_response(to_outgoing(connect_established_response()), version, false,
                                   ignored)) {
        co_return ServeOutcome{};
      }
      ServeOutcome outcome;
      outcome.tunnel = std::move(*decision);
      outcome.leftover = boost::beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      co_return outcome;
    }

    if (!body_done()) {
      reader_generation_ = generation_;
      request.body = std::make_shared<BodyReader>(self, expect_continue);
    }
    OutgoingResponse response;
    if (on_listener) {
      response = co_await handle_outer_request(std::move(request), context_);
    } else {
      response = co_await handle_intercepted_request(std::move(request), context_);
    }
    if (response.upgrade && response.status == 101 && body_done()) {
      co_await hand_off_upgrade(std::move(response));
      co_return ServeOutcome{};
    }
    // After a body that failed to read, the stream is at no message boundary.
    if (body_failed_) keep_alive = false;
    const bool written =
        co_await write_response(std::move(response), version, head_request, keep_alive);
    if (!written) co_return ServeOutcome{};
    if (body_failed_) {
      co_await close_after_refusal();
      co_return ServeOutcome{};
    }

    // An unread body must be skipped before the next request; a body the client still waits
    // to be asked for, or one being read elsewhere, ends the connection instead.
    if (!body_done()) {
      if (reading_body_ || body_failed_ || (expect_continue && !continue_sent_)) {
        co_return ServeOutcome{};
      }
      for (;;) {
        auto chunk = co_await read_body_chunk(false);
        if (!chunk) co_return ServeOutcome{};
        if (!*chunk) break;
      }
    }
    // Readers of this request get nothing more.
    reader_generation_ = 0;
    if (!keep_alive) {
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(stream_).shutdown(boost::asio::socket_base::shutdown_send,
                                                       ignored);
      co_return ServeOutcome{};
    }
  }
}

}  // namespace tamberlow::proxy_core
