#include "tamberlow/commands/shell_transport.hpp"

#include <utility>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::commands {
namespace {

class ShellReply final : public ipc::Reply {
 public:
  explicit ShellReply(window_shell::IpcReply reply) : reply_(std::move(reply)) {}
  void success(std::string json_text) override { reply_.succeed(std::move(json_text)); }
  void failure(std::string json_text) override { reply_.fail(std::move(json_text)); }

 private:
  window_shell::IpcReply reply_;
};

class ShellChannel final : public ipc::ProgressChannel {
 public:
  explicit ShellChannel(window_shell::Channel channel) : channel_(std::move(channel)) {}
  void send(std::string json_text) override {
    auto value = common::json::parse_dynamic(json_text);
    if (!value) {
      common::log::error("commands::shell", "progress event is not JSON",
                         {{"error", value.error().message()}});
      return;
    }
    if (auto sent = channel_.send(*value); !sent)
      common::log::debug("commands::shell", "progress event dropped", {{"error", sent.error()}});
  }

 private:
  window_shell::Channel channel_;
};

ipc::Payload to_payload(window_shell::IpcPayload payload) {
  if (auto* bytes = std::get_if<window_shell::BytesPayload>(&payload))
    return ipc::Payload::bytes(std::move(bytes->bytes));
  return ipc::Payload::json(std::move(std::get<window_shell::JsonPayload>(payload).text));
}

}  // namespace

window_shell::IpcHandler shell_call_handler(std::shared_ptr<const ipc::Router> router,
                                            window_shell::ShellHandle shell) {
  return [router = std::move(router), shell = std::move(shell)](window_shell::IpcCall& call) {
    if (router->find(call.name) == nullptr) return false;
    ipc::ChannelResolver channels =
        [shell](std::string_view reference) -> std::shared_ptr<ipc::ProgressChannel> {
      auto channel = window_shell::Channel::parse(reference, shell);
      if (!channel) return nullptr;
      return std::make_shared<ShellChannel>(std::move(*channel));
    };
    ipc::Call routed(call.name, to_payload(std::move(call.payload)),
                     std::make_unique<ShellReply>(std::move(call.reply)), std::move(channels));
    return router->route(routed);
  };
}

}  // namespace tamberlow::commands
