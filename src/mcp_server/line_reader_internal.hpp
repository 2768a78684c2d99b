#pragma once

// The framing of the standard-input transport, apart from the streams and the store so that a
// fuzz target can drive it: bytes cut into lines, and a line read as one JSON-RPC request or
// the error reply that answers it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tamberlow::mcp_server::stdio {

// Bytes in, lines out: a line ends at "\n", and one "\r" before it is dropped. The bytes after
// the last "\n" are a line of their own once the input has ended.
class LineBuffer {
 public:
  void append(std::string_view bytes) { pending_.append(bytes); }
  // The next whole line, or none until more bytes come.
  std::optional<std::string> next_line();
  // At the end of input: the unterminated last line, or none when nothing is left.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  // Bytes of pending_ already searched for "\n": a long line is scanned once, not per read.
  std::size_t scanned_ = 0;
};

// A request line: its id (null when it has none), its method and its params (null when none).
struct LineRequest {
  nlohmann::json id;
  std::string method;
  nlohmann::json params;
};

// What a line is: blank (nothing to answer), a request, or not a request, with the error reply
// that answers it ("parse error: …" -32700, "invalid request: missing method" -32600).
using LineMessage = std::variant<std::monostate, LineRequest, nlohmann::json>;

LineMessage read_line_message(std::string_view line);

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
nlohmann::json line_error_response(nlohmann::json id, std::int64_t code, std::string_view message);

}  // namespace tamberlow::mcp_server::stdio
