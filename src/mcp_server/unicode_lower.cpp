#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "unicode_lower_internal.hpp"

namespace tamberlow::mcp_server::stdio {

std::string unicode_lower(std::string_view text) {
  // ASCII needs no tables; most of what is searched (methods, hosts, paths) is ASCII.
  bool ascii = true;
  for (const unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace tamberlow::mcp_server::stdio
