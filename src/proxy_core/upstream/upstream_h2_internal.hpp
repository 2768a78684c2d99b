#pragma once

// HTTP/2 to origins that choose it by ALPN: one multiplexed connection per origin, shared by
// every request to it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "tamberlow/proxy_core/upstream.hpp"
#include "upstream/upstream_internal.hpp"

namespace tamberlow::proxy_core::upstream_detail {

using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;
// A strand, or an event loop's executor (see the HTTP/1.1 connection's Strand).
using H2Strand = boost::asio::any_io_executor;

class H2Connection;
class H2Pool;

// The right to connect to an origin while other requests to it wait to share the result. Giving
// it up (destroying it) without adopting a connection lets the next waiter connect.
class H2Ticket {
 public:
  H2Ticket(std::weak_ptr<H2Pool> pool, std::string key)
      : pool_(std::move(pool)), key_(std::move(key)) {}
  H2Ticket(H2Ticket&& other) noexcept = default;
  H2Ticket& operator=(H2Ticket&&) = delete;
  H2Ticket(const H2Ticket&) = delete;
  ~H2Ticket();

  // The connection came up as HTTP/1.1: later requests to the origin do not wait for connects.
  void spoke_http1() { http1_ = true; }

 private:
  friend class H2Pool;
  std::weak_ptr<H2Pool> pool_;
  std::string key_;
  bool http1_ = false;
};

// HTTP/2 connections per destination. Thread-safe.
class H2Pool : public std::enable_shared_from_this<H2Pool> {
 public:
  H2Pool(SteadyClockFn clock, std::chrono::milliseconds io_timeout)
      : clock_(std::move(clock)), io_timeout_(io_timeout) {}
  // Closes every connection, in-flight streams included: the client is going away.
  ~H2Pool();

  struct Acquired {
    // A connection that takes new streams.
    std::shared_ptr<H2Connection> connection;
    // Otherwise, when set, the caller connects on behalf of those that wait; when neither is
    // set the origin is known to speak HTTP/1.1.
    std::optional<H2Ticket> ticket;
  };
  // Waits while another request connects to an origin that may speak HTTP/2.
  Awaitable<Acquired> acquire(std::string key);

  // Takes over a TLS stream on which the server chose "h2"; the waiters share it.
  std::shared_ptr<H2Connection> adopt(std::optional<H2Ticket> ticket, const std::string& key,
                                      H2Strand strand, TlsStream stream, bool verified);

 private:
  friend class H2Ticket;
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Origin {
    std::vector<std::shared_ptr<H2Connection>> connections;
    bool connecting = false;
    bool http1 = false;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  void release(const std::string& key, bool http1);
  // Under the lock; the dropped ones are closed by the caller outside it.
  void purge(Origin& origin, std::vector<std::shared_ptr<H2Connection>>& dropped);

  SteadyClockFn clock_;
  std::chrono::milliseconds io_timeout_;
  std::mutex mutex_;
  std::map<std::string, Origin, std::less<>> origins_;
};

struct H2Failure {
  UpstreamError error;
  // The request back, when the server refused its stream unread and takes no more streams there.
  std::optional<UpstreamRequest> retry;
};

struct H2Sent {
  std::expected<UpstreamResponse, UpstreamError> response;
  // Set when the request may go again on another connection: refused unread by a pooled
  // connection that takes no more streams (a GOAWAY raced it). Each retry uses up such a
  // connection, so retries end.
  std::optional<UpstreamRequest> retry;
};

// Sends one request on `connection` and waits for the response head. `reused`: the connection was
// pooled before this request.
Awaitable<H2Sent> send_h2(std::shared_ptr<H2Connection> connection, UpstreamRequest request,
                          Target target, std::optional<std::uint64_t> declared_length, bool reused);

// Response body bytes received and not yet read by the consumer.
std::size_t h2_buffered_bytes(const UpstreamResponseBody& body);

// The window each stream offers: what a reader that stopped reading holds of its body at most.
inline constexpr std::size_t kH2StreamWindowBytes = 1024 * 1024;

}  // namespace tamberlow::proxy_core::upstream_detail
