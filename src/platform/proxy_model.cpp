#include "tamberlow/platform/proxy_model.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tamberlow/common/text.hpp"
#include "tamberlow/common/version.hpp"

namespace tamberlow::platform {
namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "::1" || host == "[::1]" || host == "127.0.0.1") return true;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
    return (reinterpret_cast<const unsigned char*>(&v4.s_addr))[0] == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

bool same_setting(const ProxyServerSetting& a, const ProxyServerSetting& b) {
  return a.enabled == b.enabled && a.authenticated == b.authenticated && a.host == b.host &&
         a.port == b.port;
}

}  // namespace

std::expected<void, PlatformError> ProxyEndpoint::validate_local() const {
  if (!is_loopback_host(common::trim_unicode_whitespace(host)))
    return std::unexpected(
        PlatformError::invalid_configuration("system proxy endpoint must be a loopback address"));
  if (port < 1024)
    return std::unexpected(
        PlatformError::invalid_configuration("system proxy port must be 1024 or higher"));
  return {};
}

std::string ProxyServerSetting::display() const {
  if (!enabled) return "Off";
  if (host && port) return fmt::format("{}:{}", *host, *port);
  return "On (no server)";
}

std::expected<SystemProxyConfiguration, PlatformError> SystemProxyConfiguration::with_endpoint(
    const ProxyEndpoint& endpoint, common::Timestamp now) const {
  if (auto valid = endpoint.validate_local(); !valid) return std::unexpected(valid.error());
  if (http.authenticated || https.authenticated)
    return std::unexpected(PlatformError::unsupported(
        "this network service uses an authenticated proxy and will not be modified"));
  if (auto_proxy_url || auto_discovery)
    return std::unexpected(PlatformError::unsupported(
        "automatic proxy configuration is enabled and will not be replaced"));

  SystemProxyConfiguration derived = *this;
  const ProxyServerSetting ours{.enabled = true, .host = endpoint.host, .port = endpoint.port};
  derived.http = ours;
  derived.https = ours;
  const std::string_view own_host = common::web_service_host();
  const bool listed = std::any_of(bypass.begin(), bypass.end(), [&](const std::string& entry) {
    return common::ascii_iequals(entry, own_host);
  });
  if (!listed) derived.bypass.emplace_back(own_host);
  derived.auto_proxy_url.reset();
  derived.auto_discovery = false;
  derived.captured_at = now;
  derived.platform_data.reset();
  return derived;
}

bool SystemProxyConfiguration::functionally_eq(const SystemProxyConfiguration& other) const {
  return network_service == other.network_service && same_setting(http, other.http) &&
         same_setting(https, other.https) && bypass == other.bypass &&
         auto_proxy_url == other.auto_proxy_url && auto_discovery == other.auto_discovery;
}

SystemProxy::~SystemProxy() = default;

nlohmann::ordered_json SystemProxy::details() const {
  return nullptr;
}

std::expected<ExternalChangeKind, PlatformError> SystemProxy::detect_external_changes(
    const SystemProxyConfiguration& expected) const {
  auto service = active_service();
  if (!service) return std::unexpected(service.error());
  if (!expected.network_service) return ExternalChangeKind::Modified;
  if (!*service || **service != *expected.network_service)
    return ExternalChangeKind::ActiveServiceChanged;
  auto current = config_for_service(**service);
  if (!current) return std::unexpected(current.error());
  return current->functionally_eq(expected) ? ExternalChangeKind::None
                                            : ExternalChangeKind::Modified;
}

}  // namespace tamberlow::platform
