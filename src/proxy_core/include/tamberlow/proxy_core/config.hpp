#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/shared_types/settings.hpp"

namespace tamberlow::proxy_core {

// The engine's own configuration, distilled from the settings record and copied into the
// engine's shared state at start.
struct ProxyEngineConfig {
  // Canonical text of a literal loopback address.
  std::string listen_host;
  std::uint16_t listen_port = 0;
  std::uint32_t max_connections = 0;
  std::uint64_t idle_timeout_secs = 0;
  std::uint64_t request_timeout_secs = 0;
  std::uint64_t upstream_connect_timeout_secs = 0;
  std::uint64_t body_limit_bytes = 0;
  bool capture_bodies = true;
  bool intercept_https = false;
  // Forwarded but never recorded; copied unchanged from the settings.
  std::vector<std::string> excluded_hosts;
  // Tunnels to these are never decrypted; copied unchanged from the settings.
  std::vector<std::string> tls_excluded_hosts;

  // Validates the whole record, then requires the listen host to be a literal loopback address
  // on its own, so the configuration is loopback-only whoever built the settings.
  static std::expected<ProxyEngineConfig, shared_types::AppError> try_from(
      const shared_types::AppSettings& settings);

  friend bool operator==(const ProxyEngineConfig&, const ProxyEngineConfig&) = default;
};

// Trimmed of Unicode white space, leading '[' and trailing ']' and '.' dropped, ASCII lower case.
std::string normalize_match_host(std::string_view host);

// "*.D" matches D and any name ending in ".D"; any other entry matches only an equal host. Both
// sides are normalised first.
bool host_is_excluded(std::string_view host, std::span<const std::string> entries);

}  // namespace tamberlow::proxy_core
