#pragma once

// The upstream client: carries forwarded requests to origin servers over pooled connections.
// Bodies stream in both directions: the request body is pulled chunk by chunk from a source the
// caller feeds, the response body is read chunk by chunk by the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "tamberlow/proxy_core/byte_stream.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/tls_client_policy.hpp"

namespace tamberlow::proxy_core {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// Where an upstream exchange failed.
enum class UpstreamErrorKind {
  InvalidUri,
  Resolve,
  // A resolved address was refused by the destination guard; nothing was connected.
  Refused,
  Connect,
  Tls,
  Io,
  Protocol,
  // The caller's request body source failed or was abandoned.
  Body,
};

// A failure of the upstream client. `text` carries the whole chain of causes; TLS-layer failures
// always say "tls" in it so that classification finds them.
struct UpstreamError {
  UpstreamErrorKind kind = UpstreamErrorKind::Io;
  std::string text;
  // The guard's own error, for the Refused kind.
  std::optional<ProxyError> refusal;

  // The kind's name, ": " and the text.
  std::string render() const;
};

// A refusal by the destination guard passes through unchanged; otherwise the rendering decides:
// any of "tls", "certificate" or "handshake" (ASCII case-insensitive) gives the Tls kind, anything
// else the Upstream kind, both with the rendering as written.
ProxyError classify_upstream_error(UpstreamError error);

// The name-resolution seam.
class UpstreamResolver {
 public:
  virtual ~UpstreamResolver() = default;
  // The addresses of `host`, in the order to try them; an error text on failure.
  virtual Awaitable<std::expected<std::vector<boost::asio::ip::address>, std::string>> resolve(
      std::string host) = 0;
};

// The operating system's resolver, on the calling coroutine's executor.
std::shared_ptr<UpstreamResolver> make_system_resolver();

// Called on every resolved address before any connection is made.
using ResolvedAddressGuard =
    std::function<std::expected<void, ProxyError>(const boost::asio::ip::address&, std::uint16_t)>;
using SteadyClockFn = std::function<std::chrono::steady_clock::time_point()>;

// A body's chunk as its own string, or an empty optional at the end of the body.
using BodyChunk = std::expected<std::optional<std::string>, UpstreamError>;
// A body's chunk lent from a buffer its source reuses: valid until the source's next call (or
// its destruction), so a reader that relays it on needs no string of its own.
using BodyView = std::expected<std::optional<std::span<const char>>, UpstreamError>;

// Lends the chunks of `next` as views: each string is kept until the following call.
class LentChunk {
 public:
  BodyView lend(BodyChunk chunk);

 private:
  std::string kept_;
};

// A request body, pulled by the client one chunk at a time.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // The next chunk, or an empty optional at the end of the body.
  virtual Awaitable<BodyChunk> next() = 0;
  // The same chunks as `next`, lent. Pull through one of the two only. By default each chunk
  // of `next`, kept until the following call; a source with a buffer of its own lends from it.
  virtual Awaitable<BodyView> next_view();
  // The client will pull no more (its exchange ended); may be called from any thread.
  virtual void stop() {}

 private:
  LentChunk lent_;
};

// A body already in memory.
class BufferedRequestBody final : public RequestBodySource {
 public:
  explicit BufferedRequestBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Awaitable<std::expected<std::optional<std::string>, UpstreamError>> next() override;

 private:
  std::string bytes_;
  bool taken_ = false;
};

// A body the caller feeds while the client sends it. A writer that waits on a full channel is the
// back-pressure. A body that is abandoned without `finish` is never sent as complete. Safe to use
// from different threads.
class RequestBodyChannel final : public RequestBodySource {
 public:
  explicit RequestBodyChannel(boost::asio::any_io_executor executor, std::size_t capacity = 8);

  // False once the client has stopped reading (its exchange ended).
  Awaitable<bool> write(std::string chunk);
  // Marks the end of a complete body.
  Awaitable<bool> finish();
  // The body will not be completed: the client fails its exchange with the Body kind.
  void abort();

  Awaitable<std::expected<std::optional<std::string>, UpstreamError>> next() override;
  void stop() override;

 private:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  Channel channel_;
  bool ended_ = false;
};

