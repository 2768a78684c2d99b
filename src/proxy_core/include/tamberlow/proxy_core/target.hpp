#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tamberlow/proxy_core/error.hpp"

namespace tamberlow::proxy_core {

using PlainResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The destination of a CONNECT.
struct ConnectTarget {
  // No brackets, no trailing dots, ASCII lower case.
  std::string host;
  // Never 0.
  uint16_t port = 0;

  static std::expected<ConnectTarget, ProxyError> from_authority(std::string_view authority);

  // host:port, the host in square brackets when it contains a colon and an IPv6 zone's "%"
  // written "%25", as in the authority it came from.
  std::string authority() const;

  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// host:port, the host in square brackets when it contains a colon.
std::string join_host_port(std::string_view host, uint16_t port);

// The guard every outgoing destination passes: CONNECT targets, forwarded requests, rule targets
// and the request composer.
struct DestinationPolicy {
  // The port the engine's own listener is bound to.
  uint16_t listen_port = 0;

  std::expected<ConnectTarget, ProxyError> validate_connect(
      std::optional<std::string_view> authority) const;

  // Checks a host as written: literal addresses against the blocked table and the own listener,
  // names against the cloud metadata names. No name resolution happens here.
  std::expected<void, ProxyError> validate_destination(std::string_view host, uint16_t port) const;

  // The literal check cannot see where a name resolves to, so every connection to a resolved
  // address passes this before connecting: a name pointing at a metadata or link-local address,
  // or back at the own listener, is refused here.
  std::expected<void, ProxyError> validate_resolved(const boost::asio::ip::address& address,
                                                    uint16_t port) const;
};

// Unspecified, broadcast, multicast, link-local and the metadata-only addresses; an IPv4-mapped
// IPv6 address is judged by its IPv4 address. Loopback and private ranges are not refused.
bool is_blocked_address(const boost::asio::ip::address& address);

// Exact match after normalisation (no brackets, no trailing dots, lower case).
bool is_cloud_metadata_host(std::string_view normalized_host);

// 200 with Proxy-Agent and an empty body.
PlainResponse connect_established_response();

// The kind's status with "Tamberlow: ", the public message and a line feed as a plain-text body.
PlainResponse error_response(const ProxyError& error);

// The normalised host of a request's authority; an empty host is left for validate_destination.
std::expected<std::string, ProxyError> authority_host(std::optional<std::string_view> authority);

// The port written in the URI's authority; otherwise 443 for "https" and 80 for anything else.
uint16_t authority_port(std::string_view uri, std::string_view scheme);

// The absolute URI to forward a request to. `scheme` is that of the connection the request came
// on ("http" or "https"); `tunnel` is set for requests read inside a CONNECT tunnel; `host_header`
// is the first Host value when there is one.
std::expected<std::string, ProxyError> resolve_absolute_uri(
    std::string_view uri, std::string_view scheme, const std::optional<ConnectTarget>& tunnel,
    std::optional<std::string_view> host_header);

// A forwarded request's destination, parsed once from its absolute URI; the pipeline carries it
// from the destination checks to the record and the upstream send.
struct RequestTarget {
  // scheme "://" authority path ["?" query]
  std::string uri;
  // Lower case; "http" when the URI names none.
  std::string scheme;
  // As written in the URI.
  std::string authority;
  // Normalised: no brackets, no trailing dots, lower case.
  std::string host;
  uint16_t port = 0;
  // Without the query; "/" when the URI has none.
  std::string path;

  // The URI as resolve_absolute_uri or a rule target gives it. Fails as authority_host does.
  static std::expected<RequestTarget, ProxyError> parse(std::string uri);
};

}  // namespace tamberlow::proxy_core
