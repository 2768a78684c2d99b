#include "tamberlow/proxy_core/target.hpp"

#include <algorithm>

#include <array>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "http/headers_internal.hpp"
#include "http/target_internal.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::proxy_core {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

constexpr std::array<std::string_view, 5> kMetadataHosts{
    "metadata.google.internal", "metadata.goog", "metadata.azure.com", "instance-data",
    "instance-data.ec2.internal"};

constexpr std::size_t kMaxHostLength = 253;

bool is_blocked_v4(const address_v4& v4) {
  const auto bytes = v4.to_bytes();
  if (v4.is_unspecified()) return true;
  if (v4 == address_v4::broadcast()) return true;
  if ((bytes[0] & 0xF0) == 224) return true;
  if (bytes[0] == 169 && bytes[1] == 254) return true;
  return bytes == address_v4::bytes_type{100, 100, 100, 200};
}

// A mapped ::ffff:a.b.c.d reaches a.b.c.d, so both tables judge it as that IPv4 address.
address unmapped(const address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()));
  }
  return addr;
}

bool is_loopback(const address& addr) {
  const auto plain = unmapped(addr);
  if (plain.is_v4()) return plain.to_v4().to_bytes()[0] == 127;
  return plain.to_v6() == address_v6::loopback();
}

std::expected<void, ProxyError> check_address(const address& addr, uint16_t port,
                                              uint16_t listen_port) {
  if (is_loopback(addr) && port == listen_port) {
    return std::unexpected(
        ProxyError::destination_blocked("refusing a proxy connection to its own listener"));
  }
  if (is_blocked_address(addr)) {
    return std::unexpected(ProxyError::destination_blocked(
        "address " + addr.to_string() +
        " is link-local, multicast, unspecified, or metadata-only"));
  }
  return {};
}

std::string normalized_authority_host(std::string_view authority) {
  const auto parts = detail::split_authority(authority);
  // A malformed port does not change which host the authority names.
  std::string_view host;
  if (parts) {
    host = parts->host;
  } else if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  return common::ascii_lower(detail::strip_host_decorations(host));
}

std::string path_or_root(const detail::UriParts& parts) {
  std::string path_and_query(parts.path);
  if (parts.query) {
    path_and_query += '?';
    path_and_query += *parts.query;
  }
  if (path_and_query.empty()) return "/";
  return path_and_query;
}

// An absolute URI can carry only an empty path or one that starts with '/'.
bool starts_as_path(std::string_view path) {
  return path.empty() || path.front() == '/';
}

ProxyError invalid_uri() {
  return ProxyError::invalid_request("request URI is invalid");
}

}  // namespace

std::expected<ConnectTarget, ProxyError> ConnectTarget::from_authority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(
        ProxyError::invalid_connect_target("CONNECT authority must not contain user info"));
  }
  auto host = normalized_authority_host(authority);
  if (host.empty()) {
    return std::unexpected(
        ProxyError::invalid_connect_target("CONNECT requires a destination host"));
  }
  const auto parts = detail::split_authority(authority);
  // A CONNECT names its port; no default is guessed.
  if (!parts || !parts->port) {
    return std::unexpected(
        ProxyError::invalid_connect_target("CONNECT requires host:port authority"));
  }
  // An IPv6 zone is written "%25" in an authority; the resolver wants "%". Only a bracketed
  // literal has a zone: a name keeps its text as written.
  if (const auto zone = host.find("%25"); zone != std::string::npos && authority.starts_with('[')) {
    host.replace(zone, 3, "%");
  }
  const uint16_t port = *parts->port;
  if (port == 0) {
    return std::unexpected(ProxyError::invalid_connect_target("CONNECT port must not be zero"));
  }
  return ConnectTarget{std::move(host), port};
}

std::string ConnectTarget::authority() const {
  // As an authority writes it, so that the text reads back as this target: a zone's "%" is "%25".
  if (const auto zone = host.find('%');
      zone != std::string::npos && host.find(':') != std::string::npos) {
    std::string written = host;
    written.replace(zone, 1, "%25");
    return join_host_port(written, port);
  }
  return join_host_port(host, port);
}

