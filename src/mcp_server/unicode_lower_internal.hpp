#pragma once

#include <string>
#include <string_view>

namespace tamberlow::mcp_server::stdio {

// The full Unicode lower-case mapping (ICU's root locale), so "İ" becomes "i̇" as the reader of
// a search expects; invalid UTF-8 is read as U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace tamberlow::mcp_server::stdio
