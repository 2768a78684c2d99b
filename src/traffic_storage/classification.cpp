#include "tamberlow/traffic_storage/classification.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace tamberlow::traffic_storage {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
}

// Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

struct Decoded {
  char32_t scalar;
  std::size_t length;
};

// The scalar value starting at `pos`; length 0 when the bytes there are not valid UTF-8, which
// ends trimming (such bytes are never white space).
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t scalar = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    scalar = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    scalar = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    scalar = lead & 0x07;
  } else {
    return {0, 0};
  }
  if (pos + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return {0, 0};
    scalar = (scalar << 6) | (byte(pos + i) & 0x3F);
  }
  return {scalar, length};
}

// Start of the UTF-8 sequence that ends just before `end`, or `end` when there is none.
std::size_t previous_start(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t pos = end;
  for (int steps = 0; steps < 4 && pos > begin; ++steps) {
    --pos;
    if ((static_cast<std::uint8_t>(text[pos]) & 0xC0) != 0x80) return pos;
  }
  return end;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (d.length == 0 || !is_white_space(d.scalar)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, begin, end);
    if (start == end) break;
    const Decoded d = decode_at(text, start);
    if (d.length != end - start || !is_white_space(d.scalar)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

struct ClientRow {
  // Unused slots stay empty.
  std::array<std::string_view, 3> needles;
  std::string_view label;
  // Also matches when the text starts with this; empty for none.
  std::string_view prefix = {};
};

// First match wins: browsers built on other engines name those engines too, so the more specific
// labels come first.
constexpr std::array<ClientRow, 16> kClientRows{{
    {{"slack/"}, "Slack"},
    {{"postmanruntime/"}, "Postman"},
    {{"edg/"}, "Microsoft Edge"},
    {{"opr/", "opera/"}, "Opera"},
    {{"firefox/"}, "Firefox"},
    {{"electron/"}, "Electron"},
    {{"chrome/", "crios/"}, "Google Chrome"},
    {{"safari/"}, "Safari"},
    {{"curl/"}, "curl"},
    {{"python-requests", "python-urllib", "python/"}, "Python"},
    {{"node-fetch", "undici", "axios/"}, "Node.js", "node"},
    {{"go-http-client"}, "Go"},
    {{"okhttp"}, "Android app"},
    {{"cfnetwork"}, "Apple app"},
    {{"java/"}, "Java"},
    {{"wget/"}, "Wget"},
}};

}  // namespace

std::string classify_client_app(std::string_view user_agent) {
  const std::string lower = ascii_lower(user_agent);
  for (const ClientRow& row : kClientRows) {
    bool matched = !row.prefix.empty() && lower.starts_with(row.prefix);
    for (std::string_view needle : row.needles) {
      matched = matched || (!needle.empty() && contains(lower, needle));
    }
    if (matched) return std::string(row.label);
  }
  return "Other";
}

std::optional<std::string> normalize_content_type(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string lower = ascii_lower(*value);
  if (const std::size_t semi = lower.find(';'); semi != std::string::npos) lower.resize(semi);
  const std::string_view trimmed = trim_white_space(lower);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view content_kind(std::optional<std::string_view> request_content_type,
                              std::optional<std::string_view> response_content_type,
                              std::optional<std::string_view> content_type, std::string_view path,
                              std::string_view query_string) {
  const std::optional<std::string> req = normalize_content_type(request_content_type);
  const std::optional<std::string> resp = normalize_content_type(response_content_type);
  const std::optional<std::string> summary = normalize_content_type(content_type);

  // The summary type belongs to both sides, so it may appear twice; harmless for "any" tests.
  std::array<const std::string*, 4> all_types{};
  std::size_t all_count = 0;
  std::array<const std::string*, 2> response_types{};
  std::size_t response_count = 0;
  for (const std::optional<std::string>* t : {&req, &summary, &resp, &summary}) {
    if (*t) all_types[all_count++] = &**t;
  }
  for (const std::optional<std::string>* t : {&resp, &summary}) {
    if (*t) response_types[response_count++] = &**t;
  }
  const auto any_of = [](const auto& list, std::size_t count,
                         std::initializer_list<std::string_view> needles) {
    for (std::size_t i = 0; i < count; ++i) {
      if (contains_any(*list[i], needles)) return true;
    }
    return false;
  };

  const std::string_view primary = resp      ? std::string_view(*resp)
                                   : req     ? std::string_view(*req)
                                   : summary ? std::string_view(*summary)
                                             : std::string_view();

  std::string path_query = ascii_lower(path);
  path_query += '?';
  path_query += ascii_lower(query_string);

  if (any_of(all_types, all_count, {"x-www-form-urlencoded", "multipart/form-data"})) {
    return "form";
  }
  if (any_of(all_types, all_count, {"graphql"})) return "graphql";
  if (contains(path_query, "graphql") &&
      (any_of(response_types, response_count, {"json"}) || all_count == 0)) {
    return "graphql";
  }
  if (contains(primary, "json")) return "json";
  if (contains(primary, "xhtml")) return "document";
  if (contains(primary, "xml")) return "xml";
  if (contains_any(primary, {"javascript", "ecmascript"})) return "js";
  if (primary == "text/css") return "css";
  if (primary.starts_with("text/html") || primary == "application/pdf" ||
      primary == "application/rtf" || contains_any(primary, {"msword", "officedocument"})) {
    return "document";
  }
  if (primary.starts_with("image/") || primary.starts_with("audio/") ||
      primary.starts_with("video/")) {
    return "media";
  }
  return "other";
}

}  // namespace tamberlow::traffic_storage
