#include "line_reader_internal.hpp"

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::mcp_server::stdio {

namespace {

std::string without_cr(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> LineBuffer::next_line() {
  const auto end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return without_cr(std::move(line));
}

std::optional<std::string> LineBuffer::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string line = std::move(pending_);
  pending_.clear();
  scanned_ = 0;
  return without_cr(std::move(line));
}

nlohmann::json line_error_response(nlohmann::json id, std::int64_t code, std::string_view message) {
  return nlohmann::json{{"error", nlohmann::json{{"code", code}, {"message", message}}},
                        {"id", std::move(id)},
                        {"jsonrpc", "2.0"}};
}

LineMessage read_line_message(std::string_view line) {
  const std::string_view text = common::trim_unicode_whitespace(line);
  if (text.empty()) return std::monostate{};
  auto read = common::json::parse_dynamic(text);
  if (!read) {
    return line_error_response(nullptr, -32700, "parse error: " + read.error().message());
  }
  const nlohmann::json request(*read);
  LineRequest out;
  const nlohmann::json* method = nullptr;
  if (request.is_object()) {
    if (const auto it = request.find("id"); it != request.end()) out.id = *it;
    if (const auto it = request.find("params"); it != request.end()) out.params = *it;
    if (const auto it = request.find("method"); it != request.end()) method = &*it;
  }
  if (method == nullptr || !method->is_string()) {
    return line_error_response(std::move(out.id), -32600, "invalid request: missing method");
  }
  out.method = method->get<std::string>();
  return out;
}

}  // namespace tamberlow::mcp_server::stdio
