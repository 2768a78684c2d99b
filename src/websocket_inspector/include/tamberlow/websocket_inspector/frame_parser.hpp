#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Turns the bytes of one direction of an upgraded WebSocket connection into frame records for
// capture. Base framing only: no extension is interpreted, fragments are not joined, and a
// malformed stream gives odd records, never an error. Standard library only (the fuzz build).
namespace tamberlow::websocket_inspector {

// The same type as common::Timestamp.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;
using Clock = std::function<Timestamp()>;

Timestamp system_now();

enum class FrameType : std::uint8_t { Continuation, Text, Binary, Close, Ping, Pong };

// Incoming is server to client, outgoing client to server.
enum class FrameDirection : std::uint8_t { Incoming, Outgoing };

// Reserved opcodes are binary frames.
FrameType frame_type_of_opcode(std::uint8_t opcode);
std::string_view frame_type_text(FrameType type);
std::string_view frame_direction_text(FrameDirection direction);

struct ParsedFrame {
  // The kept payload bytes, unmasked.
  std::vector<std::uint8_t> payload;
  // Declared in the header.
  std::uint64_t payload_size = 0;
  std::uint64_t captured_bytes = 0;
  // When the last payload byte (or, for an empty payload, the header) arrived.
  Timestamp timestamp{};
  FrameDirection direction = FrameDirection::Incoming;
  bool fin = false;
  bool truncated = false;
  FrameType frame_type = FrameType::Binary;

  friend bool operator==(const ParsedFrame&, const ParsedFrame&) = default;
};

struct CloseDetails {
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;

  friend bool operator==(const CloseDetails&, const CloseDetails&) = default;
};

// Absent for frames that are not Close; looks only at the kept bytes.
std::optional<CloseDetails> close_details(const ParsedFrame& frame);

// Binary payloads as lower-case hex, the others as UTF-8 with invalid sequences replaced; at
// least 16 bytes are shown, and a longer payload gets a suffix with its length.
std::string frame_preview(FrameType type, std::span<const std::uint8_t> payload,
                          std::size_t max_bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// A frame whose header has been read. (Outside FrameParser: clang cannot default-construct a
// nested class with member initializers inside std::optional.)
struct PendingFrame {
  std::vector<std::uint8_t> payload;
  // Payload bytes seen so far, kept or not.
  std::uint64_t consumed = 0;
  std::uint64_t payload_size = 0;
  std::uint64_t remaining = 0;
  std::array<std::uint8_t, 4> mask_key{};
  bool fin = false;
  bool masked = false;
  FrameType frame_type = FrameType::Binary;
};

class FrameParser {
 public:
  static constexpr std::uint64_t kUnlimited = UINT64_MAX;

  FrameParser(FrameDirection direction, std::uint64_t max_captured_bytes, Clock clock = system_now);

  // Feeds the next bytes of the stream and gives every frame they complete, in stream order.
  std::vector<ParsedFrame> push(std::span<const std::uint8_t> bytes);

  FrameDirection direction() const { return direction_; }
  std::uint64_t max_captured_bytes() const { return max_captured_bytes_; }

 private:
  ParsedFrame complete(std::vector<std::uint8_t> payload, std::uint64_t payload_size, bool fin,
                       FrameType type) const;

  // An incomplete header; payload bytes are never held between calls.
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_len_ = 0;
  std::optional<PendingFrame> current_;
  std::uint64_t max_captured_bytes_;
  FrameDirection direction_;
  Clock clock_;
};

}  // namespace tamberlow::websocket_inspector
