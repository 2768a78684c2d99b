#include "tamberlow/commands/system_proxy.hpp"

#include "tamberlow/commands/capture.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
using desktop::AppState;

constexpr std::string_view kStartFirst = "Start capture before enabling the system proxy.";

ipc::RawJson status_json(const system_proxy::SystemProxyStatus& status) {
  return ipc::RawJson{system_proxy::to_json(status).dump()};
}

asio::awaitable<ipc::Result<ipc::RawJson>> get_system_proxy_status(AppState& state) {
  auto status = co_await state.system_proxy->status();
  co_return status_json(status);
}

asio::awaitable<ipc::Result<ipc::RawJson>> disable_system_proxy(AppState& state) {
  auto restored = co_await state.system_proxy->restore();
  if (!restored) co_return std::unexpected(map_system_proxy(restored.error()));
  auto status = co_await state.system_proxy->status();
  co_return status_json(status);
}

asio::awaitable<ipc::Result<ipc::RawJson>> enable_system_proxy(AppState& state) {
  auto endpoint = co_await running_endpoint(state);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  if (!*endpoint)
    co_return std::unexpected(CommandError::with(code::kConfiguration, std::string(kStartFirst)));
  // The slot is free again: a stop may run while the system proxy is being pointed at the
  // engine.
  auto enabled = co_await state.system_proxy->enable(**endpoint);
  if (!enabled) co_return std::unexpected(map_system_proxy(enabled.error()));
  // A stop that ran in between found nothing to restore yet and took the engine down; the
  // system proxy must not stay pointed at a closed listener.
  auto now = co_await running_endpoint(state);
  if (!now || !*now || **now != **endpoint) {
    auto restored = co_await state.system_proxy->restore();
    if (!restored)
      common::log::warn(kSystemProxyLog, "system proxy restore after a stopped capture failed",
                        {{"error", restored.error().to_string()}});
    co_return std::unexpected(CommandError::with(code::kConfiguration, std::string(kStartFirst)));
  }
  co_return status_json(*enabled);
}

}  // namespace

asio::awaitable<std::expected<std::optional<platform::ProxyEndpoint>, CommandError>>
running_endpoint(AppState& state) {
  auto slot = co_await state.proxy_engine.lock();
  if (!slot->has_value()) co_return std::nullopt;
  auto endpoint = endpoint_from_listen_address((*slot)->shared()->listen_address);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  co_return std::move(*endpoint);
}

CommandError map_system_proxy(const system_proxy::SystemProxyManagerError& error) {
  using Kind = system_proxy::ManagerErrorKind;
  std::string_view mapped = code::kInternal;
  switch (error.kind()) {
    case Kind::Platform:
      switch (error.platform_error()->kind()) {
        case platform::PlatformErrorKind::Unsupported:
          mapped = code::kUnsupported;
          break;
        case platform::PlatformErrorKind::PermissionDenied:
          mapped = code::kPermissionDenied;
          break;
        default:
          mapped = code::kSystemProxy;
          break;
      }
      break;
    case Kind::State:
      mapped = code::kStorage;
      break;
    case Kind::Ownership:
      mapped = code::kConfiguration;
      break;
    case Kind::Watchdog:
      break;
  }
  return CommandError::with(mapped, error.to_string());
}

void register_system_proxy_commands(ipc::CommandRegistry& registry) {
  registry.add_async("get_system_proxy_status", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return get_system_proxy_status(state); });
  registry.add_async("disable_system_proxy", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return disable_system_proxy(state); });
  registry.add_async("enable_system_proxy", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return enable_system_proxy(state); });
}

}  // namespace tamberlow::commands
