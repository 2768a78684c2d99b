#pragma once

// The system-proxy commands: its status, pointing it at the running listener, giving it back.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string_view>

#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/platform/proxy_model.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/system_proxy/manager.hpp"

namespace tamberlow::commands {

inline constexpr std::string_view kSystemProxyLog = "tamberlow_desktop_lib::commands::system_proxy";

// "unsupported", "permission_denied" or "system_proxy" by the platform error's kind; "storage",
// "configuration" or "internal" for the manager's state, ownership and watchdog errors; message
// the error's display text.
shared_types::CommandError map_system_proxy(const system_proxy::SystemProxyManagerError& error);

// The running engine's endpoint, or none when capture is stopped; the engine slot is held only
// while the listen address is read.
boost::asio::awaitable<
    std::expected<std::optional<platform::ProxyEndpoint>, shared_types::CommandError>>
running_endpoint(desktop::AppState& state);

// get_system_proxy_status, enable_system_proxy and disable_system_proxy.
void register_system_proxy_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
