#include "tamberlow/window_shell/ipc.hpp"

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "tamberlow/common/json.hpp"

namespace tamberlow::window_shell {

namespace {

std::string json_string(std::string_view text) {
  return common::json::write_dynamic(nlohmann::ordered_json(common::json::to_valid_utf8(text)));
}

}  // namespace

struct IpcReply::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

IpcReply::IpcReply(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

IpcReply& IpcReply::operator=(IpcReply&& other) noexcept {
  if (this != &other) {
    if (state_ && !answered()) answer({false, json_string(kUnansweredText)});
    state_ = std::move(other.state_);
  }
  return *this;
}

IpcReply::~IpcReply() {
  if (state_ && !answered()) answer({false, json_string(kUnansweredText)});
}

void IpcReply::succeed(std::string result_json) {
  answer({true, std::move(result_json)});
}

void IpcReply::fail(std::string failure_json) {
  answer({false, std::move(failure_json)});
}

void IpcReply::fail_text(std::string_view message) {
  answer({false, json_string(message)});
}

bool IpcReply::answered() const {
  return !state_ || state_->answered.load();
}

void IpcReply::answer(IpcAnswer answer) {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(answer));
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace tamberlow::window_shell
