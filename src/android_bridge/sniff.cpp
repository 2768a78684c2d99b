#include "tamberlow/android_bridge/sniff.hpp"

#include <algorithm>
#include <charconv>

#include "tamberlow/common/text.hpp"

namespace tamberlow::android_bridge {
namespace {

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::size_t{b[at]} << 8) | b[at + 1];
}

std::size_t be24(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::size_t{b[at]} << 16) | (std::size_t{b[at + 1]} << 8) | b[at + 2];
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// An optional "+" and decimal digits that fit in 16 bits; none otherwise.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::string_view trim(std::string_view text) {
  return common::trim_unicode_whitespace(text);
}

}  // namespace

bool is_valid_relay_host(std::string_view text) {
  while (text.ends_with('.')) text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

SniOutcome parse_client_hello_sni(std::span<const std::uint8_t> b) {
  const std::size_t length = b.size();
  if (length <= 4) return NeedMoreData{};
  if (b[0] != 22 || b[1] != 3) return NoUsableHost{};
  const std::size_t record = be16(b, 3);
  if (record == 0 || record > 16384) return NoUsableHost{};
  if (length < record + 5) return NeedMoreData{};
  if (length <= 8 || b[5] != 1) return NoUsableHost{};
  const std::size_t hello = be24(b, 6);
  if (hello <= 37) return NoUsableHost{};
  // Offsets below stay within `end`, which lies within the record, so within the bytes.
  const std::size_t end = hello + 9;
  if (end > record + 5) return NoUsableHost{};
  const std::size_t session = b[43];
  if (end < session + 46) return NoUsableHost{};
  const std::size_t suites = be16(b, session + 44);
  const std::size_t compression = session + 46 + suites;
  if (compression >= end) return NoUsableHost{};
  const std::size_t methods = b[compression];
  std::size_t at = compression + methods + 3;
  if (at > end) return NoUsableHost{};
  const std::size_t extensions_end = std::min(at + be16(b, compression + methods + 1), end);
  while (at + 4 <= extensions_end) {
    const std::size_t type = be16(b, at);
    const std::size_t next = at + 4 + be16(b, at + 2);
    if (next > extensions_end) return NoUsableHost{};
    if (type != 0) {
      at = next;
      continue;
    }
    if (next < at + 9 || b[at + 6] != 0) return NoUsableHost{};
    const std::size_t name_end = at + 9 + be16(b, at + 7);
    if (name_end > next) return NoUsableHost{};
    const std::string_view name(reinterpret_cast<const char*>(b.data()) + at + 9,
                                name_end - at - 9);
    if (!common::is_valid_utf8(name)) return NoUsableHost{};
    std::string host = lowered(trim(name));
    if (!is_valid_relay_host(host)) return NoUsableHost{};
    return SniHost{std::move(host)};
  }
  return NoUsableHost{};
}

std::optional<HttpHost> parse_http_host(std::string_view head) {
  bool request_line = true;
  std::size_t start = 0;
  while (start <= head.size()) {
    auto stop = head.find('\n', start);
    if (stop == std::string_view::npos) stop = head.size();
    std::string_view line = head.substr(start, stop - start);
    start = stop + 1;
    if (line.ends_with('\r') && stop < head.size()) line.remove_suffix(1);
    if (std::exchange(request_line, false)) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!common::ascii_iequals(trim(line.substr(0, colon)), "host")) continue;

    const std::string_view value = trim(line.substr(colon + 1));
    std::string_view host;
    std::uint16_t port = 80;
    if (value.starts_with('[')) {
      const auto close = value.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = value.substr(1, close - 1);
      const std::string_view rest = value.substr(close + 1);
      if (rest.size() >= 2 && rest[0] == ':') port = port_number(rest.substr(1)).value_or(80);
    } else if (const auto last = value.rfind(':'); last != std::string_view::npos) {
      host = value.substr(0, last);
      const auto number = port_number(value.substr(last + 1)).value_or(80);
      port = number == 0 ? 80 : number;
    } else {
      host = value;
    }
    host = trim(host);
    if (host.empty() || host.size() > 253 || !is_valid_relay_host(host)) return std::nullopt;
    return HttpHost{lowered(host), port};
  }
  return std::nullopt;
}

}  // namespace tamberlow::android_bridge
