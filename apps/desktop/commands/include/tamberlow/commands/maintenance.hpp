#pragma once

// Clearing all captured traffic, the retention cleanup on demand and its last result, and the
// guard of the certificate authority commands.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string_view>

#include "tamberlow/commands/capture.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::commands {

inline constexpr std::string_view kMaintenanceLog = "tamberlow_desktop_lib::commands::maintenance";
inline constexpr std::string_view kClearRefusal = "Stop capture before clearing traffic.";

// Refuses with {configuration, "Stop capture before {verb} the local CA."} while capture runs;
// otherwise answers the engine slot, kept locked so that capture cannot start while the caller
// rotates, removes or installs the CA.
boost::asio::awaitable<std::expected<EngineSlot, CommandError>> ensure_capture_stopped_for_ca(
    desktop::AppState& state, std::string_view verb);

// clear_traffic, run_retention_cleanup and get_cleanup_status.
void register_maintenance_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
