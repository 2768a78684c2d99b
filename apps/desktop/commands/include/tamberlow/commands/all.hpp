#pragma once

#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::commands {

// Registers every command of the desktop application, area by area.
void register_all_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
