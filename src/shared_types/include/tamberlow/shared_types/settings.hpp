#pragma once

// The user settings record, its JSON form and its validation.
//
// Reading skips unknown keys at every level, refuses a key given twice, null for any member and
// integers outside a member's width; a missing member or section takes the default. A record or
// section may also be read from an array of its member values in order.

#include "tamberlow/common/json.hpp"
#include "tamberlow/shared_types/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::shared_types {

enum class Theme { Light, Dark, System };

// Success, or a configuration error whose message is one of the fixed validation texts.
using SettingsResult = std::expected<void, AppError>;

struct GeneralSettings {
  Theme theme = Theme::Dark;
  std::string language = "en";
  bool notifications = true;
  bool minimize_to_tray = false;
  bool launch_at_startup = false;
  friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
};

struct ProxySettings {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 9090;
  std::uint32_t max_connections = 500;
  std::uint64_t idle_timeout_secs = 60;
  std::uint64_t request_timeout_secs = 120;
  std::uint64_t upstream_connect_timeout_secs = 15;
  std::vector<std::string> bypass_hosts;

  SettingsResult validate() const;
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

struct CaptureSettings {
  std::uint64_t body_limit_bytes = 10 * 1024 * 1024;
  bool metadata_only = false;
  std::uint32_t retention_days = 7;
  std::uint64_t storage_limit_bytes = 5ull * 1024 * 1024 * 1024;
  std::uint32_t event_queue_capacity = 10000;
  std::vector<std::string> excluded_hosts;

  SettingsResult validate() const;
  friend bool operator==(const CaptureSettings&, const CaptureSettings&) = default;
};

struct TlsSettings {
  bool intercept_https = false;
  std::vector<std::string> excluded_hosts;
  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

struct IntegrationSettings {
  bool auto_enable_system_proxy = true;
  bool system_proxy_consent = false;
  bool auto_start_capture = true;
  bool auto_configure_ios_simulators = false;
  bool auto_configure_android_emulators = false;
  friend bool operator==(const IntegrationSettings&, const IntegrationSettings&) = default;
};

// The throttle.
struct NetworkSettings {
  bool enabled = false;
  std::uint32_t bandwidth_kbps = 20000;
  std::uint32_t latency_ms = 0;
  float packet_loss_percent = 0.0f;

  SettingsResult validate() const;
  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

struct AppSettings {
  static constexpr std::uint32_t kSupportedVersion = 1;

  std::uint32_t version = kSupportedVersion;
  bool onboarding_completed = false;
  GeneralSettings general;
  ProxySettings proxy;
  CaptureSettings capture;
  TlsSettings tls;
  IntegrationSettings integrations;
  NetworkSettings network;

