#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Unicode helpers for the store's validations; texts are UTF-8.
namespace tamberlow::traffic_storage::text {

// Decodes the scalar value at `pos` and advances past it; a malformed byte counts as one
// character of its own value so that counting never stalls.
inline char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 1;
  if (pos + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      cp = b0;
      break;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Removes Unicode white space at both ends.
inline std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!is_white_space(next_scalar(s, next))) break;
    start = next;
  }
  std::size_t end = start;
  std::size_t pos = start;
  while (pos < s.size()) {
    const bool space = is_white_space(next_scalar(s, pos));
    if (!space) end = pos;
  }
  return s.substr(start, end - start);
}

inline std::size_t scalar_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) next_scalar(s, pos);
  return count;
}

inline bool has_control(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (is_control(next_scalar(s, pos))) return true;
  }
  return false;
}

}  // namespace tamberlow::traffic_storage::text
