#pragma once

// The window shell as a transport of the router: its calls become ipc::Calls whose answers go
// back through the shell's reply, and whose channel references resolve to the shell's channels.

#include <memory>

#include "tamberlow/ipc/event_outbox.hpp"
#include "tamberlow/ipc/router.hpp"
#include "tamberlow/window_shell/ipc.hpp"
#include "tamberlow/window_shell/shell_handle.hpp"

namespace tamberlow::commands {

// The handler to install in the shell. A name the router does not know is left to the shell,
// which answers it "Command {name} not found".
window_shell::IpcHandler shell_call_handler(std::shared_ptr<const ipc::Router> router,
                                            window_shell::ShellHandle shell);

// The window shell as the page side of the event outbox: each batch is one delivery to the page,
// reported when the page has run it. Holds the shell weakly: the shell's managed state holds the
// application state, which holds the outbox.
class ShellEventTransport final : public ipc::EventTransport {
 public:
  explicit ShellEventTransport(const window_shell::ShellHandle& shell) : shell_(shell.weak()) {}
  void deliver(std::vector<ipc::OutgoingEvent> batch, ipc::BatchDelivered delivered) override;

 private:
  std::weak_ptr<window_shell::ShellBackend> shell_;
};

}  // namespace tamberlow::commands
