#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "tamberlow/traffic_storage/error.hpp"

namespace tamberlow::proxy_core {

// Declaration order is part of the contract: the status table is indexed by it.
enum class ProxyErrorKind {
  Io,
  Bind,
  Upstream,
  UpstreamTimeout,
  Tls,
  InvalidConnectTarget,
  DestinationBlocked,
  InvalidRequest,
  Capture,
  Storage,
  ShuttingDown,
  Internal,
};

// The engine's one error. Every kind has a display text for logs and the command layer, a public
// message (the only text a proxy client ever sees) and the HTTP status of its error response.
class ProxyError {
 public:
  static ProxyError io(const boost::system::error_code& error);
  static ProxyError io(const std::error_code& error);
  // An I/O error already turned into text (the display text of the underlying error).
  static ProxyError io(std::string error_text);
  static ProxyError bind(std::string detail);
  static ProxyError upstream(std::string detail);
  static ProxyError upstream_timeout();
  static ProxyError tls(std::string detail);
  static ProxyError invalid_connect_target(std::string detail);
  static ProxyError destination_blocked(std::string detail);
  static ProxyError invalid_request(std::string detail);
  static ProxyError capture(std::string detail);
  static ProxyError storage(const traffic_storage::StorageError& error);
  // A storage error already turned into its display text.
  static ProxyError storage(std::string storage_error_text);
  static ProxyError shutting_down();
  static ProxyError internal(std::string detail);

  ProxyErrorKind kind() const { return kind_; }
  // The payload text; empty for the kinds without one.
  const std::string& detail() const { return detail_; }

  // Display text: the kind's fixed prefix followed directly by the payload.
  std::string to_string() const;
  // Only the guard and parser kinds pass their own words; the rest are reduced to fixed phrases
  // so upstream, storage and internal details never reach a proxy client.
  std::string public_message() const;
  unsigned status() const;

  friend bool operator==(const ProxyError&, const ProxyError&) = default;

 private:
  ProxyError(ProxyErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ProxyErrorKind kind_;
  std::string detail_;
};

// The HTTP status of an error response of the given kind.
unsigned status_of(ProxyErrorKind kind);
std::string_view kind_name(ProxyErrorKind kind);

}  // namespace tamberlow::proxy_core
