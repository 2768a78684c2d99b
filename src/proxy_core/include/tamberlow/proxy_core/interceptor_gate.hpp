#pragma once

// The interceptor in front of the proxy: while it is on, a request that no remembered rule lets
// through is refused or held until the user decides.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"
#include "tamberlow/proxy_core/target.hpp"

namespace tamberlow::proxy_core {

// A refusal: a short label for the record and the body of the 403 answer.
struct InterceptorBlock {
  std::string label;
  std::string body;

  friend bool operator==(const InterceptorBlock&, const InterceptorBlock&) = default;
};

// 403, text/plain, never cached.
OutgoingResponse interceptor_denied_response(std::string body);

// How a CONNECT is shown to the interceptor: "https://" and the authority for port 443, else
// "connect://" and the authority; the authority always carries the port.
std::string connect_gate_url(const ConnectTarget& target);

// The gate of a request read from a client connection, raced against the client going away,
// which is an I/O error: the request ends with nothing answered or recorded.
boost::asio::awaitable<std::expected<std::optional<InterceptorBlock>, ProxyError>> gate_request(
    const RequestContext& context, const HeaderMap& headers, std::string_view method,
    std::string_view url, std::string_view host, std::string_view path);

// The gate of a CONNECT whose tunnel is not decrypted: the refusal to answer, or nothing; an
// error when the client went away.
boost::asio::awaitable<std::expected<std::optional<OutgoingResponse>, ProxyError>> gate_connect(
    const IncomingRequest& request, const RequestContext& context, const ConnectTarget& target);

// The gate of a tunnel meant for decryption whose bytes are neither TLS nor HTTP: true when it
// may be relayed; false when refused or when the client went away.
boost::asio::awaitable<bool> gate_opaque_tunnel(const TunnelRequest& request);

// `url` without its query and fragment, for logs that outlive the traffic.
std::string url_for_log(std::string_view url);

}  // namespace tamberlow::proxy_core
