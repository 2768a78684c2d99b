#include "tamberlow/commands/shell_transport.hpp"

#include <fmt/format.h>

#include <utility>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/live_trace.hpp"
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

void ShellEventTransport::deliver(std::vector<ipc::OutgoingEvent> batch,
                                  ipc::BatchDelivered delivered) {
  auto shell = shell_.lock();
  if (!shell) {
    delivered(std::unexpected(std::string("the window is gone")));
    return;
  }
  std::vector<std::pair<std::string, std::string>> events;
  events.reserve(batch.size());
  std::string refused;
  for (auto& event : batch) {
    // The page glue writes the name into its batch unquoted.
    if (!window_shell::is_valid_event_name(event.name)) {
      refused = fmt::format("invalid event name `{}`", common::json::to_valid_utf8(event.name));
      continue;
    }
    if (common::live_trace::enabled() && event.name == "traffic://exchange") {
      // The summary's writer puts its id first: {"id":"…".
      common::live_trace::mark("handed", std::string_view(event.payload_json).substr(7, 36));
    }
    events.emplace_back(std::move(event.name), std::move(event.payload_json));
  }
  if (refused.empty()) {
    shell->deliver_events(std::move(events), std::move(delivered));
    return;
  }
  shell->deliver_events(std::move(events),
                        [refused = std::move(refused), delivered = std::move(delivered)](
                            std::expected<void, std::string>) mutable {
                          delivered(std::unexpected(std::move(refused)));
                        });
}

}  // namespace tamberlow::commands
