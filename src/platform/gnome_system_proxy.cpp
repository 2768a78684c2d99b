#include "tamberlow/platform/gnome_system_proxy.hpp"

#include <fmt/format.h>

#include <chrono>

#include "tamberlow/common/text.hpp"
#include "tamberlow/platform/gvariant_text.hpp"

namespace tamberlow::platform {
namespace {

const std::string kProxySchema = kGnomeProxyService;
const std::string kHttpSchema = "org.gnome.system.proxy.http";
const std::string kHttpsSchema = "org.gnome.system.proxy.https";

common::Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

PlatformError no_session_settings() {
  return PlatformError::unsupported("no desktop proxy settings in this session");
}

std::string port_text(const std::optional<std::uint16_t>& port) {
  return std::to_string(port.value_or(0));
}

}  // namespace

GnomeSystemProxy::GnomeSystemProxy(std::shared_ptr<const CommandRunner> runner, GnomeTools tools)
    : runner_(std::move(runner)), tools_(std::move(tools)) {}

std::string GnomeSystemProxy::platform() const {
  return "linux";
}

std::expected<std::string, PlatformError> GnomeSystemProxy::run_gsettings(
    const std::vector<std::string>& arguments) const {
  auto output = run_expecting_success(*runner_, tools_.gsettings, arguments, tools_.gsettings);
  if (!output) return std::unexpected(output.error());
  return std::move(output->stdout_text);
}

std::expected<std::string, PlatformError> GnomeSystemProxy::get(const std::string& schema,
                                                                const std::string& key) const {
  return run_gsettings({"get", schema, key});
}

std::expected<void, PlatformError> GnomeSystemProxy::set(const std::string& schema,
                                                         const std::string& key,
                                                         const std::string& value) const {
  auto done = run_gsettings({"set", schema, key, value});
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::optional<std::string>, PlatformError> GnomeSystemProxy::active_service() const {
  auto keys = runner_->run(tools_.gsettings, {"list-keys", kProxySchema});
  if (!keys) return std::unexpected(keys.error());
  // Without the schema ("No schemas installed", "No such schema") the session has no settings.
  if (!keys->success) return std::nullopt;
  return kProxySchema;
}

std::expected<void, PlatformError> GnomeSystemProxy::require_active_service() const {
  auto service = active_service();
  if (!service) return std::unexpected(service.error());
  if (!*service) return std::unexpected(no_session_settings());
  return {};
}

std::expected<SystemProxyConfiguration, PlatformError> GnomeSystemProxy::read_configuration()
    const {
  // Each value read, and parsed as its type; an unreadable value fails the whole read.
  auto unexpected_value = [&](const std::string& schema, const std::string& key,
                              std::string_view text) {
    return PlatformError::command_failed(fmt::format("{} get {} {} printed an unexpected value: {}",
                                                     tools_.gsettings, schema, key,
                                                     common::trim_unicode_whitespace(text)));
  };
  auto read_string = [&](const std::string& schema,
                         const std::string& key) -> std::expected<std::string, PlatformError> {
    auto text = get(schema, key);
    if (!text) return std::unexpected(text.error());
    auto value = gvariant::parse_string(*text);
    if (!value) return std::unexpected(unexpected_value(schema, key, *text));
    return std::move(*value);
  };
  auto read_port =
      [&](const std::string& schema,
          const std::string& key) -> std::expected<std::optional<std::uint16_t>, PlatformError> {
    auto text = get(schema, key);
    if (!text) return std::unexpected(text.error());
    auto value = gvariant::parse_integer(*text);
    if (!value) return std::unexpected(unexpected_value(schema, key, *text));
    if (*value <= 0 || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
  };

  auto mode = read_string(kProxySchema, "mode");
  if (!mode) return std::unexpected(mode.error());
  auto ignore_text = get(kProxySchema, "ignore-hosts");
  if (!ignore_text) return std::unexpected(ignore_text.error());
  auto ignore = gvariant::parse_string_list(*ignore_text);
  if (!ignore) return std::unexpected(unexpected_value(kProxySchema, "ignore-hosts", *ignore_text));
  auto url = read_string(kProxySchema, "autoconfig-url");
  if (!url) return std::unexpected(url.error());

  SystemProxyConfiguration config;
  const bool manual = *mode == "manual";
  for (auto [schema, setting] :
       {std::pair{&kHttpSchema, &config.http}, std::pair{&kHttpsSchema, &config.https}}) {
    auto host = read_string(*schema, "host");
    if (!host) return std::unexpected(host.error());
    auto port = read_port(*schema, "port");
    if (!port) return std::unexpected(port.error());
    setting->enabled = manual;
    if (!host->empty()) setting->host = std::move(*host);
    setting->port = *port;
    if (schema == &kHttpSchema) {
      auto auth_text = get(kHttpSchema, "use-authentication");
      if (!auth_text) return std::unexpected(auth_text.error());
      auto auth = gvariant::parse_boolean(*auth_text);
      if (!auth)
        return std::unexpected(unexpected_value(kHttpSchema, "use-authentication", *auth_text));
      config.http.authenticated = *auth;
    }
  }
  // One switch authenticates both proxies.
  config.https.authenticated = config.http.authenticated;

  config.bypass = std::move(*ignore);
  if (*mode == "auto") {
    if (url->empty()) {
      config.auto_discovery = true;
    } else {
      config.auto_proxy_url = std::move(*url);
    }
  }
  config.network_service = kProxySchema;
  config.captured_at = utc_now();
  config.platform_data = nlohmann::ordered_json{{"tool", "gsettings"}};
  return config;
}

std::expected<SystemProxyConfiguration, PlatformError> GnomeSystemProxy::config_for_service(
    const std::string& service) const {
  if (service != kProxySchema)
    return std::unexpected(PlatformError::invalid_configuration("invalid network service"));
  return read_configuration();
}

std::expected<SystemProxyConfiguration, PlatformError> GnomeSystemProxy::current_config() const {
  if (auto service = require_active_service(); !service) return std::unexpected(service.error());
  return read_configuration();
}

std::expected<void, PlatformError> GnomeSystemProxy::apply_configuration(
    const SystemProxyConfiguration& configuration) const {
  if (!configuration.network_service)
    return std::unexpected(PlatformError::invalid_configuration("network service is missing"));
  if (*configuration.network_service != kProxySchema)
    return std::unexpected(PlatformError::invalid_configuration("invalid network service"));
  if (configuration.http.authenticated || configuration.https.authenticated)
    return std::unexpected(
        PlatformError::unsupported("authenticated proxy settings cannot be safely restored"));

  // The session follows the mode: it is switched off before anything else changes, or on only
  // once everything else is written, so that no half-written proxy is ever in use.
  const bool manual = configuration.http.enabled || configuration.https.enabled;
  if (!manual) {
    if (auto off = set(kProxySchema, "mode", gvariant::quote("none")); !off) return off;
  }
  for (auto [schema, setting] : {std::pair{&kHttpSchema, &configuration.http},
                                 std::pair{&kHttpsSchema, &configuration.https}}) {
    if (auto host = set(*schema, "host", gvariant::quote(setting->host.value_or(""))); !host)
      return host;
    if (auto port = set(*schema, "port", port_text(setting->port)); !port) return port;
  }
  if (auto hosts =
          set(kProxySchema, "ignore-hosts", gvariant::format_string_list(configuration.bypass));
      !hosts)
    return hosts;
  if (manual) {
    if (auto on = set(kProxySchema, "mode", gvariant::quote("manual")); !on) return on;
  }
  return {};
}

std::expected<SystemProxyConfiguration, PlatformError> GnomeSystemProxy::enable(
    const ProxyEndpoint& endpoint) const {
  if (auto valid = endpoint.validate_local(); !valid) return std::unexpected(valid.error());
  if (auto service = require_active_service(); !service) return std::unexpected(service.error());
  auto previous = read_configuration();
  if (!previous) return std::unexpected(previous.error());
  auto desired = previous->with_endpoint(endpoint, utc_now());
  if (!desired) return std::unexpected(desired.error());
  if (auto applied = apply_configuration(*desired); !applied)
    return std::unexpected(applied.error());
  auto observed = read_configuration();
  if (!observed) return std::unexpected(observed.error());
  if (observed->functionally_eq(*desired)) return observed;
  (void)restore(*previous);
  return std::unexpected(PlatformError::command_failed(
      "the desktop did not retain the requested proxy configuration"));
}

std::expected<void, PlatformError> GnomeSystemProxy::disable() const {
  if (auto service = require_active_service(); !service) return std::unexpected(service.error());
  return set(kProxySchema, "mode", gvariant::quote("none"));
}

std::expected<void, PlatformError> GnomeSystemProxy::restore(
    const SystemProxyConfiguration& snapshot) const {
  if (auto applied = apply_configuration(snapshot); !applied) return applied;
  auto observed = read_configuration();
  if (!observed) return std::unexpected(observed.error());
  if (observed->functionally_eq(snapshot)) return {};
  return std::unexpected(PlatformError::command_failed(
      "the desktop did not restore the original proxy configuration"));
}

}  // namespace tamberlow::platform
