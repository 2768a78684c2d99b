// The HTTP/1.1 request reader on arbitrary bytes: the bounded head parser, the checks a parsed
// head must pass before it is served, and the body readers, fed in pieces of every size
// as reads split them. The entry point is libFuzzer's; tests/fuzz/fuzz_driver.cpp runs it in the
// sanitizer build. The first byte picks the piece size.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/head_parser.hpp"
#include "http1/session.hpp"
#include "message_feed.hpp"

namespace {

using tamberlow::proxy_core::kMaxHeaderFields;
using tamberlow::proxy_core::kMaxRequestHeadBytes;
using tamberlow::proxy_core::RequestHeadParser;
namespace detail = tamberlow::proxy_core::http1_detail;

using tamberlow::fuzz::require;

bool is_refusal_status(unsigned status) {
  return status == 400 || status == 431 || status == 501 || status == 505;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const std::size_t piece = 1 + static_cast<unsigned char>(input.front()) % 97;
  input.remove_prefix(1);

  RequestHeadParser parser;
  parser.header_limit(kMaxRequestHeadBytes);
  parser.body_limit(boost::none);
  const auto message = tamberlow::fuzz::read_message(parser, input, piece);

  if (!parser.is_header_done()) {
    // A head that failed is answered with one of the refusals, never dropped.
    if (message.ec) {
      const auto refusal = detail::head_error_response(message.ec, message.pending);
      require(refusal && is_refusal_status(refusal->status));
    }
    return 0;
  }
  const auto& head = parser.get();
  std::size_t fields = 0;
  for (const auto& field : head) {
    ++fields;
    require(!field.name_string().empty());
    // A value reaches the origin as it is: no line break or NUL may hide in it.
    for (const char c : field.value()) require(c != '\r' && c != '\n' && c != '\0');
  }
  require(fields <= kMaxHeaderFields);
  if (const auto refusal = detail::head_check_response(parser)) {
    require(is_refusal_status(refusal->status));
    return 0;
  }
  // What was served has a version the proxy speaks and one way of finding the body's end.
  require(head.version() == 10 || head.version() == 11);
  // The body never holds more bytes than came.
  require(message.body_bytes <= input.size());
  if (parser.content_length() && message.complete) {
    require(message.body_bytes == *parser.content_length());
  }
  return 0;
}
