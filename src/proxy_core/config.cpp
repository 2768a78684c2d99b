#include "tamberlow/proxy_core/config.hpp"

#include "http/headers_internal.hpp"
#include "http/target_internal.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::proxy_core {

std::expected<ProxyEngineConfig, shared_types::AppError> ProxyEngineConfig::try_from(
    const shared_types::AppSettings& settings) {
  using shared_types::AppError;
  if (auto valid = settings.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const auto address =
      detail::parse_ip_literal(common::trim_unicode_whitespace(settings.proxy.listen_host));
  if (!address) {
    return std::unexpected(AppError::configuration("listen host must be a literal IP address"));
  }
  // A mapped ::ffff:127.0.0.1 is an IPv6 address and not ::1, so it is refused here.
  const bool loopback = address->is_v4()
                            ? address->to_v4().to_bytes()[0] == 127
                            : address->to_v6() == boost::asio::ip::address_v6::loopback();
  if (!loopback) {
    return std::unexpected(
        AppError::configuration("proxy engine refuses to bind a non-loopback address"));
  }
  ProxyEngineConfig config;
  config.listen_host = address->to_string();
  config.listen_port = settings.proxy.listen_port;
  config.max_connections = settings.proxy.max_connections;
  config.idle_timeout_secs = settings.proxy.idle_timeout_secs;
  config.request_timeout_secs = settings.proxy.request_timeout_secs;
  config.upstream_connect_timeout_secs = settings.proxy.upstream_connect_timeout_secs;
  config.body_limit_bytes = settings.capture.body_limit_bytes;
  config.capture_bodies = !settings.capture.metadata_only;
  config.intercept_https = settings.tls.intercept_https;
  config.excluded_hosts = settings.capture.excluded_hosts;
  config.tls_excluded_hosts = settings.tls.excluded_hosts;
  return config;
}

std::string normalize_match_host(std::string_view host) {
  return common::ascii_lower(detail::strip_host_decorations(common::trim_unicode_whitespace(host)));
}

bool host_is_excluded(std::string_view host, std::span<const std::string> entries) {
  const auto normalized = normalize_match_host(host);
  for (const auto& raw : entries) {
    const auto entry = normalize_match_host(raw);
    if (entry.starts_with("*.")) {
      const std::string_view domain = std::string_view(entry).substr(2);
      if (normalized == domain) return true;
      if (normalized.size() > domain.size() && normalized.ends_with(domain) &&
          normalized[normalized.size() - domain.size() - 1] == '.') {
        return true;
      }
    } else if (normalized == entry) {
      return true;
    }
  }
  return false;
}

}  // namespace tamberlow::proxy_core
