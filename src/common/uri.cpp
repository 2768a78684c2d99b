#include "tamberlow/common/uri.hpp"

#include <charconv>
#include <string>

namespace tamberlow::common {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_authority_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// Path and query bytes: anything visible but the fragment mark, plus bytes of UTF-8 text.
bool is_path_text(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || c == '#') return false;
  }
  return true;
}

void split_path_query(std::string_view rest, UriParts& parts) {
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.path = rest.substr(0, question);
    parts.query = rest.substr(question + 1);
  } else {
    parts.path = rest;
  }
}

bool path_query_valid(const UriParts& parts) {
  return is_path_text(parts.path) && (!parts.query || is_path_text(*parts.query));
}

}  // namespace

bool is_uri_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<UriParts> split_uri(std::string_view uri) {
  if (uri.empty()) return std::nullopt;
  UriParts parts;
  if (uri == "*") {
    parts.path = uri;
    return parts;
  }
  if (uri.front() == '/') {
    split_path_query(uri, parts);
    if (!path_query_valid(parts)) return std::nullopt;
    return parts;
  }
  if (const auto mark = uri.find("://"); mark != std::string_view::npos) {
    const auto scheme = uri.substr(0, mark);
    if (!is_uri_scheme(scheme)) return std::nullopt;
    parts.scheme = scheme;
    auto rest = uri.substr(mark + 3);
    const auto end = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, end);
    if (!authority.empty() && !is_valid_authority(authority)) return std::nullopt;
    parts.authority = authority;
    split_path_query(end == std::string_view::npos ? std::string_view{} : rest.substr(end), parts);
    if (!path_query_valid(parts)) return std::nullopt;
    return parts;
  }
  if (!is_valid_authority(uri)) return std::nullopt;
  parts.authority = uri;
  return parts;
}

std::optional<AuthorityParts> split_authority(std::string_view authority) {
  AuthorityParts parts;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (rest.empty()) return parts;
  if (rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  // "host:" names no port.
  if (rest.empty()) return parts;
  uint16_t port = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (error != std::errc{} || end != rest.data() + rest.size() || !is_digit(rest.front())) {
    return std::nullopt;
  }
  parts.port = port;
  return parts;
}

bool is_valid_authority(std::string_view authority) {
  if (authority.empty()) return false;
  for (const char c : authority) {
    if (!is_authority_char(c)) return false;
  }
  auto host_port = authority;
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
    host_port = host_port.substr(at + 1);
  }
  return split_authority(host_port).has_value();
}

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text) {
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  const std::string owned(text);
  boost::system::error_code error;
  const auto v4 = boost::asio::ip::make_address_v4(owned, error);
  if (!error) return boost::asio::ip::address(v4);
  const auto v6 = boost::asio::ip::make_address_v6(owned, error);
  if (!error) return boost::asio::ip::address(v6);
  return std::nullopt;
}

}  // namespace tamberlow::common
