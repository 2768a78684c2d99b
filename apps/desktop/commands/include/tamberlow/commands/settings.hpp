#pragma once

// Saving and resetting the settings.

#include <boost/asio/any_io_executor.hpp>

#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/shared_types/settings.hpp"

namespace tamberlow::commands {

inline constexpr std::string_view kSettingsLog = "tamberlow_desktop_lib::commands::settings";
inline constexpr std::string_view kRestartRefusal =
    "Stop capture before changing proxy listener, TLS, or body-capture policy settings.";
inline constexpr std::string_view kResetRefusal = "Stop capture before resetting settings.";

// Whether the two records differ in a field a running engine has already consumed (listener,
// limits, time-outs, bypass and exclusion lists, TLS interception, body capture): texts compared
// byte for byte and lists position by position. Symmetric.
bool requires_restart(const shared_types::AppSettings& current,
                      const shared_types::AppSettings& proposed);

// Starts a retention cleanup on `executor` and returns at once; its result is announced as
// "traffic://cleanup", a failure only logged.
void spawn_cleanup(desktop::AppState& state, boost::asio::any_io_executor executor);

// save_settings and reset_settings.
void register_settings_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
