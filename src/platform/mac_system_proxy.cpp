#include "tamberlow/platform/mac_system_proxy.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "tamberlow/common/text.hpp"

namespace tamberlow::platform {
namespace {

// The tools' output as trimmed lines; a carriage return before a line feed goes with it.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(common::trim_unicode_whitespace(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> key_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return KeyLine{common::trim_unicode_whitespace(line.substr(0, colon)),
                 common::trim_unicode_whitespace(line.substr(colon + 1))};
}

// Decimal digits with at most one leading "+"; 0 and values past 65535 are no port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool is_ascii_digits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

struct ServiceOrderEntry {
  std::string name;
  std::optional<std::string> device;
  bool disabled = false;
};

std::vector<ServiceOrderEntry> parse_service_order(std::string_view text) {
  constexpr std::string_view kDevice = "Device:";
  std::vector<ServiceOrderEntry> entries;
  for (const std::string_view line : output_lines(text)) {
    if (line.starts_with("(Hardware Port:")) {
      const size_t at = line.find(kDevice);
      if (entries.empty() || at == std::string_view::npos) continue;
      std::string_view device = line.substr(at + kDevice.size());
      device = device.substr(0, device.find(kDevice));
      while (device.ends_with(')')) device.remove_suffix(1);
      entries.back().device = std::string(common::trim_unicode_whitespace(device));
      continue;
    }
    if (!line.starts_with('(')) continue;
    const size_t close = line.find(')');
    if (close == std::string_view::npos) continue;
    std::string_view marker = line.substr(0, close);
    while (marker.starts_with('(')) marker.remove_prefix(1);
    const bool disabled = marker == "*";
    if (!disabled && !is_ascii_digits(marker)) continue;
    entries.push_back({std::string(common::trim_unicode_whitespace(line.substr(close + 1))),
                       std::nullopt, disabled});
  }
  return entries;
}

bool has_usable_server(const ProxyServerSetting& setting) {
  return setting.host && !setting.host->empty() && setting.port && *setting.port != 0;
}

common::Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

PlatformError no_active_service() {
  return PlatformError::unsupported("no active macOS network service");
}

}  // namespace

MacSystemProxy::MacSystemProxy(std::shared_ptr<const CommandRunner> runner, MacTools tools)
    : runner_(std::move(runner)), tools_(std::move(tools)) {}

std::string MacSystemProxy::platform() const {
  return "macos";
}

std::expected<std::string, PlatformError> MacSystemProxy::run_networksetup(
    const std::vector<std::string>& arguments) const {
  auto output =
      run_expecting_success(*runner_, tools_.networksetup, arguments, tools_.networksetup);
  if (!output) return std::unexpected(output.error());
  return std::move(output->stdout_text);
}

std::expected<std::optional<std::string>, PlatformError> MacSystemProxy::active_service() const {
  auto route = runner_->run(tools_.route, {"-n", "get", "default"});
  if (!route) return std::unexpected(route.error());
  // No default route (an offline machine) is no service, not an error.
  if (!route->success) return std::nullopt;
  std::optional<std::string_view> interface;
  for (const std::string_view line : output_lines(route->stdout_text)) {
    if (!line.starts_with("interface:")) continue;
    const auto rest = common::trim_unicode_whitespace(line.substr(10));
    if (rest.empty()) continue;
    interface = rest;
    break;
  }
  if (!interface) return std::nullopt;

  auto order = run_networksetup({"-listnetworkserviceorder"});
  if (!order) return std::unexpected(order.error());
  for (const auto& entry : parse_service_order(*order)) {
    if (!entry.disabled && entry.device == *interface) return entry.name;
  }
  return std::nullopt;
}

