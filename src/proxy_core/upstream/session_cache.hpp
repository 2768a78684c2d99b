#pragma once

// Client TLS sessions kept per destination, so that a new connection to an origin resumes its
// last session instead of a full handshake. One cache serves a client on every event loop: a
// session arrives on whichever loop reads the server's ticket.

#include <openssl/ssl.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tamberlow::proxy_core::upstream_detail {

class TlsSessionCache : public std::enable_shared_from_this<TlsSessionCache> {
 public:
  // Sessions kept per destination: enough for the connections a pool opens at once.
  static constexpr std::size_t kSessionsPerDestination = 4;
  static constexpr std::size_t kMaxDestinations = 1024;

  TlsSessionCache() = default;
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;
  ~TlsSessionCache();

  // Makes `context` hand the sessions of its connections to their connection's cache.
  static void install(SSL_CTX* context);

  // Before the handshake of `ssl`: offers a kept session of `destination`, if any, and files the
  // sessions this connection receives under `destination`. Each kept session is offered once
  // (a server may refuse a ticket seen before); every connection brings new ones.
  void prepare(SSL* ssl, const std::string& destination);

  std::size_t kept(const std::string& destination);

 private:
  static int on_new_session(SSL* ssl, SSL_SESSION* session);
  void keep(const std::string& destination, SSL_SESSION* session);

  std::mutex mutex_;
  // Owned references, newest last.
  std::map<std::string, std::deque<SSL_SESSION*>, std::less<>> sessions_;
};

}  // namespace tamberlow::proxy_core::upstream_detail
