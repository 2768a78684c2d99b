#pragma once

// The text form of the desktop settings' values, as `gsettings get` prints them and
// `gsettings set` parses them, for the four value types the proxy settings use: strings, string
// lists, integers and booleans.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::platform::gvariant {

// A string in single quotes, or in double quotes when it holds a single quote, with backslash
// escapes (\n, \t and the other C letters, \uXXXX, \UXXXXXXXX; any other escaped character
// stands for itself). Blanks around the value are allowed. None when the text is not exactly
// one string.
std::optional<std::string> parse_string(std::string_view text);
// "[]", "@as []" or a bracketed list of strings separated by commas.
std::optional<std::vector<std::string>> parse_string_list(std::string_view text);
// Decimal, with an optional leading "-".
std::optional<std::int64_t> parse_integer(std::string_view text);
// "true" or "false".
std::optional<bool> parse_boolean(std::string_view text);

// In single quotes, with "\" and "'" escaped.
std::string quote(std::string_view value);
// Every element quoted; the empty list as "@as []".
std::string format_string_list(const std::vector<std::string>& values);

}  // namespace tamberlow::platform::gvariant
