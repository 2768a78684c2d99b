#include "tamberlow/platform/gvariant_text.hpp"

#include <charconv>

namespace tamberlow::platform::gvariant {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

void skip_blanks(std::string_view& text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
}

bool append_utf8(std::string& out, std::uint32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return true;
}

std::optional<std::uint32_t> hex_digits(std::string_view text, size_t count) {
  if (text.size() < count) return std::nullopt;
  std::uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[i];
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Reads one quoted string from the front of `text` and moves past it.
std::optional<std::string> take_string(std::string_view& text) {
  if (text.empty() || (text.front() != '\'' && text.front() != '"')) return std::nullopt;
  const char quote_char = text.front();
  text.remove_prefix(1);
  std::string out;
  while (true) {
    if (text.empty()) return std::nullopt;
    const char c = text.front();
    text.remove_prefix(1);
    if (c == quote_char) return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (text.empty()) return std::nullopt;
    const char escaped = text.front();
    text.remove_prefix(1);
    switch (escaped) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'u':
      case 'U': {
        const size_t count = escaped == 'u' ? 4 : 8;
        const auto code = hex_digits(text, count);
        if (!code || !append_utf8(out, *code)) return std::nullopt;
        text.remove_prefix(count);
        break;
      }
      default:
        out.push_back(escaped);
        break;
    }
  }
}

}  // namespace

std::optional<std::string> parse_string(std::string_view text) {
  text = trim(text);
  auto value = take_string(text);
  if (!value || !text.empty()) return std::nullopt;
  return value;
}

std::optional<std::vector<std::string>> parse_string_list(std::string_view text) {
  text = trim(text);
  if (text.starts_with("@as")) {
    text.remove_prefix(3);
    skip_blanks(text);
  }
  if (!text.starts_with('[')) return std::nullopt;
  text.remove_prefix(1);
  skip_blanks(text);
  std::vector<std::string> values;
  if (text == "]") return values;
  while (true) {
    auto value = take_string(text);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
    skip_blanks(text);
    if (text == "]") return values;
    if (!text.starts_with(',')) return std::nullopt;
    text.remove_prefix(1);
    skip_blanks(text);
  }
}

std::optional<std::int64_t> parse_integer(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_boolean(std::string_view text) {
  text = trim(text);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::string quote(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string format_string_list(const std::vector<std::string>& values) {
  if (values.empty()) return "@as []";
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(values[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace tamberlow::platform::gvariant
