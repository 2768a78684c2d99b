#pragma once

// A one-shot HTTP client on libcurl for the composer, the AI provider and the updater: HTTP/1.1
// and HTTP/2 (ALPN), straight to the destination (proxies named in the environment are ignored),
// no redirects unless a request asks for them, the project's client TLS policy, and every address
// connected to checked by the destination guard first.
//
// One multi handle driven by one thread of the client's own: every transfer shares its connection
// cache and its HTTP/2 connections. A send hands its transfer to that thread and resumes on the
// caller's executor with the result.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/tls_client_policy.hpp"

namespace tamberlow::http_client {

struct Request {
  std::string method;
  // Absolute http or https URL; sent as written (dot segments kept).
  std::string url;
  // Sent exactly as given, in order; an empty value is sent empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Only https, for the URL and for every redirect.
  bool https_only = false;
  // Redirects followed, at most this many; 0 follows none (a 3xx is the response).
  long max_redirects = 0;
};

struct Response;
// Takes the final response's body chunk by chunk instead of `Response::body` (no body limit), with
// the head already read; false ends the transfer (BodyFailed "the receiver stopped the transfer").
using BodySink = std::function<bool(const Response& head, std::string_view chunk)>;

struct Response {
  unsigned status = 0;
  proxy_core::HttpVersion version = proxy_core::HttpVersion::Http11;
  // The final head's fields as received (names as sent, raw value bytes); 1xx heads and trailers
  // are not among them.
  std::vector<std::pair<std::string, std::string>> headers;
  // At most the body limit.
  std::string body;
  // The body was cut at the limit (also when it ended exactly there).
  bool truncated = false;
};

struct SendError {
  enum class Kind {
    // No head in time, or the body not complete in time after it.
    Timeout,
    // Every address the destination resolved to was refused by the guard; `message` is its text.
    Blocked,
    // Before the head: the libcurl error's class, its text and detail; TLS errors say "tls".
    Failed,
    // While reading the body.
    BodyFailed,
  };
  Kind kind;
  std::string message;
  // The final head's status when the failure came after it (BodyFailed, or Timeout while the body
  // was read); 0 before the head.
  unsigned status = 0;
};

struct ClientOptions {
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds connect_timeout{15'000};
  // One deadline for head and body together, counted from the hand-over; when set, the two
  // timeouts above are not used.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Idle connections older than this are not reused (libcurl counts whole seconds).
  std::chrono::seconds max_idle_age{90};
  std::size_t body_limit = 10 * 1024 * 1024;
  // When set, the head and body timeouts (and the total one) are not used: a transfer may take as
  // long as it needs while it moves, and fails (Failed or BodyFailed, "timeout: ...") once no byte
  // has moved for this long.
  std::optional<std::chrono::seconds> stall_limit;
  // Test only: "host:port:address" entries that replace name resolution.
  std::vector<std::string> resolve_overrides;
};

class Client {
 public:
  // Starts the client's thread.
  Client(proxy_core::TrustAnchors trust, ClientOptions options = {});
  // Ends the transfers still running (their senders get Failed "the client was shut down") and
  // joins the thread.
  ~Client();
  // As the destructor, keeping the object: later sends get the same failure at once. Once it
  // returns the client's thread posts to no executor again, so the owner of the callers' loops
  // calls it before those loops go (the destructor may run later, when the last holder lets go).
  void stop();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  boost::asio::awaitable<std::expected<Response, SendError>> send(Request request);
  // As send, the body going to `sink` as it arrives; the result's body is empty.
  boost::asio::awaitable<std::expected<Response, SendError>> send(Request request, BodySink sink);

  const proxy_core::TrustAnchors& trust() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamberlow::http_client
