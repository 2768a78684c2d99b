// Header blocks on arbitrary bytes: the bounded request and response head parsers, fed in pieces
// of every size as reads split them, with the body readers behind them, and the header map
// the proxy builds from a head with the readers and edits it applies. The first byte picks the
// parser (bit 0) and the piece size. A head either fails, or its fields are within the limits
// and carry no line break or NUL; the map keeps every value under a lower-case name, and
// removing the hop-by-hop headers leaves none that the Connection header names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/head_parser.hpp"
#include "message_feed.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/proxy_core/headers.hpp"

namespace {

namespace core = tamberlow::proxy_core;

using tamberlow::fuzz::require;

bool is_lower(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

template <bool IsRequest>
void check_head(std::string_view input, std::size_t piece) {
  core::BoundedFieldParser<IsRequest> parser;
  parser.header_limit(core::kMaxRequestHeadBytes);
  parser.body_limit(boost::none);
  if constexpr (!IsRequest) parser.skip(false);
  const auto message = tamberlow::fuzz::read_message(parser, input, piece);
  require(message.body_bytes <= input.size());
  if (!parser.is_header_done()) return;

  core::HeaderMap headers;
  std::size_t fields = 0;
  for (const auto& field : parser.get()) {
    ++fields;
    require(!field.name_string().empty());
    for (const char c : field.value()) require(c != '\r' && c != '\n' && c != '\0');
    headers.append(field.name_string(), field.value());
  }
  require(fields <= core::kMaxHeaderFields);
  require(headers.value_count() == fields);
  for (const auto& entry : headers.entries()) {
    require(is_lower(entry.name) && !entry.values.empty());
    require(headers.values(entry.name).size() == entry.values.size());
  }

  for (const auto& [name, value] : core::captured_header_pairs(headers)) {
    require(name != "proxy-authorization" && name != "proxy-connection");
    require(tamberlow::common::json::is_valid_utf8(value));
  }
  if (const auto type = core::header_string(headers, "content-type")) {
    core::is_text_content_type(*type);
  }
  core::is_websocket_upgrade(headers);
  core::script_headers(headers);

  const auto tokens = core::connection_header_tokens(headers);
  core::HeaderMap stripped = headers;
  core::strip_hop_by_hop(stripped);
  for (const auto& token : tokens) {
    require(!token.empty() && is_lower(token));
    require(!stripped.contains(token));
  }
  for (const std::string_view hop : {"connection", "keep-alive", "transfer-encoding", "upgrade"}) {
    require(!stripped.contains(hop));
  }
  require(stripped.value_count() <= headers.value_count());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const auto first = static_cast<unsigned char>(input.front());
  const std::size_t piece = 1 + (first >> 1) % 97;
  input.remove_prefix(1);
  if ((first & 1) == 0) {
    check_head<true>(input, piece);
  } else {
    check_head<false>(input, piece);
  }
  return 0;
}
