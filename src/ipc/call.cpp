#include "tamberlow/ipc/call.hpp"

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::ipc {
namespace {

constexpr std::string_view kLogTarget = "ipc::call";

const std::string kNoText;
const std::vector<std::uint8_t> kNoBytes;

}  // namespace

Payload Payload::json(std::string text) {
  return Payload(std::move(text));
}

Payload Payload::bytes(std::vector<std::uint8_t> data) {
  return Payload(std::move(data));
}

const std::string& Payload::json_text() const {
  const auto* text = std::get_if<std::string>(&value_);
  return text ? *text : kNoText;
}

const std::vector<std::uint8_t>& Payload::byte_data() const {
  const auto* data = std::get_if<std::vector<std::uint8_t>>(&value_);
  return data ? *data : kNoBytes;
}

Call::Call(std::string name, Payload payload, std::unique_ptr<Reply> reply,
           ChannelResolver channels)
    : name_(std::move(name)),
      payload_(std::move(payload)),
      channels_(std::move(channels)),
      slot_(std::make_unique<Slot>()) {
  slot_->reply = std::move(reply);
}

Call::~Call() = default;

bool Call::claim(std::string_view kind) {
  if (!slot_ || slot_->answered.exchange(true)) {
    common::log::error(kLogTarget, "second answer to a call dropped",
                       {{"command", name_}, {"answer", kind}});
    return false;
  }
  return slot_->reply != nullptr;
}

void Call::succeed(std::string json_text) {
  if (claim("success")) slot_->reply->success(std::move(json_text));
}

void Call::fail(std::string json_text) {
  if (claim("failure")) slot_->reply->failure(std::move(json_text));
}

bool Call::answered() const {
  return slot_ && slot_->answered.load();
}

std::string command_not_found_value(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return common::json::to_text(text);
}

void answer_not_found(Call& call) {
  call.fail(command_not_found_value(call.name()));
}

}  // namespace tamberlow::ipc
