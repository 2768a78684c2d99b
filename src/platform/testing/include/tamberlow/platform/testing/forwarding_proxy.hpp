#pragma once

// A system proxy layer that hands every call to another one: a test derives from it and
// overrides only the calls it watches or bends.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tamberlow/platform/proxy_model.hpp"

namespace tamberlow::platform::testing {

class ForwardingSystemProxy : public SystemProxy {
 public:
  explicit ForwardingSystemProxy(std::shared_ptr<const SystemProxy> real)
      : real_(std::move(real)) {}

  std::string platform() const override { return real_->platform(); }
  std::expected<SystemProxyConfiguration, PlatformError> current_config() const override {
    return real_->current_config();
  }
  std::expected<SystemProxyConfiguration, PlatformError> config_for_service(
      const std::string& service) const override {
    return real_->config_for_service(service);
  }
  std::expected<std::optional<std::string>, PlatformError> active_service() const override {
    return real_->active_service();
  }
  std::expected<SystemProxyConfiguration, PlatformError> enable(
      const ProxyEndpoint& endpoint) const override {
    return real_->enable(endpoint);
  }
  std::expected<void, PlatformError> disable() const override { return real_->disable(); }
  std::expected<void, PlatformError> restore(
      const SystemProxyConfiguration& snapshot) const override {
    return real_->restore(snapshot);
  }
  std::expected<ExternalChangeKind, PlatformError> detect_external_changes(
      const SystemProxyConfiguration& expected) const override {
    return real_->detect_external_changes(expected);
  }

 private:
  std::shared_ptr<const SystemProxy> real_;
};

}  // namespace tamberlow::platform::testing
