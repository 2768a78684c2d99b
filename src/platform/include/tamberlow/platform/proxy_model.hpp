#pragma once

// The system proxy as this application sees it: the records that describe one network service's
// proxy settings (with their JSON forms, kept in the ownership state file and shown to the
// interface), the rules that derive and compare them, and the interface every platform layer
// implements.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/platform/error.hpp"

namespace tamberlow::platform {

// Where the system proxy is pointed: the listener's IP address text (IPv6 without brackets).
struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;

  // Only loopback listeners on unprivileged ports: the host is checked before the port.
  std::expected<void, PlatformError> validate_local() const;

  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// The web (HTTP) or the secure web (HTTPS) proxy of a network service.
struct ProxyServerSetting {
  bool enabled = false;
  std::optional<std::string> host;
  // Never 0 when read from the system (it reads as absent).
  std::optional<std::uint16_t> port;
  bool authenticated = false;

  // "Off", "host:port", or "On (no server)".
  std::string display() const;

  friend bool operator==(const ProxyServerSetting&, const ProxyServerSetting&) = default;
};

struct SystemProxyConfiguration {
  std::optional<std::string> network_service;
  ProxyServerSetting http;
  ProxyServerSetting https;
  // In the order the system reports them.
  std::vector<std::string> bypass;
  // Only while automatic configuration is on.
  std::optional<std::string> auto_proxy_url;
  bool auto_discovery = false;
  common::Timestamp captured_at{};
  // The platform layer's own notes; a derived configuration has none.
  std::optional<nlohmann::ordered_json> platform_data;

  // What the system proxy holds while this application owns it: both proxies on the endpoint,
  // the product's own web service host bypassed. Refuses snapshots it could not put back
  // faithfully (authenticated proxies) or that a proxy switch would silently override
  // (automatic configuration).
  std::expected<SystemProxyConfiguration, PlatformError> with_endpoint(
      const ProxyEndpoint& endpoint, common::Timestamp now) const;

  // Equal in everything the system uses: capturedAt and platformData are not compared; texts
  // are compared exactly.
  bool functionally_eq(const SystemProxyConfiguration& other) const;

  friend bool operator==(const SystemProxyConfiguration&,
                         const SystemProxyConfiguration&) = default;
};

// Declaration order is part of the contract.
enum class ExternalChangeKind { None, Modified, ActiveServiceChanged };

// One implementation per platform. Every operation blocks on the platform's tools, so callers
// run them on blocking worker threads. Implementations hold no mutable state: one instance is
// shared and used from several threads at once.
class SystemProxy {
 public:
  virtual ~SystemProxy();

  virtual std::string platform() const = 0;
  // The configuration of the active network service.
  virtual std::expected<SystemProxyConfiguration, PlatformError> current_config() const = 0;
  virtual std::expected<SystemProxyConfiguration, PlatformError> config_for_service(
      const std::string& service) const = 0;
  // None when no service can be tied to the default route.
  virtual std::expected<std::optional<std::string>, PlatformError> active_service() const = 0;
  // Points the active service at the endpoint and answers what it reads back.
  virtual std::expected<SystemProxyConfiguration, PlatformError> enable(
      const ProxyEndpoint& endpoint) const = 0;
  // Turns the active service's web and secure web proxies off.
  virtual std::expected<void, PlatformError> disable() const = 0;
  // Writes the snapshot to the service it names, whichever is active now, and verifies it.
  virtual std::expected<void, PlatformError> restore(
      const SystemProxyConfiguration& snapshot) const = 0;
  // Whether the settings moved away from `expected`: another active service, or the same one
  // configured otherwise. Written once over the calls above.
  virtual std::expected<ExternalChangeKind, PlatformError> detect_external_changes(
      const SystemProxyConfiguration& expected) const;
  virtual nlohmann::ordered_json details() const;
};

// Read as arrays too: a ProxyServerSetting may end before `authenticated`, a configuration
// before `platformData`.
inline constexpr auto json_record(common::json::Tag<ProxyEndpoint>) {
  namespace j = common::json;
  return j::record<ProxyEndpoint>("ProxyEndpoint", j::required("host", &ProxyEndpoint::host),
                                  j::required("port", &ProxyEndpoint::port));
}
inline constexpr auto json_record(common::json::Tag<ProxyServerSetting>) {
  namespace j = common::json;
  return j::record<ProxyServerSetting>(
      "ProxyServerSetting", j::required("enabled", &ProxyServerSetting::enabled),
      j::optional("host", &ProxyServerSetting::host),
      j::optional("port", &ProxyServerSetting::port),
      j::defaulted("authenticated", &ProxyServerSetting::authenticated));
}
inline constexpr auto json_record(common::json::Tag<SystemProxyConfiguration>) {
  namespace j = common::json;
  using C = SystemProxyConfiguration;
  return j::record<C>(
      "SystemProxyConfiguration", j::optional("networkService", &C::network_service),
      j::required("http", &C::http), j::required("https", &C::https),
      j::required("bypass", &C::bypass), j::optional("autoProxyUrl", &C::auto_proxy_url),
      j::defaulted("autoDiscovery", &C::auto_discovery), j::required("capturedAt", &C::captured_at),
      j::defaulted("platformData", &C::platform_data));
}

}  // namespace tamberlow::platform
