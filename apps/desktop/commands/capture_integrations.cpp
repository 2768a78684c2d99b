#include "tamberlow/commands/capture_integrations.hpp"

#include <fmt/format.h>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/system_proxy.hpp"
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
    auto warnings = devices->restore_ios_simulators();
    auto android = devices->restore_android_emulators();
    warnings.insert(warnings.end(), android.begin(), android.end());
    return warnings;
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
