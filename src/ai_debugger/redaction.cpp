#include "tamberlow/ai_debugger/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tamberlow/common/text.hpp"

namespace tamberlow::ai_debugger::redaction {
namespace {

// A backstop only: every pattern is linear in its subject (pattern 2's runs are possessive and
// skip ahead), so a real text never comes near it.
constexpr std::uint32_t kMatchLimit = 100'000'000;

struct Pattern {
  std::string_view name;
  std::string_view expression;
  bool caseless;
  // The replacement: these groups' texts, then the marker.
  std::array<int, 2> groups;
  std::string_view marker;
};

constexpr std::array<Pattern, 6> kPatterns = {{
    {"auth pattern", R"(\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", true, {1, 0}, " [REDACTED]"},
    // Possessive runs that skip past a failed start: the plain form backtracks quadratically on
    // a long run of "eyJ" repeated.
    {"jwt pattern",
     R"(eyJ[A-Za-z0-9_-]{8,}+(*SKIP)\.[A-Za-z0-9_-]{8,}+(*SKIP)\.[A-Za-z0-9_-]{8,})",
     false,
     {0, 0},
     "[REDACTED_JWT]"},
    {"key-value pattern",
     R"(\b(password|passwd|secret|token|api[_-]?key|access[_-]?key|refresh[_-]?token|)"
     R"(authorization)\b(\s*[:=]\s*)[^\s&"',}]+)",
     true,
     {1, 2},
     "[REDACTED]"},
    {"aws key pattern", R"(AKIA[A-Z0-9]{16})", false, {0, 0}, "[REDACTED_AWS_KEY]"},
    {"github token pattern", R"(ghp_[A-Za-z0-9]{20,})", false, {0, 0}, "[REDACTED_GITHUB_TOKEN]"},
    {"openai key pattern", R"(sk-[A-Za-z0-9]{16,})", false, {0, 0}, "[REDACTED_API_KEY]"},
}};

struct CompiledPatterns {
  std::array<pcre2_code*, kPatterns.size()> codes{};
  pcre2_match_context* context = nullptr;
};

// Compiled and JIT-compiled once for the process; never freed, as every thread may use it
// until exit.
const CompiledPatterns& compiled() {
  static std::once_flag once;
  static CompiledPatterns patterns;
  std::call_once(once, [] {
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      const Pattern& p = kPatterns[i];
      int error = 0;
      PCRE2_SIZE offset = 0;
      const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | (p.caseless ? PCRE2_CASELESS : 0u);
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.expression.data()),
                                       p.expression.size(), options, &error, &offset, nullptr);
      if (code == nullptr) throw std::logic_error(std::string(p.name));
      // Without JIT the interpreter still gives the same matches, only slower.
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      patterns.codes[i] = code;
    }
    patterns.context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(patterns.context, kMatchLimit);
  });
  return patterns;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
  // Room for the whole match and the three groups of the key-value pattern.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(4, nullptr));
  return data.get();
}

// Replaces every leftmost non-overlapping match; the text is copied only when one matched.
// A negative result is PCRE2's error.
std::int64_t substitute(const Pattern& pattern, const pcre2_code* code,
                        pcre2_match_context* context, std::string& text) {
  pcre2_match_data* data = thread_match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::string out;
  std::int64_t count = 0;
  std::size_t copied = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The text was checked as UTF-8 once; checking it again on each call made many matches in
    // a long text quadratic.
    const int rc =
        pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, context);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return rc;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    out.append(text, copied, ovector[0] - copied);
    for (int group : pattern.groups) {
      if (group == 0 || ovector[2 * group] == PCRE2_UNSET) continue;
      out.append(text, ovector[2 * group], ovector[2 * group + 1] - ovector[2 * group]);
    }
    out.append(pattern.marker);
    copied = ovector[1];
    ++count;
    // No pattern matches the empty text, so each match moves the scan on.
    start = ovector[1] > ovector[0] ? ovector[1] : text.size() + 1;
  }
  if (count > 0) {
    out.append(text, copied);
    text = std::move(out);
  }
  return count;
}

RedactedText redact_with(std::string_view input, pcre2_match_context* context) {
  const CompiledPatterns& patterns = compiled();
  RedactedText result{common::is_valid_utf8(input) ? std::string(input) : common::lossy_utf8(input),
                      0};
  for (std::size_t i = 0; i < kPatterns.size(); ++i) {
    const std::int64_t count = substitute(kPatterns[i], patterns.codes[i], context, result.text);
    // A text that could not be scanned is never passed on.
    if (count < 0) return RedactedText{std::string(kRedacted), 1};
    result.count += static_cast<std::uint64_t>(count);
  }
  return result;
}

