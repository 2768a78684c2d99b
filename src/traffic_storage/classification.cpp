#include "tamberlow/traffic_storage/classification.hpp"

#include <array>
#include <initializer_list>

#include "tamberlow/common/text.hpp"

namespace tamberlow::traffic_storage {
namespace {

using common::ascii_lower;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (contains(haystack, needle)) return true;
  }
  return false;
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
  const std::string_view trimmed = common::trim_unicode_whitespace(lower);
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

  // Whether any present type of the group contains one of the needles. The summary type counts
  // on both sides; listing it once is enough for these tests.
  using Types = std::initializer_list<const std::optional<std::string>*>;
  const auto any_contains = [](Types types, std::initializer_list<std::string_view> needles) {
    for (const std::optional<std::string>* type : types) {
      if (*type && contains_any(**type, needles)) return true;
    }
    return false;
  };
  const Types all_types{&req, &resp, &summary};
  const Types response_types{&resp, &summary};
  const bool no_types = !req && !resp && !summary;

  const std::string_view primary = resp      ? std::string_view(*resp)
                                   : req     ? std::string_view(*req)
                                   : summary ? std::string_view(*summary)
                                             : std::string_view();

  std::string path_query = ascii_lower(path);
  path_query += '?';
  path_query += ascii_lower(query_string);

  if (any_contains(all_types, {"x-www-form-urlencoded", "multipart/form-data"})) return "form";
  if (any_contains(all_types, {"graphql"})) return "graphql";
  if (contains(path_query, "graphql") && (any_contains(response_types, {"json"}) || no_types)) {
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