std::expected<ProxyServerSetting, PlatformError> MacSystemProxy::read_proxy_setting(
    const std::string& service, Which which) const {
  auto text =
      run_networksetup({which == Which::Web ? "-getwebproxy" : "-getsecurewebproxy", service});
  if (!text) return std::unexpected(text.error());
  ProxyServerSetting setting;
  for (const std::string_view line : output_lines(*text)) {
    const auto kv = key_line(line);
    if (!kv) continue;
    if (kv->key == "Enabled") {
      setting.enabled = common::ascii_iequals(kv->value, "yes");
    } else if (kv->key == "Authenticated Proxy Enabled") {
      setting.authenticated = kv->value == "1" || common::ascii_iequals(kv->value, "yes");
    } else if (kv->key == "Port") {
      setting.port = parse_port(kv->value);
    } else if (kv->key == "Server" && !kv->value.empty()) {
      setting.host = std::string(kv->value);
    }
  }
  return setting;
}

std::expected<SystemProxyConfiguration, PlatformError> MacSystemProxy::read_configuration(
    const std::string& service) const {
  SystemProxyConfiguration config;
  auto http = read_proxy_setting(service, Which::Web);
  if (!http) return std::unexpected(http.error());
  config.http = std::move(*http);
  auto https = read_proxy_setting(service, Which::SecureWeb);
  if (!https) return std::unexpected(https.error());
  config.https = std::move(*https);

  auto bypass = run_networksetup({"-getproxybypassdomains", service});
  if (!bypass) return std::unexpected(bypass.error());
  for (const std::string_view line : output_lines(*bypass)) {
    // networksetup explains an empty list and the wildcard syntax in prose lines.
    if (line.empty() || line.starts_with("There aren't any bypass domains") ||
        line.starts_with("An asterisk"))
      continue;
    config.bypass.emplace_back(line);
  }

  auto auto_url = run_networksetup({"-getautoproxyurl", service});
  if (!auto_url) return std::unexpected(auto_url.error());
  std::optional<std::string> url;
  bool url_enabled = false;
  for (const std::string_view line : output_lines(*auto_url)) {
    const auto kv = key_line(line);
    if (!kv) continue;
    if (kv->key == "URL" && !kv->value.empty()) url = std::string(kv->value);
    if (kv->key == "Enabled") url_enabled = common::ascii_iequals(kv->value, "yes");
  }
  if (url_enabled) config.auto_proxy_url = std::move(url);

  auto discovery = run_networksetup({"-getproxyautodiscovery", service});
  if (!discovery) return std::unexpected(discovery.error());
  for (const std::string_view line : output_lines(*discovery)) {
    const auto kv = key_line(line);
    if (!kv || kv->key != "Auto Proxy Discovery") continue;
    config.auto_discovery = common::ascii_iequals(kv->value, "on");
    break;
  }

  config.network_service = service;
  config.captured_at = utc_now();
  config.platform_data = nlohmann::ordered_json{{"tool", "networksetup"}};
  return config;
}

std::expected<SystemProxyConfiguration, PlatformError> MacSystemProxy::config_for_service(
    const std::string& service) const {
  if (common::trim_unicode_whitespace(service).empty() || service.find('\n') != std::string::npos)
    return std::unexpected(PlatformError::invalid_configuration("invalid network service"));
  return read_configuration(service);
}

std::expected<std::string, PlatformError> MacSystemProxy::require_active_service() const {
  auto service = active_service();
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::unexpected(no_active_service());
  return std::move(**service);
}

std::expected<SystemProxyConfiguration, PlatformError> MacSystemProxy::current_config() const {
  auto service = require_active_service();
  if (!service) return std::unexpected(service.error());
  return read_configuration(*service);
}