struct UpstreamRequest {
  std::string method = "GET";
  // Absolute: scheme ("http" or "https"), authority, path and query.
  std::string uri;
  // Sent as given; a missing Host is taken from the URI. Without Content-Length a body is sent
  // chunked.
  boost::beast::http::fields headers;
  // No source means no body.
  std::shared_ptr<RequestBodySource> body;
};

class UpstreamResponseBody {
 public:
  virtual ~UpstreamResponseBody() = default;
  // The next chunk, or an empty optional at the end. Dropping the body before its end closes the
  // connection instead of pooling it.
  virtual Awaitable<BodyChunk> next() = 0;
  // The same chunks lent, as RequestBodySource::next_view does; pull through one of the two.
  virtual Awaitable<BodyView> next_view();

 private:
  LentChunk lent_;
};

// HTTP/1.0 and HTTP/1.1 as the origin's status line gave them.
enum class UpstreamProtocol { Http10, Http11, Http2 };

enum class HttpVersion;  // headers.hpp
// The version a response is recorded with.
HttpVersion recorded_version(UpstreamProtocol protocol);

struct UpstreamResponse {
  unsigned status = 0;
  std::string reason;
  boost::beast::http::fields headers;
  UpstreamProtocol protocol = UpstreamProtocol::Http11;
  // Whether the connection was TLS, and whether its certificate was verified.
  bool tls = false;
  bool tls_verified = false;
  // Whether the connection's TLS handshake resumed an earlier session of the destination.
  bool tls_resumed = false;
  // Whether a pooled connection carried the exchange.
  bool reused_connection = false;
  // Always set; an empty body ends at once.
  std::unique_ptr<UpstreamResponseBody> body;
  // After a 101 over HTTP/1.1: the connection itself, with the bytes read past the head and no
  // time-out, never pooled. Dropping it closes the connection.
  std::unique_ptr<ByteStream> upgraded;
};

inline constexpr std::size_t kMaxIdlePerDestination = 16;
inline constexpr std::chrono::seconds kPoolIdleExpiry{90};
inline constexpr std::chrono::milliseconds kFamilyFallbackDelay{300};

struct UpstreamClientOptions {
  TrustRootOptions trust;
  // Each connect: resolution, TCP and the TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // Each read or write on an established connection.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(120)};
  // Unset: the system resolver.
  std::shared_ptr<UpstreamResolver> resolver;
  // Unset: the destination policy's resolved-address check.
  ResolvedAddressGuard resolved_guard;
  // Unset: the steady clock. Only the idle expiry of the pool reads it.
  SteadyClockFn clock;
};

// One pooled HTTP client. Shared by many tasks at once; its pool synchronises internally.
class HttpClient {
 public:
  struct Impl;
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Sends the request and waits for the response head. The caller bounds the whole wait.
  Awaitable<std::expected<UpstreamResponse, UpstreamError>> send(UpstreamRequest request) const;

  // Idle pooled connections to a destination such as "http://127.0.0.1:8080", after dropping
  // the expired ones.
  std::size_t idle_connections(std::string_view destination) const;

  // A client on `executor` with the same TLS context, resolver and guard and pools of its own.
  HttpClient on_executor(boost::asio::any_io_executor executor) const;

 private:
  std::shared_ptr<Impl> impl_;
};

class UpstreamClient {
 public:
  // Blocking (it reads the platform roots): run it on the blocking pool. Every failure is of the
  // Tls kind.
  static std::expected<UpstreamClient, ProxyError> build(boost::asio::any_io_executor executor,
                                                         UpstreamClientOptions options);

  // The pipeline's client.
  const HttpClient& general() const { return general_; }
  // The WebSocket handshake client: it offers no ALPN, so servers always answer in HTTP/1.1.
  const HttpClient& http1() const { return http1_; }

  const TrustLoadReport& trust_report() const { return trust_report_; }

  // Both clients moved to `executor`, with pools of their own: one per event loop, so that a
  // loop's connections never wait on another loop's.
  UpstreamClient on_executor(boost::asio::any_io_executor executor) const;

 private:
  UpstreamClient(HttpClient general, HttpClient http1, TrustLoadReport report)
      : general_(std::move(general)), http1_(std::move(http1)), trust_report_(report) {}

  HttpClient general_;
  HttpClient http1_;
  TrustLoadReport trust_report_;
};

}  // namespace tamberlow::proxy_core
