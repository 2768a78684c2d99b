#pragma once

// Byte-level text helpers shared by the header, target and configuration code.

#include <string>
#include <string_view>

namespace tamberlow::proxy_core::detail {

// Trims Unicode White_Space at both ends of UTF-8 text; invalid bytes are never trimmed.
std::string_view trim_unicode_space(std::string_view text);
// Trims ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim_ascii_space(std::string_view text);

char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Every byte a visible ASCII character (32 to 126) or a tab.
bool is_visible_ascii(std::string_view text);
// An RFC 9110 token: one or more tchar.
bool is_valid_header_name(std::string_view name);

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Drops every leading '[', then every trailing ']', then every trailing '.'.
std::string_view strip_host_decorations(std::string_view host);

}  // namespace tamberlow::proxy_core::detail
