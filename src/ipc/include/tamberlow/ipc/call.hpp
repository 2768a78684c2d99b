#pragma once

// One named call from an in-process transport (the window shell's page, or the test invoker),
// with its payload and the handle that carries its single answer back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamberlow::ipc {

// What a call carries: JSON text (normally an object of named arguments) or, on the shell's
// byte channel, a raw buffer.
class Payload {
 public:
  static Payload json(std::string text);
  static Payload bytes(std::vector<std::uint8_t> data);

  bool is_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(value_); }
  // The JSON text; empty for a byte payload.
  const std::string& json_text() const;
  // The raw buffer; empty for a JSON payload.
  const std::vector<std::uint8_t>& byte_data() const;

 private:
  explicit Payload(std::variant<std::string, std::vector<std::uint8_t>> value)
      : value_(std::move(value)) {}
  std::variant<std::string, std::vector<std::uint8_t>> value_;
};

// Implemented by the transport. Either call may come from any thread; the transport carries the
// answer back to its own loop. Exactly one of them is called per call.
class Reply {
 public:
  virtual ~Reply() = default;
  // The result as compact JSON text.
  virtual void success(std::string json_text) = 0;
  // The failure value as JSON text: the {"code","message"} object or a JSON string.
  virtual void failure(std::string json_text) = 0;
};

// A per-call channel on which a long command streams JSON events while it runs. Thread-safe.
class ProgressChannel {
 public:
  virtual ~ProgressChannel() = default;
  virtual void send(std::string json_text) = 0;
};

// The transport's hook that turns a channel reference (a JSON string argument) into its channel;
// nullptr when the reference names no channel of this call.
using ChannelResolver = std::function<std::shared_ptr<ProgressChannel>(std::string_view)>;

// Move-only. Answering goes through succeed()/fail(), which let exactly one answer reach the
// reply; any later one is a bug, dropped and logged at error level.
class Call {
 public:
  Call(std::string name, Payload payload, std::unique_ptr<Reply> reply,
       ChannelResolver channels = {});
  Call(Call&&) noexcept = default;
  Call& operator=(Call&&) noexcept = default;
  ~Call();

  // Compared byte for byte by the router.
  const std::string& name() const { return name_; }
  const Payload& payload() const { return payload_; }
  const ChannelResolver& channels() const { return channels_; }

  void succeed(std::string json_text);
  void fail(std::string json_text);
  bool answered() const;

 private:
  // The reply and its once-flag live on the heap so the call can move between threads and tasks.
  struct Slot {
    std::unique_ptr<Reply> reply;
    std::atomic<bool> answered{false};
  };
  bool claim(std::string_view kind);

  std::string name_;
  Payload payload_;
  ChannelResolver channels_;
  std::unique_ptr<Slot> slot_;
};

// The failure value for a name no router handles: the JSON string "Command {name} not found",
// with the name as sent.
std::string command_not_found_value(std::string_view name);
// Answers `call` with that value. Every transport answers unhandled calls through this.
void answer_not_found(Call& call);

}  // namespace tamberlow::ipc
