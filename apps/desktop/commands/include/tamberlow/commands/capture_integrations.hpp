#pragma once

// What a capture start points at the proxy and a stop puts back: the system proxy and the
// capture devices, over the managers the application state holds.

#include "tamberlow/commands/capture.hpp"

namespace tamberlow::commands {

class SystemIntegrations final : public CaptureIntegrations {
 public:
  boost::asio::awaitable<std::expected<StartIntegrations, CommandError>> on_started(
      desktop::AppState& state, const shared_types::AppSettings& snapshot,
      const platform::ProxyEndpoint& endpoint) override;
  boost::asio::awaitable<std::expected<void, CommandError>> before_stop(
      desktop::AppState& state) override;
};

}  // namespace tamberlow::commands