std::expected<void, PlatformError> MacSystemProxy::apply_proxy_setting(
    const std::string& service, const ProxyServerSetting& setting, Which which) const {
  const bool web = which == Which::Web;
  const bool usable = has_usable_server(setting);
  if (setting.enabled && !usable)
    return std::unexpected(PlatformError::invalid_configuration(
        "enabled proxy setting is missing a valid server/port"));
  if (usable) {
    // The last argument is networksetup's authenticated-proxy flag; no credentials are set.
    auto set = run_networksetup({web ? "-setwebproxy" : "-setsecurewebproxy", service,
                                 *setting.host, std::to_string(*setting.port), "off"});
    if (!set) return std::unexpected(set.error());
  }
  // A set command turns its proxy on; a disabled one keeps its server stored while off.
  if (!setting.enabled) {
    auto off =
        run_networksetup({web ? "-setwebproxystate" : "-setsecurewebproxystate", service, "off"});
    if (!off) return std::unexpected(off.error());
  }
  return {};
}

std::expected<void, PlatformError> MacSystemProxy::apply_configuration(
    const SystemProxyConfiguration& configuration) const {
  if (!configuration.network_service)
    return std::unexpected(PlatformError::invalid_configuration("network service is missing"));
  if (configuration.http.authenticated || configuration.https.authenticated)
    return std::unexpected(
        PlatformError::unsupported("authenticated proxy settings cannot be safely restored"));
  const std::string& service = *configuration.network_service;
  if (auto web = apply_proxy_setting(service, configuration.http, Which::Web); !web) return web;
  if (auto secure = apply_proxy_setting(service, configuration.https, Which::SecureWeb); !secure)
    return secure;
  std::vector<std::string> arguments{"-setproxybypassdomains", service};
  if (configuration.bypass.empty()) {
    arguments.emplace_back("Empty");
  } else {
    arguments.insert(arguments.end(), configuration.bypass.begin(), configuration.bypass.end());
  }
  auto bypass = run_networksetup(arguments);
  if (!bypass) return std::unexpected(bypass.error());
  return {};
}

std::expected<SystemProxyConfiguration, PlatformError> MacSystemProxy::enable(
    const ProxyEndpoint& endpoint) const {
  if (auto valid = endpoint.validate_local(); !valid) return std::unexpected(valid.error());
  auto service = require_active_service();
  if (!service) return std::unexpected(service.error());
  auto previous = read_configuration(*service);
  if (!previous) return std::unexpected(previous.error());
  auto desired = previous->with_endpoint(endpoint, utc_now());
  if (!desired) return std::unexpected(desired.error());
  if (auto applied = apply_configuration(*desired); !applied)
    return std::unexpected(applied.error());
  auto observed = read_configuration(*service);
  if (!observed) return std::unexpected(observed.error());
  if (observed->functionally_eq(*desired)) return observed;
  (void)restore(*previous);
  return std::unexpected(
      PlatformError::command_failed("macOS did not retain the requested proxy configuration"));
}

std::expected<void, PlatformError> MacSystemProxy::disable() const {
  auto service = require_active_service();
  if (!service) return std::unexpected(service.error());
  auto web = run_networksetup({"-setwebproxystate", *service, "off"});
  if (!web) return std::unexpected(web.error());
  auto secure = run_networksetup({"-setsecurewebproxystate", *service, "off"});
  if (!secure) return std::unexpected(secure.error());
  return {};
}

std::expected<void, PlatformError> MacSystemProxy::restore(
    const SystemProxyConfiguration& snapshot) const {
  if (auto applied = apply_configuration(snapshot); !applied) return applied;
  auto observed = read_configuration(*snapshot.network_service);
  if (!observed) return std::unexpected(observed.error());
  // networksetup cannot clear a stored server: a proxy that was off without one stays off with
  // the server this application set. That server is unused while off, so it is not compared;
  // otherwise every restore of a service that never had a proxy would report a failure.
  for (auto [want, got] :
       {std::pair{&snapshot.http, &observed->http}, std::pair{&snapshot.https, &observed->https}}) {
    if (!want->enabled && !has_usable_server(*want) && !got->enabled) {
      got->host = want->host;
      got->port = want->port;
    }
  }
  if (observed->functionally_eq(snapshot)) return {};
  return std::unexpected(
      PlatformError::command_failed("macOS did not restore the original proxy configuration"));
}

}  // namespace tamberlow::platform
