#pragma once

// The system proxy of a Linux desktop session: the GNOME proxy settings, read and written with
// gsettings. The session has one set of proxy settings, so there is one network service, named
// after the settings' schema; it exists while the schema is installed.

#include <memory>
#include <string>
#include <vector>

#include "tamberlow/platform/command_runner.hpp"
#include "tamberlow/platform/proxy_model.hpp"

namespace tamberlow::platform {

inline constexpr const char* kGnomeProxyService = "org.gnome.system.proxy";

struct GnomeTools {
  std::string gsettings = "/usr/bin/gsettings";
};

class GnomeSystemProxy final : public SystemProxy {
 public:
  explicit GnomeSystemProxy(std::shared_ptr<const CommandRunner> runner, GnomeTools tools = {});

  std::string platform() const override;
  std::expected<SystemProxyConfiguration, PlatformError> current_config() const override;
  std::expected<SystemProxyConfiguration, PlatformError> config_for_service(
      const std::string& service) const override;
  std::expected<std::optional<std::string>, PlatformError> active_service() const override;
  std::expected<SystemProxyConfiguration, PlatformError> enable(
      const ProxyEndpoint& endpoint) const override;
  std::expected<void, PlatformError> disable() const override;
  std::expected<void, PlatformError> restore(
      const SystemProxyConfiguration& snapshot) const override;

 private:
  std::expected<std::string, PlatformError> run_gsettings(
      const std::vector<std::string>& arguments) const;
  std::expected<std::string, PlatformError> get(const std::string& schema,
                                                const std::string& key) const;
  std::expected<void, PlatformError> set(const std::string& schema, const std::string& key,
                                         const std::string& value) const;
  std::expected<SystemProxyConfiguration, PlatformError> read_configuration() const;
  std::expected<void, PlatformError> apply_configuration(
      const SystemProxyConfiguration& configuration) const;
  std::expected<void, PlatformError> require_active_service() const;

  std::shared_ptr<const CommandRunner> runner_;
  GnomeTools tools_;
};

}  // namespace tamberlow::platform
