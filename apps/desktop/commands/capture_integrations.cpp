#include "tamberlow/commands/capture_integrations.hpp"

#include <fmt/format.h>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/system_proxy.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
namespace code = shared_types::error_code;
using desktop::AppState;

}  // namespace

asio::awaitable<std::expected<StartIntegrations, CommandError>> SystemIntegrations::on_started(
    AppState& state, const shared_types::AppSettings& snapshot,
    const platform::ProxyEndpoint& endpoint) {
  StartIntegrations added;
  const auto& flags = snapshot.integrations;
  if (flags.auto_enable_system_proxy && flags.system_proxy_consent) {
    auto enabled = co_await state.system_proxy->enable(endpoint);
    if (enabled) {
      added.system_proxy_json = system_proxy::to_json(*enabled).dump();
    } else {
      added.warnings.push_back(
          fmt::format("The proxy is running, but the system proxy could not be enabled: {}",
                      map_system_proxy(enabled.error()).message));
    }
  }

  const bool ios = flags.auto_configure_ios_simulators;
  const bool android = flags.auto_configure_android_emulators;
  if (!ios && !android) co_return added;
  // The engine already serves traffic (and the system proxy may point at it): from here on a
  // failure is a warning of the running start, never a failed one.
  auto ca = state.certificate_authority();
  if (!ca) {
    added.warnings.push_back(std::move(ca.error()));
    co_return added;
  }
  std::optional<capture_devices::AndroidRelayPorts> relay_ports;
  if (android) {
    auto started = co_await state.android_bridge->start(endpoint);
    if (started) {
      relay_ports = *started;
    } else {
      added.warnings.push_back(
          fmt::format("Android transparent routing could not start: {}", started.error()));
    }
  }
  auto set_up = [devices = state.devices, endpoint, ca = std::move(*ca), relay_ports, ios,
                 android] {
    return capture_devices::set_up_capture_devices(
        *devices, endpoint, capture_devices::LocalCa::of(ca), relay_ports, ios, android);
  };
  std::optional<capture_devices::CaptureDeviceSetupResult> result;
  std::string failure;
  try {
    result = co_await state.blocking().run(std::move(set_up));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (!result) {
    added.warnings.push_back(fmt::format("device setup task failed: {}", failure));
    co_return added;
  }
  added.warnings.insert(added.warnings.end(), result->warnings.begin(), result->warnings.end());
  added.device_setup_json = common::json::to_text(*result);
  co_return added;
}

asio::awaitable<std::expected<void, CommandError>> SystemIntegrations::before_stop(
    AppState& state) {
  auto restored = co_await state.system_proxy->restore();
  if (!restored) co_return std::unexpected(map_system_proxy(restored.error()));
  if (*restored == system_proxy::RestoreOutcome::Restored) {
    log::info(kCaptureLog, "restored system proxy before stopping capture");
  } else if (*restored == system_proxy::RestoreOutcome::ExternalChange) {
    log::warn(kCaptureLog,
              "system proxy changed externally; refusing to overwrite it while stopping capture");
  }

  auto restore_devices = [devices = state.devices] {
    return capture_devices::restore_capture_devices(*devices);
  };
  std::vector<std::string> warnings;
  std::string failure;
  bool failed = false;
  try {
    warnings = co_await state.blocking().run(std::move(restore_devices));
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  if (failed)
    co_return std::unexpected(CommandError::with(
        code::kDevice, fmt::format("device proxy restore task failed: {}", failure)));
  for (const auto& warning : warnings)
    log::warn(kCaptureLog, "device proxy restore", {{"warning", warning}});

  co_await state.android_bridge->stop();
  co_return std::expected<void, CommandError>{};
}

}  // namespace tamberlow::commands
