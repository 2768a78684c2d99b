// The standard-input transport's framing on arbitrary bytes: the line buffer fed in pieces of
// every size as reads split them, and each line read as a request or refused with its reply.
// The lines are the input cut at each "\n" (one "\r" before it dropped), whatever the pieces;
// a refusal is a JSON-RPC error that the transport's writer can always write. The first byte
// picks the piece size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "line_reader_internal.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/common/text.hpp"

namespace {

namespace json = tamberlow::common::json;
namespace stdio = tamberlow::mcp_server::stdio;

using tamberlow::fuzz::require;

std::vector<std::string> expected_lines(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const auto end = input.find('\n');
    std::string line(input.substr(0, end));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t piece = 1 + static_cast<unsigned char>(input.front()) % 64;
  input.remove_prefix(1);

  stdio::LineBuffer buffer;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    buffer.append(input.substr(at, piece));
    while (auto line = buffer.next_line()) lines.push_back(std::move(*line));
  }
  if (auto last = buffer.finish()) lines.push_back(std::move(*last));
  require(!buffer.next_line() && !buffer.finish());
  require(lines == expected_lines(input));

  for (const auto& line : lines) {
    const auto message = stdio::read_line_message(line);
    if (std::holds_alternative<std::monostate>(message)) {
      require(tamberlow::common::trim_unicode_whitespace(line).empty());
      continue;
    }
    if (const auto* request = std::get_if<stdio::LineRequest>(&message)) {
      // A request is a JSON object with a string method.
      const auto value = json::parse_dynamic(tamberlow::common::trim_unicode_whitespace(line));
      require(value && value->is_object());
      require(value->at("method") == request->method);
      json::write_compact_sorted(request->id);
      continue;
    }
    const auto& reply = std::get<nlohmann::json>(message);
    const auto code = reply.at("error").at("code").get<std::int64_t>();
    require(code == -32700 || code == -32600);
    require(code == -32700 || reply.at("error").at("message") == "invalid request: missing method");
    // The reply goes out as one line: its text has no line break and reads back as itself.
    const std::string written = json::write_compact_sorted(reply);
    require(written.find('\n') == std::string::npos);
    const auto again = json::parse_dynamic(written);
    require(again && nlohmann::json(*again) == reply);
  }
  return 0;
}
