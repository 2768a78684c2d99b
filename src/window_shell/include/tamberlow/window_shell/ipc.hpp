#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlow::window_shell {

// What the page sent with a call: the JSON text of its arguments, or the raw body of a bytes call.
struct JsonPayload {
  std::string text;
};
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};
using IpcPayload = std::variant<JsonPayload, BytesPayload>;

// The one answer of a call as the page receives it: `ok` with the result's JSON text, or a
// failure with the failure value's JSON text (a `{code, message}` object or a string).
struct IpcAnswer {
  bool ok = false;
  std::string json;
};

// Takes exactly one answer, from any thread. Later answers are ignored; a reply destroyed without
// an answer gives the page an internal failure, so no page promise waits forever on a lost call.
class IpcReply {
 public:
  using Sink = std::function<void(IpcAnswer)>;

  explicit IpcReply(Sink sink);
  IpcReply(IpcReply&&) noexcept = default;
  IpcReply& operator=(IpcReply&&) noexcept;
  IpcReply(const IpcReply&) = delete;
  IpcReply& operator=(const IpcReply&) = delete;
  ~IpcReply();

  void succeed(std::string result_json);
  void fail(std::string failure_json);
  // A bare-string failure with `message` written as a JSON string.
  void fail_text(std::string_view message);
  bool answered() const;

  static constexpr std::string_view kUnansweredText = "the command ended without an answer";

 private:
  struct State;
  void answer(IpcAnswer answer);
  std::shared_ptr<State> state_;
};

struct IpcCall {
  std::string name;
  IpcPayload payload;
  IpcReply reply;
};

// Installed by the application: takes the call and returns true, or returns false without
// touching the reply when it does not know the name (the shell then answers "not found").
using IpcHandler = std::function<bool(IpcCall&)>;

std::string command_not_found_text(std::string_view name);

}  // namespace tamberlow::window_shell