bool is_textual(std::string_view content_type) {
  const std::string lower = common::ascii_lower(content_type);
  for (std::string_view word :
       {"json", "xml", "javascript", "ecmascript", "x-www-form-urlencoded"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower.starts_with("text/");
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out.push_back(c);
    } else if (byte == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string redact_query(std::string_view query, RedactionHits& hits) {
  std::string out;
  std::size_t begin = 0;
  while (begin <= query.size()) {
    std::size_t end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(begin, end - begin);
    begin = end + 1;
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    const std::string name = common::form_urlencoded_decode(piece.substr(0, equals));
    std::string value = equals == std::string_view::npos
                            ? std::string()
                            : common::form_urlencoded_decode(piece.substr(equals + 1));
    if (is_sensitive_name(name)) {
      value = kRedacted;
      hits.add("query", name, 1);
    } else {
      RedactedText redacted = redact_text(value);
      value = std::move(redacted.text);
      hits.add("query", name, redacted.count);
    }
    if (!out.empty()) out.push_back('&');
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

std::string redact_url(const traffic_model::RequestRecord& request, RedactionHits& hits) {
  std::string url = request.scheme + "://";
  if (request.host.find(':') != std::string::npos) {
    url += "[" + request.host + "]";
  } else {
    url += request.host;
  }
  const bool default_port = (request.scheme == "https" && request.port == 443) ||
                            (request.scheme == "http" && request.port == 80);
  if (!default_port) url += ":" + std::to_string(request.port);
  RedactedText path = redact_text(request.path.empty() ? std::string_view("/") : request.path);
  hits.add("path", "path", path.count);
  url += path.text;
  const std::string query = redact_query(request.query_string, hits);
  if (!query.empty()) url += "?" + query;
  return url;
}

// The UTF-8 text of the body cut to the limit, decoding only what the cut keeps. Every byte
// decodes to at least one byte of output (an invalid one to the three of U+FFFD), so a prefix a
// few bytes past the limit decodes like the whole up to the cut.
std::pair<std::string, bool> decode_cut(std::string_view bytes) {
  constexpr std::size_t kPrefix = kBodyTextLimit + 4;
  std::string text = common::lossy_utf8(bytes.substr(0, kPrefix));
  if (text.size() <= kBodyTextLimit && bytes.size() <= kPrefix) return {std::move(text), false};
  std::size_t cut = kBodyTextLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return {std::move(text), true};
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The end of the JSON string whose opening quote is at `open`: just past its closing quote,
// or the end of the text when the cut took it.
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value starting at `begin`: a string, an object or array up to its matching
// bracket (or the end of the text), or a bare number or literal.
std::size_t value_end(std::string_view text, std::size_t begin) {
  const char first = text[begin];
  if (first == '"') return string_end(text, begin);
  if (first == '{' || first == '[') {
    std::size_t depth = 0;
    for (std::size_t i = begin; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return text.size();
  }
  std::size_t i = begin;
  while (i < text.size() && !is_json_space(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

// JSON members with sensitive keys wherever they stand in a text (cut JSON, NDJSON, JSON in
// prose): the value becomes the string "[REDACTED]".
void redact_json_members(std::string& text, std::string_view location, RedactionHits& hits) {
  static const std::string kQuotedMarker = "\"" + std::string(kRedacted) + "\"";
  std::size_t i = 0;
  while ((i = text.find('"', i)) != std::string::npos) {
    const std::size_t key_end = string_end(text, i);
    if (key_end == text.size() || text[key_end - 1] != '"') return;
    const std::string key = text.substr(i + 1, key_end - i - 2);
    std::size_t colon = key_end;
    while (colon < text.size() && is_json_space(text[colon])) ++colon;
    i = key_end;
    if (colon == text.size() || text[colon] != ':' || !is_sensitive_name(key)) continue;
    std::size_t value = colon + 1;
    while (value < text.size() && is_json_space(text[value])) ++value;
    if (value == text.size()) return;
    const std::size_t end = value_end(text, value);
    i = end;
    if (end == value || std::string_view(text).substr(value, end - value) == kQuotedMarker) {
      continue;
    }
    text.replace(value, end - value, kQuotedMarker);
    i = value + kQuotedMarker.size();
    hits.add(location, key, 1);
  }
}

// Form fields with sensitive names, the way the query is treated; the marker is written as is,
// like the key-value pattern writes it.
void redact_form_fields(std::string& text, std::string_view location, RedactionHits& hits) {
  std::string out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('&', begin);
    if (end == std::string::npos) end = text.size();
    std::string_view piece = std::string_view(text).substr(begin, end - begin);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(equals + 1) != kRedacted) {
      const std::string name = common::form_urlencoded_decode(piece.substr(0, equals));
      if (is_sensitive_name(name)) {
        out.append(piece.substr(0, equals + 1)).append(kRedacted);
        hits.add(location, name, 1);
        piece = {};
      }
    }
    out.append(piece);
    if (end < text.size()) out.push_back('&');
    begin = end + 1;
  }
  text = std::move(out);
}

}  // namespace

void RedactionHits::add(std::string_view location, std::string_view name, std::uint64_t count) {
  if (count == 0) return;
  std::uint32_t& total = counts_[{std::string(location), std::string(name)}];
  const std::uint64_t sum = total + count;
  total = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

std::vector<RedactionHit> RedactionHits::list() const {
  std::vector<RedactionHit> out;
  out.reserve(counts_.size());
  for (const auto& [key, count] : counts_) out.push_back({key.first, key.second, count});
  return out;
}

bool is_sensitive_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kFragments = {
      "token",       "secret",        "password",   "passwd",     "api_key",
      "api-key",     "apikey",        "access_key", "access-key", "private_key",
      "private-key", "authorization", "cookie",     "session"};
  const std::string lower = common::ascii_lower(name);
  for (std::string_view fragment : kFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

RedactedText redact_text(std::string_view text) {
  return redact_with(text, compiled().context);
}

RedactedText redact_text(std::string_view text, std::uint32_t match_limit) {
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), pcre2_match_context_free);
  pcre2_set_match_limit(context.get(), match_limit);
  return redact_with(text, context.get());
}

std::vector<HeaderEntry> redact_headers(const std::vector<HeaderEntry>& headers,
                                        std::string_view location, RedactionHits& hits) {
  std::vector<HeaderEntry> out;
  out.reserve(headers.size());
  for (const HeaderEntry& header : headers) {
    const std::string lower = common::ascii_lower(header.name);
    if (is_sensitive_name(lower)) {
      out.push_back({header.name, std::string(kRedacted)});
      hits.add(location, lower, 1);
      continue;
    }
    RedactedText value = redact_text(header.value);
    hits.add(location, lower, value.count);
    out.push_back({header.name, std::move(value.text)});
  }
  return out;
}

std::optional<std::string> redact_body(std::string_view bytes,
                                       std::optional<std::string_view> content_type,
                                       std::string_view location, RedactionHits& hits) {
  if (bytes.empty()) return std::nullopt;
  if (content_type && !is_textual(*content_type)) return std::nullopt;
  auto [text, cut] = decode_cut(bytes);
  if (auto parsed = common::json::parse_dynamic(text)) {
    redact_json_value(*parsed, location, hits);
    text = common::json::write_pretty_sorted(*parsed);
  } else {
    RedactedText redacted = redact_text(text);
    hits.add(location, "text", redacted.count);
    text = std::move(redacted.text);
    redact_json_members(text, location, hits);
    if (content_type &&
        common::ascii_lower(*content_type).find("x-www-form-urlencoded") != std::string::npos) {
      redact_form_fields(text, location, hits);
    }
  }
  if (cut) text += kTruncatedSuffix;
  return text;
}

void redact_json_value(nlohmann::ordered_json& value, std::string_view location,
                       RedactionHits& hits) {
  if (value.is_string()) {
    RedactedText redacted = redact_text(value.get_ref<const std::string&>());
    if (redacted.count > 0) {
      hits.add(location, "text", redacted.count);
      value = std::move(redacted.text);
    }
  } else if (value.is_array()) {
    for (auto& element : value) redact_json_value(element, location, hits);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (is_sensitive_name(it.key())) {
        it.value() = std::string(kRedacted);
        hits.add(location, it.key(), 1);
      } else {
        redact_json_value(it.value(), location, hits);
      }
    }
  }
}

RedactionPreview redact_exchange(const traffic_model::TrafficExchange& exchange,
                                 std::optional<std::string_view> request_body,
                                 std::optional<std::string_view> response_body,
                                 bool include_bodies) {
  RedactionHits hits;
  RedactedExchange view;
  view.exchange_id = exchange.id;
  view.method = exchange.request.method;
  view.request_headers = redact_headers(exchange.request.headers, "request_header", hits);
  if (exchange.response) {
    view.response_headers = redact_headers(exchange.response->headers, "response_header", hits);
    view.status_code = exchange.response->status;
  }
  view.url = redact_url(exchange.request, hits);
  if (include_bodies) {
    const auto content_type = [](const std::optional<traffic_model::BodyReference>& body)
        -> std::optional<std::string_view> {
      if (!body || !body->content_type) return std::nullopt;
      return *body->content_type;
    };
    if (request_body) {
      view.request_body =
          redact_body(*request_body, content_type(exchange.request.body), "request_body", hits);
    }
    if (response_body) {
      const auto type = exchange.response ? content_type(exchange.response->body) : std::nullopt;
      view.response_body = redact_body(*response_body, type, "response_body", hits);
    }
  }
  view.state = std::string(traffic_model::state_text(exchange.state));
  view.error = exchange.error;
  view.duration_ms = exchange.timing.duration_ms;
  return RedactionPreview{std::move(view), hits.list(), include_bodies};
}

}  // namespace tamberlow::ai_debugger::redaction
