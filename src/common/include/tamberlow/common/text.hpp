#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::common {

// Malformed UTF-8 is read by one rule everywhere here: each maximal invalid subpart (the longest
// start of a well-formed sequence, or else a single byte) counts as one character that is
// neither white space nor a control, the character lossy_utf8 turns into U+FFFD.

// One character of a UTF-8 text: its scalar value, or none for a maximal invalid subpart, and
// the bytes it takes (at least one).
struct Utf8Unit {
  std::optional<char32_t> code_point;
  size_t length;
};
// The character starting at byte `pos`, which must be below text.size().
Utf8Unit utf8_unit_at(std::string_view text, size_t pos);
// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_whitespace(std::string_view text);
// Unicode scalar values in `text`; equal to the count of lossy_utf8(text).
size_t code_point_count(std::string_view text);
// Whether any character is in the general category Cc (U+0000..U+001F, U+007F..U+009F).
bool contains_control(std::string_view text);
// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// `text` with each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// `text` in double quotes the way messages show a string: malformed bytes made U+FFFD, then `"`
// and `\` escaped, `\n \r \t \0` short, other ASCII controls and DEL as `\u{1b}`.
std::string debug_quoted(std::string_view text);

// application/x-www-form-urlencoded decoding: "+" is a space, %XX a byte, an invalid escape stays
// as written, and invalid UTF-8 in the result becomes U+FFFD.
std::string form_urlencoded_decode(std::string_view text);

// The WHATWG application/x-www-form-urlencoded serializer: pairs joined by "&", name and value by
// "="; ASCII letters, digits and "*-._" kept, a space as "+", every other byte as %XX (upper-case
// hex).
class FormUrlencodedSerializer {
 public:
  void append_pair(std::string_view name, std::string_view value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tamberlow::common
