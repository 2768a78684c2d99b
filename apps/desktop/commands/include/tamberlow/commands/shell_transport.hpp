#pragma once

// The window shell as a transport of the router: its calls become ipc::Calls whose answers go
// back through the shell's reply, and whose channel references resolve to the shell's channels.

#include <memory>

#include "tamberlow/ipc/router.hpp"
#include "tamberlow/window_shell/ipc.hpp"
#include "tamberlow/window_shell/shell_handle.hpp"

namespace tamberlow::commands {

// The handler to install in the shell. A name the router does not know is left to the shell,
// which answers it "Command {name} not found".
window_shell::IpcHandler shell_call_handler(std::shared_ptr<const ipc::Router> router,
                                            window_shell::ShellHandle shell);

}  // namespace tamberlow::commands
