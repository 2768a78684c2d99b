#pragma once

// Records of the live traffic list: the filter of one list request, one row of the list, a page
// with its facet counts and search suggestions. Their JSON forms are the interface's and the
// live exchange event's.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::traffic_storage {

// The filter of one list request. Every member is optional; text filters that are empty or
// "all" after trimming set no condition.
struct ExchangeQuery {
  std::optional<common::Uuid> session_id;
  std::optional<std::string> search;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::string> transport;
  std::optional<std::string> status;
  std::optional<std::string> domain;
  std::optional<std::string> content;
  std::optional<std::string> app;

  friend bool operator==(const ExchangeQuery&, const ExchangeQuery&) = default;
};

// One row of the traffic list, read from the traffic_exchanges columns of the same names.
struct ExchangeSummary {
  common::Uuid id;
  common::Uuid session_id;
  std::uint64_t sequence = 0;
  std::string method;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string query_string;
  std::string protocol;
  std::optional<std::uint16_t> status_code;
  std::optional<std::uint64_t> duration_ms;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::string content_kind;
  // As stored, not parsed: the list shows whatever the writer recorded.
  std::string state;
  std::optional<std::string> error;
  bool is_websocket = false;
  common::Timestamp started_at{};
  std::optional<std::string> client_app;
  std::optional<std::string> user_agent;

  friend bool operator==(const ExchangeSummary&, const ExchangeSummary&) = default;
};

struct FacetCount {
  std::string value;
  std::uint64_t count = 0;

  friend bool operator==(const FacetCount&, const FacetCount&) = default;
};

struct SearchSuggestion {
  // "host" or "client".
  std::string kind;
  std::string value;
  std::uint64_t count = 0;

  friend bool operator==(const SearchSuggestion&, const SearchSuggestion&) = default;
};

// Counts over the whole session (or all traffic), whatever else the query filters. The maps
// are written with their keys in ascending byte order.
struct ExchangeFacets {
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> transports;
  std::map<std::string, std::uint64_t> contents;
  std::map<std::string, std::uint64_t> statuses;
  std::vector<FacetCount> apps;
  std::vector<FacetCount> domains;

  friend bool operator==(const ExchangeFacets&, const ExchangeFacets&) = default;
};

struct ExchangePage {
  std::vector<ExchangeSummary> rows;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::uint32_t limit = 0;
  bool has_more = false;
  ExchangeFacets facets;

  friend bool operator==(const ExchangePage&, const ExchangePage&) = default;
};

inline constexpr auto json_record(common::json::Tag<ExchangeQuery>) {
  namespace j = common::json;
  using Q = ExchangeQuery;
  return j::record<Q>("ExchangeQuery", j::optional("sessionId", &Q::session_id),
                      j::optional("search", &Q::search), j::optional("limit", &Q::limit),
                      j::optional("offset", &Q::offset), j::optional("transport", &Q::transport),
                      j::optional("status", &Q::status), j::optional("domain", &Q::domain),
                      j::optional("content", &Q::content), j::optional("app", &Q::app));
}

inline constexpr auto json_record(common::json::Tag<ExchangeSummary>) {
  namespace j = common::json;
  using S = ExchangeSummary;
  return j::record<S>(
      "ExchangeSummary", j::required("id", &S::id), j::required("sessionId", &S::session_id),
      j::required("sequence", &S::sequence), j::required("method", &S::method),
      j::required("scheme", &S::scheme), j::required("host", &S::host),
      j::required("port", &S::port), j::required("path", &S::path),
      j::required("queryString", &S::query_string), j::required("protocol", &S::protocol),
      j::optional("statusCode", &S::status_code), j::optional("durationMs", &S::duration_ms),
      j::required("uploadBytes", &S::upload_bytes),
      j::required("downloadBytes", &S::download_bytes),
      j::optional("contentType", &S::content_type),
      j::optional("requestContentType", &S::request_content_type),
      j::optional("responseContentType", &S::response_content_type),
      j::required("contentKind", &S::content_kind), j::required("state", &S::state),
      j::optional("error", &S::error), j::required("isWebsocket", &S::is_websocket),
      j::required("startedAt", &S::started_at), j::optional("clientApp", &S::client_app),
      j::optional("userAgent", &S::user_agent));
}

inline constexpr auto json_record(common::json::Tag<FacetCount>) {
  namespace j = common::json;
  return j::record<FacetCount>("FacetCount", j::required("value", &FacetCount::value),
                               j::required("count", &FacetCount::count));
}

inline constexpr auto json_record(common::json::Tag<SearchSuggestion>) {
  namespace j = common::json;
  using S = SearchSuggestion;
  return j::record<S>("SearchSuggestion", j::required("kind", &S::kind),
                      j::required("value", &S::value), j::required("count", &S::count));
}

inline constexpr auto json_record(common::json::Tag<ExchangeFacets>) {
  namespace j = common::json;
  using F = ExchangeFacets;
  return j::record<F>("ExchangeFacets", j::required("total", &F::total),
                      j::required("transports", &F::transports),
                      j::required("contents", &F::contents), j::required("statuses", &F::statuses),
                      j::required("apps", &F::apps), j::required("domains", &F::domains));
}

inline constexpr auto json_record(common::json::Tag<ExchangePage>) {
  namespace j = common::json;
  using P = ExchangePage;
  return j::record<P>("ExchangePage", j::required("rows", &P::rows),
                      j::required("total", &P::total), j::required("offset", &P::offset),
                      j::required("limit", &P::limit), j::required("hasMore", &P::has_more),
                      j::required("facets", &P::facets));
}

// An object by key (missing or null leaves a member absent) or an array of the nine members in
// declaration order.
std::expected<ExchangeQuery, common::json::JsonError> exchange_query_from_json(
    std::string_view text);
std::expected<ExchangeQuery, common::json::JsonError> exchange_query_from_value(
    const nlohmann::ordered_json& value);

// Compact JSON objects, members in declaration order, absent optionals as null.
std::string serialize_exchange_summary(const ExchangeSummary& summary);
std::string serialize_exchange_page(const ExchangePage& page);
std::string serialize_search_suggestions(const std::vector<SearchSuggestion>& suggestions);

}  // namespace tamberlow::traffic_storage
