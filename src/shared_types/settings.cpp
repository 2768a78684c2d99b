#include "tamberlow/shared_types/settings.hpp"

#include "tamberlow/common/text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <optional>

namespace tamberlow::shared_types {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBodyLimitMin = 1024;
constexpr std::uint64_t kBodyLimitMax = 512 * kMiB;
constexpr std::uint64_t kStorageLimitMin = 100 * kMiB;
constexpr std::uint64_t kStorageLimitMax = 1024 * 1024 * kMiB;
constexpr std::size_t kMaxHostBytes = 253;

SettingsResult fail(std::string message) {
  return std::unexpected(AppError::configuration(std::move(message)));
}

// Dotted decimal with exactly four parts, each 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> parts{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    parts[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return parts;
}

enum class HostKind { NotAnAddress, Loopback, Other };

HostKind classify_listen_host(std::string_view host) {
  if (auto v4 = parse_ipv4(host)) return (*v4)[0] == 127 ? HostKind::Loopback : HostKind::Other;
  // The standard IPv6 text form, "::" and a dotted tail included; brackets, zones and ports are
  // refused by the parser.
  const std::string copy(host);
  in6_addr addr{};
  if (copy.find('%') != std::string::npos || inet_pton(AF_INET6, copy.c_str(), &addr) != 1)
    return HostKind::NotAnAddress;
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(&addr, kLoopback.data(), kLoopback.size()) == 0 ? HostKind::Loopback
                                                                     : HostKind::Other;
}

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
}

template <class T>
std::expected<T, SettingsReadError> read_text(std::string_view text) {
  return common::json::from_text<T>(text);
}

template <class T>
std::expected<T, SettingsReadError> read_value(const nlohmann::ordered_json& value) {
  return common::json::from_value<T>(value);
}

}  // namespace

SettingsResult validate_host_list(std::string_view label, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    const std::string_view trimmed = common::trim_unicode_whitespace(entry);
    if (trimmed.empty()) return fail(fmt::format("{} entries must not be empty", label));
    if (trimmed.size() > kMaxHostBytes)
      return fail(fmt::format("{} '{}' is longer than 253 characters", label, trimmed));
    for (char c : trimmed) {
      if (!is_host_char(c))
        return fail(fmt::format("{} '{}' contains unsupported characters", label, trimmed));
    }
  }
  return {};
}

SettingsResult ProxySettings::validate() const {
  switch (classify_listen_host(common::trim_unicode_whitespace(listen_host))) {
    case HostKind::NotAnAddress:
      return fail("listen host must be a literal IP address; hostnames are not accepted");
    case HostKind::Other:
      return fail("the proxy may only bind to a loopback address (127.0.0.1 or ::1)");
    case HostKind::Loopback:
      break;
  }
  if (listen_port < 1024) return fail("listen port must be 1024 or higher");
  if (max_connections < 1 || max_connections > 10000)
    return fail("maximum connections must be between 1 and 10,000");
  if (idle_timeout_secs < 1 || idle_timeout_secs > 3600)
    return fail("idle timeout must be between 1 and 3,600 seconds");
  if (request_timeout_secs < 1 || request_timeout_secs > 3600)
    return fail("request timeout must be between 1 and 3,600 seconds");
  if (upstream_connect_timeout_secs < 1 || upstream_connect_timeout_secs > 300)
    return fail("upstream connect timeout must be between 1 and 300 seconds");
  return validate_host_list("bypass host", bypass_hosts);
}

SettingsResult CaptureSettings::validate() const {
  if (body_limit_bytes < kBodyLimitMin || body_limit_bytes > kBodyLimitMax)
    return fail(
        fmt::format("body capture limit must be between 1 KiB and {} MiB", kBodyLimitMax / kMiB));
  if (retention_days < 1 || retention_days > 365)
    return fail("retention must be between 1 and 365 days");
  if (storage_limit_bytes < kStorageLimitMin || storage_limit_bytes > kStorageLimitMax)
    return fail("storage limit must be between 100 MiB and 1 TiB");
  if (event_queue_capacity < 100 || event_queue_capacity > 1000000)
    return fail("event queue capacity must be between 100 and 1,000,000");
  return validate_host_list("excluded host", excluded_hosts);
}

SettingsResult NetworkSettings::validate() const {
  if (bandwidth_kbps < 8 || bandwidth_kbps > 1000000)
    return fail("throttle bandwidth must be between 8 and 1,000,000 kbps");
  if (latency_ms > 60000) return fail("throttle latency must be 60,000 ms or less");
  // Written so that NaN fails too.
  if (!(packet_loss_percent >= 0.0f && packet_loss_percent <= 100.0f))
    return fail("packet loss must be between 0 and 100 percent");
  return {};
}

SettingsResult AppSettings::validate() const {
  if (version != kSupportedVersion)
    return fail(
        fmt::format("unsupported settings version {}, expected {}", version, kSupportedVersion));
  if (auto r = proxy.validate(); !r) return r;
  if (auto r = capture.validate(); !r) return r;
  if (auto r = validate_host_list("TLS excluded host", tls.excluded_hosts); !r) return r;
  return network.validate();
}

std::string serialize_app_settings(const AppSettings& settings) {
  return common::json::to_text(settings);
}

std::expected<AppSettings, SettingsReadError> app_settings_from_json(std::string_view text) {
  return read_text<AppSettings>(text);
}
std::expected<AppSettings, SettingsReadError> app_settings_from_value(
    const nlohmann::ordered_json& value) {
  return read_value<AppSettings>(value);
}
std::expected<GeneralSettings, SettingsReadError> general_settings_from_json(
    std::string_view text) {
  return read_text<GeneralSettings>(text);
}
std::expected<GeneralSettings, SettingsReadError> general_settings_from_value(
    const nlohmann::ordered_json& value) {
  return read_value<GeneralSettings>(value);
}
std::expected<ProxySettings, SettingsReadError> proxy_settings_from_json(std::string_view text) {
  return read_text<ProxySettings>(text);
}
std::expected<ProxySettings, SettingsReadError> proxy_settings_from_value(
    const nlohmann::ordered_json& value) {
  return read_value<ProxySettings>(value);
}
std::expected<CaptureSettings, SettingsReadError> capture_settings_from_json(
    std::string_view text) {
  return read_text<CaptureSettings>(text);
}
std::expected<CaptureSettings, SettingsReadError> capture_settings_from_value(
    const nlohmann::ordered_json& value) {
  return read_value<CaptureSettings>(value);
}
std::expected<TlsSettings, SettingsReadError> tls_settings_from_json(std::string_view text) {
  return read_text<TlsSettings>(text);
}
std::expected<TlsSettings, SettingsReadError> tls_settings_from_value(
    const nlohmann::ordered_json& value) {
  return read_value<TlsSettings>(value);
}
std::expected<IntegrationSettings, SettingsReadError> integration_settings_from_json(
    std::string_view text) {
  return read_text<IntegrationSettings>(text);
}
std::expected<IntegrationSettings, SettingsReadError> integration_settings_from_value(
    const nlohmann::ordered_json& value) {
  return read_value<IntegrationSettings>(value);
}
std::expected<NetworkSettings, SettingsReadError> network_settings_from_json(
    std::string_view text) {
  return read_text<NetworkSettings>(text);
}
std::expected<NetworkSettings, SettingsReadError> network_settings_from_value(
    const nlohmann::ordered_json& value) {
  return read_value<NetworkSettings>(value);
}

}  // namespace tamberlow::shared_types
