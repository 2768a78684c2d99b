#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tamberlow/proxy_core/upstream.hpp"

namespace tamberlow::proxy_core::upstream_detail {

// An absolute request URI taken apart for the wire.
struct Target {
  // "http" or "https".
  std::string scheme;
  // Lower case, without brackets.
  std::string host;
  std::uint16_t port = 0;
  // The Host header value: the host (bracketed when it has a colon) and a non-default port.
  std::string host_header;
  // Path and query, at least "/".
  std::string origin_form;
  // The pool's destination: scheme, "://", bracketed host, ":" and port.
  std::string pool_key;
};

std::expected<Target, UpstreamError> parse_target(std::string_view uri);

}  // namespace tamberlow::proxy_core::upstream_detail
