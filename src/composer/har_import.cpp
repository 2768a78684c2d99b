#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/composer/har.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/uri.hpp"

namespace tamberlow::composer::har {
namespace {

namespace json = common::json;
using traffic_model::find_header_value;

// The longest request target the engine reads.
constexpr std::size_t kMaxUrlBytes = 65'534;

ComposerError import_error(std::string message) {
  return ComposerError::import(std::move(message));
}

// Whole milliseconds, halves away from zero, negatives 0, saturating at the top.
std::uint64_t whole_ms(double ms) {
  const double rounded = std::round(ms);
  if (!(rounded > 0)) return 0;
  // 2^64 is exactly representable; anything at or above it does not fit.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

std::optional<std::uint64_t> phase_ms(double ms) {
  if (!(ms >= 0)) return std::nullopt;
  return whole_ms(ms);
}

// The start plus the duration, or the largest instant when that lies beyond it.
common::Timestamp add_ms(common::Timestamp start, std::uint64_t ms) {
  using common::Timestamp;
  const std::int64_t start_ns = start.time_since_epoch().count();
  const std::int64_t max_ns = Timestamp::max().time_since_epoch().count();
  // The distance to the largest instant fits in 64 unsigned bits even from the smallest one.
  const std::uint64_t room_ns =
      static_cast<std::uint64_t>(max_ns) - static_cast<std::uint64_t>(start_ns);
  if (ms > room_ns / 1'000'000) return Timestamp::max();
  return start + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::expected<std::optional<std::string>, ComposerError> decode_body(
    const std::string& text, const std::optional<std::string>& encoding) {
  std::string bytes;
  if (encoding == "base64") {
    auto decoded = common::base64_decode_checked(text);
    if (!decoded)
      return std::unexpected(import_error("invalid HAR base64 body: " + decoded.error()));
    bytes = std::move(*decoded);
  } else {
    bytes = text;
  }
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string query;
};

std::expected<UrlParts, ComposerError> split_url(std::string_view url) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected(import_error(fmt::format("HAR request URL is invalid: {}", why)));
  };
  if (url.empty()) return invalid("empty URL");
  if (url.size() > kMaxUrlBytes) return invalid(fmt::format("longer than {} bytes", kMaxUrlBytes));
  const auto parts = proxy_core::split_uri(url);
  if (!parts) return invalid("not a valid URI");
  UrlParts out;
  out.scheme = parts->scheme ? common::ascii_lower(*parts->scheme) : std::string("http");
  if (out.scheme != "http" && out.scheme != "https") {
    return std::unexpected(
        import_error(fmt::format("unsupported HAR URL scheme '{}'", *parts->scheme)));
  }
  if (!parts->authority) return std::unexpected(import_error("HAR request URL has no host"));
  std::string_view host_port = *parts->authority;
  if (const auto at = host_port.rfind('@'); at != std::string_view::npos) {
    host_port.remove_prefix(at + 1);
  }
  const auto authority = proxy_core::split_authority(host_port);
  if (!authority) return invalid("the authority is not host and port");
  std::string_view host = authority->host;
  // Stored hosts carry no brackets; the export adds them back to every host with a colon.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::unexpected(import_error("HAR request URL has no host"));
  out.host = std::string(host);
  out.port = authority->port.value_or(out.scheme == "https" ? 443 : 80);
  if (parts->scheme) {
    out.path = parts->path.empty() ? std::string("/") : std::string(parts->path);
  } else {
    out.path = std::string(parts->path);
  }
  out.query = std::string(parts->query.value_or(""));
  return out;
}

std::vector<traffic_model::HeaderEntry> header_entries(std::span<const HarNameValue> pairs) {
  std::vector<traffic_model::HeaderEntry> out;
  out.reserve(pairs.size());
  for (const HarNameValue& p : pairs) out.push_back({p.name, p.value});
  return out;
}

// The entries of a log handed one at a time to a callback, never kept.
struct EntryVisitor {
  std::function<void(HarEntry entry)> visit;
  std::size_t count = 0;

