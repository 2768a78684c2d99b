#include "tamberlow/platform/system_proxy.hpp"

#include <system_error>

namespace tamberlow::platform {

std::shared_ptr<SystemProxyManager> SystemProxyManager::create(
    const traffic_storage::DataPaths& paths) {
  return std::shared_ptr<SystemProxyManager>(
      new SystemProxyManager(paths.root / kSystemProxyStateFile));
}

SystemProxyManager::~SystemProxyManager() = default;

boost::asio::awaitable<std::expected<std::optional<std::string>, SystemProxyError>>
SystemProxyManager::recover_on_startup() {
  std::error_code ec;
  const bool found = std::filesystem::exists(state_file_, ec);
  if (ec)
    co_return std::unexpected(
        SystemProxyError{"failed to read system proxy state: " + ec.message()});
  if (!found) co_return std::nullopt;
  // A record from a build that could take the proxy over; this one cannot put it back.
  co_return std::unexpected(
      SystemProxyError{"system proxy takeover is not supported on this platform"});
}

boost::asio::awaitable<SystemProxyStatus> SystemProxyManager::status() {
  std::error_code ec;
  SystemProxyStatus status;
  status.owned = std::filesystem::exists(state_file_, ec);
  co_return status;
}

boost::asio::awaitable<std::expected<RestoreOutcome, SystemProxyError>>
SystemProxyManager::restore() {
  co_return RestoreOutcome::NothingToRestore;
}

}  // namespace tamberlow::platform
