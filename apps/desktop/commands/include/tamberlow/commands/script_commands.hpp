#pragma once

// The user script commands (list, save, delete, switch, the shared state and the editor's test
// run) and the script console commands.

#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::commands {

void register_script_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