  static json::Status stream_read(json::Scanner& sc, EntryVisitor& out, json::ReadContext& cx,
                                  std::size_t depth) {
    if (const auto next = sc.peek(); next != '[') {
      auto v = sc.parse_value(depth);
      if (!v) return std::unexpected(std::move(v.error()));
      return std::unexpected(cx.invalid_type(*v, "a sequence"));
    }
    if (auto st = sc.enter(depth); !st) return st;
    for (bool first = true;; first = false) {
      auto more = sc.next_element(first);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return {};
      HarEntry entry;
      if (auto st = json::read_stream(sc, entry, cx, depth + 1); !st) return st;
      ++out.count;
      if (out.visit) out.visit(std::move(entry));
    }
  }
};

// The document with its entries passed to a visitor: same members, names and rules as HarLog.
struct VisitedLog {
  std::string version;
  HarCreator creator;
  EntryVisitor entries;
};
struct VisitedDocument {
  VisitedLog log;
};

inline constexpr auto json_record(json::Tag<VisitedLog>) {
  return json::record<VisitedLog>("HarLog", json::required("version", &VisitedLog::version),
                                  json::required("creator", &VisitedLog::creator),
                                  json::defaulted("entries", &VisitedLog::entries));
}
inline constexpr auto json_record(json::Tag<VisitedDocument>) {
  return json::record<VisitedDocument>("HarDocument", json::required("log", &VisitedDocument::log));
}

// Reads the whole text, giving each entry to `visit`.
std::expected<VisitedLog, ComposerError> visit_entries(std::string_view text,
                                                       std::function<void(HarEntry)> visit) {
  json::Scanner sc(text);
  json::ReadContext cx(text, true);
  VisitedDocument document;
  document.log.entries.visit = std::move(visit);
  json::Status st = json::read_stream(sc, document, cx, 0);
  if (st) st = sc.finish();
  if (!st) return std::unexpected(import_error("invalid HAR JSON: " + st.error().message()));
  return std::move(document.log);
}

}  // namespace

std::expected<HarItem, ComposerError> item_from_entry(const HarEntry& entry,
                                                      common::Timestamp now) {
  const HarRequest& har_request = entry.request;
  auto url = split_url(har_request.url);
  if (!url) return std::unexpected(std::move(url.error()));

  traffic_model::RequestRecord request;
  request.method = har_request.method;
  request.scheme = std::move(url->scheme);
  request.host = std::move(url->host);
  request.port = url->port;
  request.path = std::move(url->path);
  request.query_string = std::move(url->query);
  for (auto& [name, value] : proxy_core::parse_query_pairs(request.query_string)) {
    request.query_params.push_back({std::move(name), std::move(value)});
  }
  request.http_version = har_request.http_version;
  request.headers = header_entries(har_request.headers);
  request.headers_bytes =
      har_request.headers_size > 0 ? static_cast<std::uint64_t>(har_request.headers_size) : 0;

  std::optional<std::string> request_body;
  if (har_request.post_data) {
    auto body = decode_body(har_request.post_data->text, har_request.post_data->encoding);
    if (!body) return std::unexpected(std::move(body.error()));
    request_body = std::move(*body);
  }

  const HarResponse& har_response = entry.response;
  traffic_model::ResponseRecord response;
  response.status = har_response.status;
  response.status_text = har_response.status_text;
  response.http_version = har_response.http_version;
  response.headers = header_entries(har_response.headers);
  if (const auto type = find_header_value(response.headers, "content-type")) {
    response.content_type = std::string(*type);
  } else if (!har_response.content.mime_type.empty()) {
    response.content_type = har_response.content.mime_type;
  }
  response.headers_bytes =
      har_response.headers_size > 0 ? static_cast<std::uint64_t>(har_response.headers_size) : 0;
  std::optional<std::string> response_body;
  if (har_response.content.text) {
    auto body = decode_body(*har_response.content.text, har_response.content.encoding);
    if (!body) return std::unexpected(std::move(body.error()));
    response_body = std::move(*body);
  }

  const common::Timestamp started = common::parse_rfc3339(entry.started_date_time).value_or(now);
  const bool h2 = har_request.http_version == "HTTP/2" || har_request.http_version == "HTTP/2.0";
  HarItem item{
      traffic_model::TrafficExchange::create(common::Uuid::nil(), 0, std::move(request), started),
      std::move(request_body), std::move(response_body)};
  traffic_model::TrafficExchange& exchange = item.exchange;
  exchange.protocol =
      h2 ? traffic_model::ExchangeProtocol::Http2 : traffic_model::ExchangeProtocol::Http1;
  exchange.response = std::move(response);
  const std::uint64_t duration = whole_ms(entry.time);
  exchange.timing.duration_ms = duration;
  exchange.timing.completed_at = add_ms(started, duration);
  exchange.timing.dns_ms = phase_ms(entry.timings.dns);
  exchange.timing.connect_ms = phase_ms(entry.timings.connect);
  exchange.timing.tls_ms = phase_ms(entry.timings.ssl);
  exchange.timing.ttfb_ms = phase_ms(entry.timings.wait);
  exchange.state = traffic_model::ExchangeState::Completed;
  exchange.sizes.upload_bytes = item.request_body ? item.request_body->size() : 0;
  exchange.sizes.download_bytes = item.response_body ? item.response_body->size() : 0;
  return item;
}

std::expected<std::size_t, ComposerError> import_har_streaming(std::string_view text,
                                                               const HarDeliver& deliver,
                                                               common::Timestamp now) {
  std::optional<ComposerError> conversion_failure;
  auto checked = visit_entries(text, [&](HarEntry entry) {
    if (conversion_failure) return;
    if (auto item = item_from_entry(entry, now); !item)
      conversion_failure = std::move(item.error());
  });
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string& version = checked->version;
  if (version.size() < 2 || !version.starts_with("1.")) {
    return std::unexpected(import_error(fmt::format("unsupported HAR version '{}'", version)));
  }
  if (checked->entries.count == 0) return std::unexpected(import_error("HAR contains no entries"));
  if (conversion_failure) return std::unexpected(std::move(*conversion_failure));

  std::size_t delivered = 0;
  std::optional<ComposerError> failure;
  auto second = visit_entries(text, [&](HarEntry entry) {
    if (failure) return;
    auto item = item_from_entry(entry, now);
    if (!item) {
      failure = std::move(item.error());
      return;
    }
    if (auto done = deliver(std::move(*item)); !done) {
      failure = std::move(done.error());
      return;
    }
    ++delivered;
  });
  if (!second) return std::unexpected(std::move(second.error()));
  if (failure) return std::unexpected(std::move(*failure));
  return delivered;
}

std::expected<std::vector<HarItem>, ComposerError> import_har(std::string_view text) {
  std::vector<HarItem> items;
  auto imported = import_har_streaming(
      text,
      [&](HarItem item) -> std::expected<void, ComposerError> {
        items.push_back(std::move(item));
        return {};
      },
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  if (!imported) return std::unexpected(std::move(imported.error()));
  return items;
}

}  // namespace tamberlow::composer::har
