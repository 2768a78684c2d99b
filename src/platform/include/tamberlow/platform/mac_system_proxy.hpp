#pragma once

// The system proxy of macOS, driven through networksetup and route only: the active network
// service is the one that carries the default route, and its settings are read by parsing the
// tools' text output and written with their set commands.

#include <memory>
#include <string>
#include <vector>

#include "tamberlow/platform/command_runner.hpp"
#include "tamberlow/platform/proxy_model.hpp"

namespace tamberlow::platform {

struct MacTools {
  std::string networksetup = "/usr/sbin/networksetup";
  std::string route = "/sbin/route";
};

class MacSystemProxy final : public SystemProxy {
 public:
  explicit MacSystemProxy(std::shared_ptr<const CommandRunner> runner, MacTools tools = {});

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
  enum class Which { Web, SecureWeb };

  std::expected<std::string, PlatformError> run_networksetup(
      const std::vector<std::string>& arguments) const;
  std::expected<ProxyServerSetting, PlatformError> read_proxy_setting(const std::string& service,
                                                                      Which which) const;
  std::expected<SystemProxyConfiguration, PlatformError> read_configuration(
      const std::string& service) const;
  std::expected<void, PlatformError> apply_proxy_setting(const std::string& service,
                                                         const ProxyServerSetting& setting,
                                                         Which which) const;
  std::expected<void, PlatformError> apply_configuration(
      const SystemProxyConfiguration& configuration) const;
  std::expected<std::string, PlatformError> require_active_service() const;

  std::shared_ptr<const CommandRunner> runner_;
  MacTools tools_;
};

}  // namespace tamberlow::platform
