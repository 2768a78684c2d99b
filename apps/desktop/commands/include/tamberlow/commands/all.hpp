#pragma once

#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::commands {

// Registers every command of the desktop application, area by area.
void register_all_commands(ipc::CommandRegistry& registry);

// The areas, each in its own file.
void register_traffic_list_commands(ipc::CommandRegistry& registry);
void register_session_commands(ipc::CommandRegistry& registry);
void register_exchange_commands(ipc::CommandRegistry& registry);
void register_websocket_commands(ipc::CommandRegistry& registry);
void register_har_commands(ipc::CommandRegistry& registry);
void register_composer_commands(ipc::CommandRegistry& registry);
void register_composer_library_commands(ipc::CommandRegistry& registry);
void register_composer_workspace_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