  // The default record (every member at its default).
  static AppSettings defaults() { return AppSettings{}; }
  // The first failing rule, checked in a fixed order; changes nothing.
  SettingsResult validate() const;
  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Each entry, trimmed, must be non-empty, at most 253 bytes and made of ASCII letters, digits
// and `*` `-` `.` `:` `[` `]`; `label` starts every message.
SettingsResult validate_host_list(std::string_view label, const std::vector<std::string>& entries);

// Compact JSON text, members in declaration order.
std::string serialize_app_settings(const AppSettings& settings);

using SettingsReadError = common::json::JsonError;

std::expected<AppSettings, SettingsReadError> app_settings_from_json(std::string_view text);
std::expected<AppSettings, SettingsReadError> app_settings_from_value(
    const nlohmann::ordered_json& value);
std::expected<GeneralSettings, SettingsReadError> general_settings_from_json(std::string_view text);
std::expected<GeneralSettings, SettingsReadError> general_settings_from_value(
    const nlohmann::ordered_json& value);
std::expected<ProxySettings, SettingsReadError> proxy_settings_from_json(std::string_view text);
std::expected<ProxySettings, SettingsReadError> proxy_settings_from_value(
    const nlohmann::ordered_json& value);
std::expected<CaptureSettings, SettingsReadError> capture_settings_from_json(std::string_view text);
std::expected<CaptureSettings, SettingsReadError> capture_settings_from_value(
    const nlohmann::ordered_json& value);
std::expected<TlsSettings, SettingsReadError> tls_settings_from_json(std::string_view text);
std::expected<TlsSettings, SettingsReadError> tls_settings_from_value(
    const nlohmann::ordered_json& value);
std::expected<IntegrationSettings, SettingsReadError> integration_settings_from_json(
    std::string_view text);
std::expected<IntegrationSettings, SettingsReadError> integration_settings_from_value(
    const nlohmann::ordered_json& value);
std::expected<NetworkSettings, SettingsReadError> network_settings_from_json(std::string_view text);
std::expected<NetworkSettings, SettingsReadError> network_settings_from_value(
    const nlohmann::ordered_json& value);

// JSON declarations (found by argument-dependent lookup), for records that embed settings.

inline constexpr auto json_enum(common::json::Tag<Theme>) {
  namespace j = common::json;
  return j::enumeration("Theme", j::unit(Theme::Light, "light"), j::unit(Theme::Dark, "dark"),
                        j::unit(Theme::System, "system"))
      .with_unit_object();
}

inline constexpr auto json_record(common::json::Tag<GeneralSettings>) {
  namespace j = common::json;
  using S = GeneralSettings;
  return j::record<S>("GeneralSettings", j::defaulted("theme", &S::theme),
                      j::defaulted("language", &S::language),
                      j::defaulted("notifications", &S::notifications),
                      j::defaulted("minimizeToTray", &S::minimize_to_tray),
                      j::defaulted("launchAtStartup", &S::launch_at_startup));
}

inline constexpr auto json_record(common::json::Tag<ProxySettings>) {
  namespace j = common::json;
  using S = ProxySettings;
  return j::record<S>("ProxySettings", j::defaulted("listenHost", &S::listen_host),
                      j::defaulted("listenPort", &S::listen_port),
                      j::defaulted("maxConnections", &S::max_connections),
                      j::defaulted("idleTimeoutSecs", &S::idle_timeout_secs),
                      j::defaulted("requestTimeoutSecs", &S::request_timeout_secs),
                      j::defaulted("upstreamConnectTimeoutSecs", &S::upstream_connect_timeout_secs),
                      j::defaulted("bypassHosts", &S::bypass_hosts));
}

inline constexpr auto json_record(common::json::Tag<CaptureSettings>) {
  namespace j = common::json;
  using S = CaptureSettings;
  return j::record<S>("CaptureSettings", j::defaulted("bodyLimitBytes", &S::body_limit_bytes),
                      j::defaulted("metadataOnly", &S::metadata_only),
                      j::defaulted("retentionDays", &S::retention_days),
                      j::defaulted("storageLimitBytes", &S::storage_limit_bytes),
                      j::defaulted("eventQueueCapacity", &S::event_queue_capacity),
                      j::defaulted("excludedHosts", &S::excluded_hosts));
}

inline constexpr auto json_record(common::json::Tag<TlsSettings>) {
  namespace j = common::json;
  using S = TlsSettings;
  return j::record<S>("TlsSettings", j::defaulted("interceptHttps", &S::intercept_https),
                      j::defaulted("excludedHosts", &S::excluded_hosts));
}

inline constexpr auto json_record(common::json::Tag<IntegrationSettings>) {
  namespace j = common::json;
  using S = IntegrationSettings;
  return j::record<S>(
      "IntegrationSettings", j::defaulted("autoEnableSystemProxy", &S::auto_enable_system_proxy),
      j::defaulted("systemProxyConsent", &S::system_proxy_consent),
      j::defaulted("autoStartCapture", &S::auto_start_capture),
      j::defaulted("autoConfigureIosSimulators", &S::auto_configure_ios_simulators),
      j::defaulted("autoConfigureAndroidEmulators", &S::auto_configure_android_emulators));
}

inline constexpr auto json_record(common::json::Tag<NetworkSettings>) {
  namespace j = common::json;
  using S = NetworkSettings;
  return j::record<S>("NetworkSettings", j::defaulted("enabled", &S::enabled),
                      j::defaulted("bandwidthKbps", &S::bandwidth_kbps),
                      j::defaulted("latencyMs", &S::latency_ms),
                      j::defaulted("packetLossPercent", &S::packet_loss_percent));
}

inline constexpr auto json_record(common::json::Tag<AppSettings>) {
  namespace j = common::json;
  using S = AppSettings;
  return j::record<S>("AppSettings", j::defaulted("version", &S::version),
                      j::defaulted("onboardingCompleted", &S::onboarding_completed),
                      j::defaulted("general", &S::general), j::defaulted("proxy", &S::proxy),
                      j::defaulted("capture", &S::capture), j::defaulted("tls", &S::tls),
                      j::defaulted("integrations", &S::integrations),
                      j::defaulted("network", &S::network));
}

}  // namespace tamberlow::shared_types