std::string join_host_port(std::string_view host, uint16_t port) {
  std::string text;
  if (host.find(':') != std::string_view::npos) {
    text += '[';
    text += host;
    text += ']';
  } else {
    text += host;
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

std::expected<ConnectTarget, ProxyError> DestinationPolicy::validate_connect(
    std::optional<std::string_view> authority) const {
  if (!authority) {
    return std::unexpected(
        ProxyError::invalid_connect_target("CONNECT requires host:port authority"));
  }
  auto target = ConnectTarget::from_authority(*authority);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto valid = validate_destination(target->host, target->port); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // A name or an address literal; anything else ("*") would reach the resolver as a wildcard.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  const bool host_valid =
      std::ranges::any_of(target->host, alnum) && std::ranges::all_of(target->host, [&](char c) {
        return alnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
      });
  if (!host_valid) {
    return std::unexpected(
        ProxyError::invalid_connect_target("CONNECT destination host is invalid"));
  }
  return target;
}

std::expected<void, ProxyError> DestinationPolicy::validate_destination(std::string_view host,
                                                                        uint16_t port) const {
  const auto stripped = detail::strip_host_decorations(common::trim_unicode_whitespace(host));
  if (stripped.empty()) {
    return std::unexpected(ProxyError::invalid_request("destination host is invalid"));
  }
  const auto normalized = common::ascii_lower(stripped);
  if (normalized.size() > kMaxHostLength) {
    return std::unexpected(ProxyError::invalid_request("destination host is invalid"));
  }
  if (normalized.find_first_of("/@ ") != std::string::npos) {
    return std::unexpected(
        ProxyError::invalid_request("destination host contains invalid characters"));
  }
  if (const auto literal = detail::parse_ip_literal(normalized)) {
    if (auto checked = check_address(*literal, port, listen_port); !checked) return checked;
  } else if (is_cloud_metadata_host(normalized)) {
    return std::unexpected(ProxyError::destination_blocked("cloud metadata hostname is blocked"));
  }
  if (port == 0) {
    return std::unexpected(ProxyError::invalid_connect_target("destination port must not be zero"));
  }
  return {};
}

std::expected<void, ProxyError> DestinationPolicy::validate_resolved(const address& addr,
                                                                     uint16_t port) const {
  if (auto checked = check_address(addr, port, listen_port); !checked) return checked;
  if (port == 0) {
    return std::unexpected(ProxyError::invalid_connect_target("destination port must not be zero"));
  }
  return {};
}

bool is_blocked_address(const address& addr) {
  const auto plain = unmapped(addr);
  if (plain.is_v4()) return is_blocked_v4(plain.to_v4());
  const auto v6 = plain.to_v6();
  const auto bytes = v6.to_bytes();
  if (v6.is_unspecified()) return true;
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;
  if (bytes[0] == 0xFF) return true;
  static const auto kEc2Metadata = boost::asio::ip::make_address_v6("fd00:ec2::254");
  return v6 == kEc2Metadata;
}

bool is_cloud_metadata_host(std::string_view normalized_host) {
  for (const auto name : kMetadataHosts) {
    if (normalized_host == name) return true;
  }
  return false;
}

PlainResponse connect_established_response() {
  PlainResponse response{http::status::ok, 11};
  response.set("Proxy-Agent", "Tamberlow");
  response.prepare_payload();
  return response;
}

PlainResponse error_response(const ProxyError& error) {
  PlainResponse response;
  response.version(11);
  response.result(error.status());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = "Tamberlow: " + error.public_message() + "\n";
  response.prepare_payload();
  return response;
}

std::expected<std::string, ProxyError> authority_host(std::optional<std::string_view> authority) {
  if (!authority || authority->empty()) {
    return std::unexpected(ProxyError::invalid_request("request has no destination authority"));
  }
  if (authority->find('@') != std::string_view::npos) {
    return std::unexpected(
        ProxyError::invalid_request("request authority must not contain user info"));
  }
  return normalized_authority_host(*authority);
}

uint16_t authority_port(std::string_view uri, std::string_view scheme) {
  if (const auto parts = detail::split_uri(uri); parts && parts->authority) {
    auto host_port = *parts->authority;
    if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
      host_port = host_port.substr(at + 1);
    }
    if (const auto split = detail::split_authority(host_port); split && split->port) {
      return *split->port;
    }
  }
  return scheme == "https" ? 443 : 80;
}

std::expected<RequestTarget, ProxyError> RequestTarget::parse(std::string uri) {
  const auto parts = detail::split_uri(uri);
  RequestTarget target;
  target.scheme = parts && parts->scheme ? common::ascii_lower(*parts->scheme) : "http";
  auto host = authority_host(parts ? parts->authority : std::nullopt);
  if (!host) return std::unexpected(host.error());
  target.host = std::move(*host);
  target.authority = std::string(*parts->authority);
  target.port = authority_port(uri, target.scheme);
  target.path = parts->path.empty() ? "/" : std::string(parts->path);
  target.uri = std::move(uri);
  return target;
}

std::expected<std::string, ProxyError> resolve_absolute_uri(
    std::string_view uri, std::string_view scheme, const std::optional<ConnectTarget>& tunnel,
    std::optional<std::string_view> host_header) {
  const auto parts = detail::split_uri(uri);
  if (!parts) return std::unexpected(invalid_uri());

  if (parts->scheme && parts->authority) {
    // The scheme is case-insensitive, so it is compared in its lower-case form.
    const auto uri_scheme = common::ascii_lower(*parts->scheme);
    if (uri_scheme != scheme) {
      return std::unexpected(ProxyError::invalid_request("request scheme " + uri_scheme +
                                                         " does not match the connection scheme " +
                                                         std::string(scheme)));
    }
    if (parts->authority->empty() || !starts_as_path(parts->path)) {
      return std::unexpected(invalid_uri());
    }
    return std::string(scheme) + "://" + std::string(*parts->authority) + path_or_root(*parts);
  }

  if (!tunnel && scheme == "http") {
    return std::unexpected(
        ProxyError::invalid_request("forward proxy requests must use an absolute URL"));
  }
  std::string authority;
  if (host_header && detail::is_visible_ascii(*host_header)) {
    authority = *host_header;
  } else if (tunnel) {
    authority = tunnel->authority();
  } else {
    return std::unexpected(
        ProxyError::invalid_request("intercepted request is missing a Host header"));
  }
  if (!detail::is_valid_authority(authority) || parts->authority || !starts_as_path(parts->path)) {
    return std::unexpected(invalid_uri());
  }
  return std::string(scheme) + "://" + authority + path_or_root(*parts);
}

}  // namespace tamberlow::proxy_core
