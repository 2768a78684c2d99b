#include "tamberlow/proxy_core/headers.hpp"

#include <array>

#include "http/headers_internal.hpp"
#include "http/target_internal.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::proxy_core {
namespace {

using common::ascii_iequals;
using common::ascii_lower;

constexpr std::array<std::string_view, 9> kHopByHop{
    "connection",          "transfer-encoding",  "te",         "trailer",         "upgrade",
    "proxy-authorization", "proxy-authenticate", "keep-alive", "proxy-connection"};

// Never copied into stored records or the script view.
bool is_private_header(std::string_view name) {
  return name == "proxy-authorization" || name == "proxy-connection";
}

}  // namespace

const HeaderMap::Entry* HeaderMap::find(std::string_view name) const {
  const auto it = index_.find(ascii_lower(name));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

HeaderMap::Entry* HeaderMap::find(std::string_view name) {
  return const_cast<Entry*>(std::as_const(*this).find(name));
}

void HeaderMap::append(std::string_view name, std::string_view value) {
  if (auto* entry = find(name)) {
    entry->values.emplace_back(value);
    return;
  }
  entries_.push_back(Entry{ascii_lower(name), {std::string(value)}});
  index_.emplace(entries_.back().name, entries_.size() - 1);
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  if (auto* entry = find(name)) {
    entry->values.assign(1, std::string(value));
    return;
  }
  entries_.push_back(Entry{ascii_lower(name), {std::string(value)}});
  index_.emplace(entries_.back().name, entries_.size() - 1);
}

std::size_t HeaderMap::remove(std::string_view name) {
  const auto it = index_.find(ascii_lower(name));
  if (it == index_.end()) return 0;
  const std::size_t at = it->second;
  index_.erase(it);
  const auto removed = entries_[at].values.size();
  if (at + 1 != entries_.size()) {
    entries_[at] = std::move(entries_.back());
    index_[entries_[at].name] = at;
  }
  entries_.pop_back();
  return removed;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  const auto* entry = find(name);
  if (entry == nullptr || entry->values.empty()) return std::nullopt;
  return entry->values.front();
}

std::span<const std::string> HeaderMap::values(std::string_view name) const {
  const auto* entry = find(name);
  if (entry == nullptr) return {};
  return entry->values;
}

std::size_t HeaderMap::value_count() const {
  std::size_t count = 0;
  for (const auto& entry : entries_) count += entry.values.size();
  return count;
}

std::vector<std::pair<std::string, std::string>> captured_header_pairs(const HeaderMap& headers) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& entry : headers.entries()) {
    if (is_private_header(entry.name)) continue;
    for (const auto& value : entry.values)
      pairs.emplace_back(entry.name, common::lossy_utf8(value));
  }
  return pairs;
}

