#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/beast/http/verb.hpp>

#include "tamberlow/proxy_core/error.hpp"

#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_rules/rule.hpp"

namespace tamberlow::proxy_core {

// The headers of a live message. Names are case-insensitive and held in lower case; values are
// bytes. Values are grouped per name, names in the order they first entered the map, each with
// its values in arrival order. Removing a name moves the map's last name into its place.
class HeaderMap {
 public:
  struct Entry {
    std::string name;
    std::vector<std::string> values;
  };

  // Adds a value after the name's earlier values. The name is lower-cased, not validated.
  void append(std::string_view name, std::string_view value);
  // Makes `value` the name's only value, keeping the name's position when it is present.
  void set(std::string_view name, std::string_view value);
  // Removes every value of the name; returns how many values went.
  std::size_t remove(std::string_view name);
  void clear() {
    entries_.clear();
    index_.clear();
  }

  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The first value of the name, or nothing.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value of the name in arrival order; empty when missing.
  std::span<const std::string> values(std::string_view name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Number of values over all names.
  std::size_t value_count() const;

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  const Entry* find(std::string_view name) const;
  Entry* find(std::string_view name);

  std::vector<Entry> entries_;
  // Lower-case name to its entry's position, so that a head of many names costs linear time.
  std::unordered_map<std::string, std::size_t> index_;
};

// The map's pairs in its own order, without proxy-authorization and proxy-connection, values
// decoded as UTF-8 with invalid bytes replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> captured_header_pairs(const HeaderMap& headers);

// The first value of the name when it is visible ASCII (tab allowed); later values are never
// consulted.
std::optional<std::string> header_string(const HeaderMap& headers, std::string_view name);

// The header names listed in the Connection values: visible-ASCII values only, split at ',',
// trimmed, empty and invalid names skipped; lower case.
std::vector<std::string> connection_header_tokens(const HeaderMap& headers);

// Removes the hop-by-hop headers and every name listed in Connection. Callers that must keep
// upgrade headers read them first.
void strip_hop_by_hop(HeaderMap& headers);

// A rule's header edit: a value means set, no value means remove.
using HeaderOp = traffic_rules::HeaderOp;

// Applies the operations in order. Content-Length and Transfer-Encoding stay the engine's
// business, and invalid names or values are skipped.
void apply_header_ops(HeaderMap& headers, std::span<const HeaderOp> ops);

// The headers a script sees: one value per lower-case name (the last the map held), in name
// order, without the proxy credentials.
std::map<std::string, std::string> script_headers(const HeaderMap& headers);

// Replaces the map by the headers a script returned. Host, Connection, Content-Length and
// Transfer-Encoding never come from a script, and invalid names or values are skipped.
void apply_script_headers(HeaderMap& headers, const std::map<std::string, std::string>& returned);

// A rule's target as an absolute http or https URI, returned as written.
std::expected<std::string, ProxyError> parse_rule_target(std::string_view target);

// text/*, or a type naming json, xml, javascript, ecmascript or x-www-form-urlencoded anywhere.
bool is_text_content_type(std::optional<std::string_view> content_type);

// The body text shown at a breakpoint: non-empty valid UTF-8 of a text type (or of no type).
std::optional<std::string> breakpoint_body(std::optional<std::string_view> body,
                                           std::optional<std::string_view> content_type);

// A Host header value for an authority: non-empty visible ASCII only.
std::optional<std::string> authority_header(std::string_view authority);

// True when a Connection value lists "upgrade" and an Upgrade value is exactly "websocket".
bool is_websocket_upgrade(const HeaderMap& headers);

// The standard reason phrase of a status code; empty for a code without one.
std::string_view reason_phrase(unsigned status);

// The method's name: the standard names in upper case, any other method exactly as received.
std::string method_text(boost::beast::http::verb verb, std::string_view received);

enum class HttpVersion { Http09, Http10, Http11, Http2, Http3 };

// "HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2.0", "HTTP/3.0".
std::string_view http_version_text(HttpVersion version);
// Beast's major * 10 + minor form; versions it cannot carry read as HTTP/1.1.
HttpVersion http_version_from_beast(unsigned version);

// The application/x-www-form-urlencoded reading of a query string: pairs in query order,
// duplicates kept.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// The map's headers for a record: captured_header_pairs as entries.
std::vector<traffic_model::HeaderEntry> capture_headers(const HeaderMap& headers);

// Each entry as "name: value" and CR LF.
std::uint64_t header_byte_count(std::span<const traffic_model::HeaderEntry> headers);

// The request side of an exchange from the request line, its destination and its headers; the
// body reference is left for the capture to fill.
traffic_model::RequestRecord build_request_record(std::string_view method, std::string_view uri,
                                                  HttpVersion version, std::string_view host,
                                                  std::uint16_t port, std::string_view scheme,
                                                  std::vector<traffic_model::HeaderEntry> headers);

// The response side, with the standard reason phrase of the status; no body reference yet.
traffic_model::ResponseRecord build_response_record(std::uint16_t status, HttpVersion version,
                                                    std::vector<traffic_model::HeaderEntry> headers,
                                                    std::optional<std::string> content_type);

}  // namespace tamberlow::proxy_core
