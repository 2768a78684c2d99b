#pragma once

// Byte-level text helpers shared by the header, target and configuration code.

#include <string_view>

namespace tamberlow::proxy_core::detail {

// Trims ASCII white space (space, tab, CR, LF, FF, VT) at both ends.
std::string_view trim_ascii_space(std::string_view text);

// Every byte a visible ASCII character (32 to 126) or a tab.
bool is_visible_ascii(std::string_view text);
// A byte of an RFC 9110 token.
bool is_tchar(char c);
// An RFC 9110 token: one or more tchar.
bool is_valid_header_name(std::string_view name);

// Drops every leading '[', then every trailing ']', then every trailing '.'.
std::string_view strip_host_decorations(std::string_view host);

}  // namespace tamberlow::proxy_core::detail
