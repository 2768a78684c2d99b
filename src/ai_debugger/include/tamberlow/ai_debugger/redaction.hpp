#pragma once

// The redacted view of a captured exchange that the AI debugger shows the user and sends to a
// provider: credentials in header values, query parameters, the path and textual bodies become
// fixed markers, and every replacement is counted by place and name. Pure: no input or output,
// no failure; any thread may call it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::ai_debugger::redaction {

using traffic_model::HeaderEntry;

// The marker of a value whose name is sensitive.
inline constexpr std::string_view kRedacted = "[REDACTED]";
// Bodies are cut to this many bytes of UTF-8 before they are parsed or scanned.
inline constexpr std::size_t kBodyTextLimit = 8192;
inline constexpr std::string_view kTruncatedSuffix = "\n[body preview truncated]";

struct RedactedExchange {
  common::Uuid exchange_id;
  std::string method;
  std::string url;
  std::optional<std::uint16_t> status_code;
  std::string state;
  std::optional<std::string> error;
  std::optional<std::uint64_t> duration_ms;
  std::vector<HeaderEntry> request_headers;
  std::vector<HeaderEntry> response_headers;
  std::optional<std::string> request_body;
  std::optional<std::string> response_body;

  friend bool operator==(const RedactedExchange&, const RedactedExchange&) = default;
};

// location: "path", "query", "request_header", "response_header", "request_body",
// "response_body".
struct RedactionHit {
  std::string location;
  std::string name;
  std::uint32_t count = 0;

  friend bool operator==(const RedactionHit&, const RedactionHit&) = default;
};

struct RedactionPreview {
  RedactedExchange input;
  // By location, then name, both as bytes.
  std::vector<RedactionHit> hits;
  bool bodies_included = false;

  friend bool operator==(const RedactionPreview&, const RedactionPreview&) = default;
};

inline constexpr auto json_record(common::json::Tag<RedactedExchange>) {
  namespace j = common::json;
  using R = RedactedExchange;
  return j::record<R>("RedactedExchange", j::required("exchangeId", &R::exchange_id),
                      j::required("method", &R::method), j::required("url", &R::url),
                      j::optional("statusCode", &R::status_code), j::required("state", &R::state),
                      j::optional("error", &R::error), j::optional("durationMs", &R::duration_ms),
                      j::required("requestHeaders", &R::request_headers),
                      j::required("responseHeaders", &R::response_headers),
                      j::optional("requestBody", &R::request_body),
                      j::optional("responseBody", &R::response_body));
}

inline constexpr auto json_record(common::json::Tag<RedactionHit>) {
  namespace j = common::json;
  using R = RedactionHit;
  return j::record<R>("RedactionHit", j::required("location", &R::location),
                      j::required("name", &R::name), j::required("count", &R::count));
}

inline constexpr auto json_record(common::json::Tag<RedactionPreview>) {
  namespace j = common::json;
  using R = RedactionPreview;
  return j::record<R>("RedactionPreview", j::required("input", &R::input),
                      j::required("hits", &R::hits),
                      j::required("bodiesIncluded", &R::bodies_included));
}

// Counts by (location, name); a count of zero enters nothing, and a sum past the 32-bit range
// stays at its largest value.
class RedactionHits {
 public:
  void add(std::string_view location, std::string_view name, std::uint64_t count);
  std::vector<RedactionHit> list() const;

 private:
  std::map<std::pair<std::string, std::string>, std::uint32_t> counts_;
};

struct RedactedText {
  std::string text;
  // Pattern matches replaced.
  std::uint64_t count = 0;
};

// Whether the name, ASCII letters lower-cased, contains a credential word ("token", "secret",
// "cookie", "session", ...).
bool is_sensitive_name(std::string_view name);

// The six credential patterns in order, each over the previous one's output. A text the
// patterns cannot finish scanning (match limit, memory) fails closed: it becomes the marker,
// counted once. Invalid UTF-8 is made U+FFFD first.
RedactedText redact_text(std::string_view text);
// The same with another match limit per scan, so tests can reach the fail-closed path.
RedactedText redact_text(std::string_view text, std::uint32_t match_limit);

// Values of sensitive names become the marker (one hit each); others go through redact_text.
// Names are kept as received; hits are named in ASCII lower case.
std::vector<HeaderEntry> redact_headers(const std::vector<HeaderEntry>& headers,
                                        std::string_view location, RedactionHits& hits);

// The body's redacted text, cut to kBodyTextLimit bytes, or none when it is empty or its stored
// content type is not textual (none counts as text). A JSON body is written anew, sorted and
// indented; any other text goes through redact_text, and then JSON members and form fields with
// sensitive names have their values replaced (JSON that no longer parses after the cut, NDJSON
// and JSON inside prose would otherwise pass the patterns, which stop at a closing quote).
std::optional<std::string> redact_body(std::string_view bytes,
                                       std::optional<std::string_view> content_type,
                                       std::string_view location, RedactionHits& hits);

// Walks a parsed JSON value: strings through redact_text, members with sensitive keys replaced
// by the marker whatever they hold.
void redact_json_value(nlohmann::ordered_json& value, std::string_view location,
                       RedactionHits& hits);

// The whole view. Bodies are given only when loaded; with include_bodies false they are not
// looked at and both body fields are null.
RedactionPreview redact_exchange(const traffic_model::TrafficExchange& exchange,
                                 std::optional<std::string_view> request_body,
                                 std::optional<std::string_view> response_body,
                                 bool include_bodies);

}  // namespace tamberlow::ai_debugger::redaction