std::optional<std::string> header_string(const HeaderMap& headers, std::string_view name) {
  const auto value = headers.first(name);
  if (!value || !detail::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

std::vector<std::string> connection_header_tokens(const HeaderMap& headers) {
  std::vector<std::string> tokens;
  for (const auto& value : headers.values("connection")) {
    if (!detail::is_visible_ascii(value)) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = detail::trim_ascii_space(rest.substr(0, comma));
      if (detail::is_valid_header_name(piece)) tokens.push_back(ascii_lower(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return tokens;
}

void strip_hop_by_hop(HeaderMap& headers) {
  const auto listed = connection_header_tokens(headers);
  for (const auto name : kHopByHop) headers.remove(name);
  for (const auto& name : listed) headers.remove(name);
}

bool is_websocket_upgrade(const HeaderMap& headers) {
  bool connection_upgrade = false;
  for (const auto& value : headers.values("connection")) {
    if (!detail::is_visible_ascii(value)) continue;
    std::string_view rest = value;
    while (!connection_upgrade) {
      const auto comma = rest.find(',');
      if (ascii_iequals(detail::trim_ascii_space(rest.substr(0, comma)), "upgrade")) {
        connection_upgrade = true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!connection_upgrade) return false;
  for (const auto& value : headers.values("upgrade")) {
    if (ascii_iequals(detail::trim_ascii_space(value), "websocket")) return true;
  }
  return false;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string method_text(boost::beast::http::verb verb, std::string_view received) {
  if (verb == boost::beast::http::verb::unknown) return std::string(received);
  return std::string(boost::beast::http::to_string(verb));
}

std::string_view http_version_text(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http09:
      return "HTTP/0.9";
    case HttpVersion::Http10:
      return "HTTP/1.0";
    case HttpVersion::Http11:
      return "HTTP/1.1";
    case HttpVersion::Http2:
      return "HTTP/2.0";
    case HttpVersion::Http3:
      return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

HttpVersion http_version_from_beast(unsigned version) {
  switch (version) {
    case 9:
      return HttpVersion::Http09;
    case 10:
      return HttpVersion::Http10;
    case 20:
      return HttpVersion::Http2;
    case 30:
      return HttpVersion::Http3;
    default:
      return HttpVersion::Http11;
  }
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const auto name = piece.substr(0, eq);
      const auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(common::form_urlencoded_decode(name),
                         common::form_urlencoded_decode(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::vector<traffic_model::HeaderEntry> capture_headers(const HeaderMap& headers) {
  std::vector<traffic_model::HeaderEntry> entries;
  for (auto& [name, value] : captured_header_pairs(headers)) {
    entries.push_back({std::move(name), std::move(value)});
  }
  return entries;
}

std::uint64_t header_byte_count(std::span<const traffic_model::HeaderEntry> headers) {
  std::uint64_t count = 0;
  for (const auto& header : headers) count += header.name.size() + header.value.size() + 4;
  return count;
}

traffic_model::RequestRecord build_request_record(std::string_view method, std::string_view uri,
                                                  HttpVersion version, std::string_view host,
                                                  std::uint16_t port, std::string_view scheme,
                                                  std::vector<traffic_model::HeaderEntry> headers) {
  traffic_model::RequestRecord record;
  record.method = method;
  record.scheme = scheme;
  record.host = host;
  record.port = port;
  if (const auto parts = detail::split_uri(uri)) {
    record.path = parts->path;
    if (record.path.empty() && parts->scheme) record.path = "/";
    if (parts->query) record.query_string = *parts->query;
  } else {
    // A target the splitter refuses is still recorded as it came.
    const auto question = uri.find('?');
    record.path = uri.substr(0, question);
    if (question != std::string_view::npos) record.query_string = uri.substr(question + 1);
  }
  for (auto& [name, value] : parse_query_pairs(record.query_string)) {
    record.query_params.push_back({std::move(name), std::move(value)});
  }
  record.http_version = http_version_text(version);
  record.headers_bytes = header_byte_count(headers);
  record.headers = std::move(headers);
  return record;
}

traffic_model::ResponseRecord build_response_record(std::uint16_t status, HttpVersion version,
                                                    std::vector<traffic_model::HeaderEntry> headers,
                                                    std::optional<std::string> content_type) {
  traffic_model::ResponseRecord record;
  record.status = status;
  record.status_text = reason_phrase(status);
  record.http_version = http_version_text(version);
  record.headers_bytes = header_byte_count(headers);
  record.headers = std::move(headers);
  record.content_type = std::move(content_type);
  return record;
}

void apply_header_ops(HeaderMap& headers, std::span<const HeaderOp> ops) {
  for (const auto& op : ops) {
    const auto name = ascii_lower(op.name);
    if (name == "content-length" || name == "transfer-encoding") continue;
    if (!detail::is_valid_header_name(name)) continue;
    if (!op.value) {
      headers.remove(name);
    } else if (detail::is_visible_ascii(*op.value)) {
      headers.set(name, *op.value);
    }
  }
}

std::map<std::string, std::string> script_headers(const HeaderMap& headers) {
  std::map<std::string, std::string> view;
  // Later pairs of a name overwrite earlier ones, leaving the last value the map held.
  for (auto& [name, value] : captured_header_pairs(headers)) view[name] = std::move(value);
  return view;
}

void apply_script_headers(HeaderMap& headers, const std::map<std::string, std::string>& returned) {
  HeaderMap rebuilt;
  for (const auto& [name, value] : returned) {
    const auto lower = ascii_lower(name);
    if (lower == "host" || lower == "connection" || lower == "content-length" ||
        lower == "transfer-encoding") {
      continue;
    }
    if (!detail::is_valid_header_name(lower) || !detail::is_visible_ascii(value)) continue;
    rebuilt.set(lower, value);
  }
  headers = std::move(rebuilt);
}

std::expected<std::string, ProxyError> parse_rule_target(std::string_view target) {
  const auto parts = detail::split_uri(target);
  if (!parts) return std::unexpected(ProxyError::invalid_request("rule target URL is invalid"));
  const bool web_scheme = parts->scheme && (ascii_iequals(*parts->scheme, "http") ||
                                            ascii_iequals(*parts->scheme, "https"));
  if (!web_scheme || !parts->authority || parts->authority->empty()) {
    return std::unexpected(
        ProxyError::invalid_request("rule target must be an absolute http or https URL"));
  }
  return std::string(target);
}

bool is_text_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  const auto lower = ascii_lower(*content_type);
  if (lower.starts_with("text/")) return true;
  for (const std::string_view word :
       {"json", "xml", "javascript", "ecmascript", "x-www-form-urlencoded"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> breakpoint_body(std::optional<std::string_view> body,
                                           std::optional<std::string_view> content_type) {
  if (!body || body->empty()) return std::nullopt;
  if (content_type && !is_text_content_type(content_type)) return std::nullopt;
  if (!common::is_valid_utf8(*body)) return std::nullopt;
  return std::string(*body);
}

std::optional<std::string> authority_header(std::string_view authority) {
  if (authority.empty() || !detail::is_visible_ascii(authority)) return std::nullopt;
  return std::string(authority);
}

}  // namespace tamberlow::proxy_core
