#include <algorithm>
#include <limits>
#include <map>

#include "tamberlow/common/json_sorted.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/exchange_count.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/summary.hpp"
#include "tamberlow/traffic_storage/summary_values.hpp"
#include "tools_internal.hpp"
#include "unicode_lower_internal.hpp"

namespace tamberlow::mcp_server::stdio {

namespace {

namespace asio = boost::asio;
using traffic_storage::ExchangeSummary;

using Counts = std::map<std::string, std::uint64_t>;

// A count of an argument: the default when absent, then 0 becomes 1 and the maximum caps it.
std::uint32_t count_argument(const Json& arguments, std::string_view name, std::uint32_t fallback,
                             std::uint32_t maximum) {
  return std::clamp<std::uint32_t>(argument_u32(arguments, name).value_or(fallback), 1, maximum);
}

std::expected<std::vector<ExchangeSummary>, std::string> window(
    const traffic_storage::Storage& storage, std::optional<common::Uuid> session) {
  auto summaries = traffic_storage::list_exchange_summaries(storage, session, kSummaryWindow, 0);
  if (!summaries) return std::unexpected(summaries.error().to_string());
  return std::move(*summaries);
}

// The rows as tool_result_value would write their values, from the rows' own text.
template <class T>
WrittenReply written(const T& value) {
  auto parsed = common::json::parse(common::json::to_text(value));
  return WrittenReply{parsed ? common::json::write_pretty_sorted(parsed->root) : "null"};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string_view status_class(const ExchangeSummary& summary) {
  if (!summary.status_code) return "none";
  const auto code = *summary.status_code;
  if (code >= 100 && code <= 299) return "success";
  if (code >= 300 && code <= 399) return "redirect";
  if (code >= 400 && code <= 499) return "clientError";
  if (code >= 500 && code <= 599) return "serverError";
  return "other";
}

}  // namespace

std::vector<ExchangeSummary> search_summaries(std::span<const ExchangeSummary> summaries,
                                              std::string_view query, std::size_t limit) {
  std::vector<ExchangeSummary> matches;
  for (const auto& summary : summaries) {
    if (matches.size() >= limit) break;
    const auto contains = [&](std::string_view field) {
      return unicode_lower(field).find(query) != std::string::npos;
    };
    if (query.empty() || contains(summary.method) || contains(summary.host) ||
        contains(summary.path) || contains(summary.query_string) ||
        (summary.client_app && contains(*summary.client_app))) {
      matches.push_back(summary);
    }
  }
  return matches;
}

std::vector<std::pair<std::string, std::uint64_t>> sorted_counts(const Counts& counts) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs(counts.begin(), counts.end());
  // The map gives the keys in byte order; a stable sort by count keeps it among equal counts.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return pairs;
}

Json top_entries(std::span<const std::pair<std::string, std::uint64_t>> pairs, std::size_t n,
                 std::string_view key) {
  Json out = Json::array();
  for (const auto& [value, count] : pairs.first(std::min(n, pairs.size()))) {
    out.push_back(Json{{"count", count}, {std::string(key), value}});
  }
  return out;
}

Json slowest_request_briefs(std::span<const ExchangeSummary> summaries, std::size_t n) {
  std::vector<const ExchangeSummary*> timed;
  for (const auto& summary : summaries) {
    if (summary.duration_ms) timed.push_back(&summary);
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto* a, const auto* b) { return *a->duration_ms > *b->duration_ms; });
  Json out = Json::array();
  for (std::size_t i = 0; i < timed.size() && i < n; ++i) out.push_back(request_brief(*timed[i]));
  return out;
}

Json traffic_summary(std::span<const ExchangeSummary> summaries, std::uint64_t total,
                     std::optional<common::Uuid> session, std::size_t top) {
  Counts states, classes, methods, contents, protocols, hosts, clients;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t websockets = 0;
  std::uint64_t failed_state = 0;
  std::uint64_t client_errors = 0;
  std::uint64_t server_errors = 0;
  for (const auto& summary : summaries) {
    ++states[summary.state];
    ++classes[std::string(status_class(summary))];
    ++methods[summary.method];
    ++contents[summary.content_kind];
    ++protocols[summary.protocol];
    ++hosts[summary.host];
    ++clients[summary.client_app.value_or("Other")];
    upload = saturating_add(upload, summary.upload_bytes);
    download = saturating_add(download, summary.download_bytes);
    if (summary.is_websocket) ++websockets;
    if (summary.state != "completed") ++failed_state;
    if (summary.status_code && *summary.status_code >= 400 && *summary.status_code <= 499) {
      ++client_errors;
    }
    if (summary.status_code && *summary.status_code >= 500 && *summary.status_code <= 599) {
      ++server_errors;
    }
  }
  const auto host_pairs = sorted_counts(hosts);
  const auto client_pairs = sorted_counts(clients);
  return Json{
      {"clientErrors", client_errors},
      {"contentCounts", traffic_storage::counts_to_value(contents)},
      {"failedRequests", failed_request_briefs(summaries, kFailedBriefs)},
      {"failedState", failed_state},
      {"methodCounts", traffic_storage::counts_to_value(methods)},
      {"protocolCounts", traffic_storage::counts_to_value(protocols)},
      {"sampleTruncated", summaries.size() < total},
      {"sampledExchanges", summaries.size()},
      {"serverErrors", server_errors},
      {"sessionId", session ? Json(session->to_string()) : Json(nullptr)},
      {"slowestRequests", slowest_request_briefs(summaries, top)},
      {"stateCounts", traffic_storage::counts_to_value(states)},
      {"statusClasses", traffic_storage::counts_to_value(classes)},
      {"topClients", top_entries(client_pairs, top, "client")},
      {"topHosts", top_entries(host_pairs, top, "host")},
      {"totalDownloadBytes", download},
      {"totalExchanges", total},
      {"totalUploadBytes", upload},
      {"websocketExchanges", websockets},
  };
}

asio::awaitable<ToolOutcome> list_sessions(const ToolContext& context) {
  const std::uint32_t limit = count_argument(context.arguments, "limit", 100, 500);
  auto sessions = context.storage.list_sessions(limit);
  if (!sessions) co_return std::unexpected(sessions.error().to_string());
  co_return traffic_storage::session_to_value(*sessions);
}

asio::awaitable<ToolOutcome> list_requests(const ToolContext& context) {
  auto session = optional_uuid(context.arguments, "sessionId");
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::uint32_t limit = count_argument(context.arguments, "limit", 100, 5000);
  const std::uint64_t offset = argument_u64(context.arguments, "offset").value_or(0);
  auto summaries =
      traffic_storage::list_exchange_summaries(context.storage, *session, limit, offset);
  if (!summaries) co_return std::unexpected(summaries.error().to_string());
  co_return written(*summaries);
}

asio::awaitable<ToolOutcome> search_requests(const ToolContext& context) {
  std::string query;
  if (context.arguments.is_object()) {
    const auto it = context.arguments.find("query");
    if (it != context.arguments.end() && it->is_string()) {
      query = unicode_lower(common::trim_unicode_whitespace(it->get_ref<const std::string&>()));
    }
  }
  const std::uint32_t limit = count_argument(context.arguments, "limit", 200, 5000);
  auto summaries = window(context.storage, std::nullopt);
  if (!summaries) co_return std::unexpected(std::move(summaries.error()));
  co_return written(search_summaries(*summaries, query, limit));
}

asio::awaitable<ToolOutcome> query_requests(const ToolContext& context) {
  auto session = optional_uuid(context.arguments, "sessionId");
  if (!session) co_return std::unexpected(std::move(session.error()));
  traffic_storage::ExchangeQuery query;
  query.session_id = *session;
  query.search = argument_string(context.arguments, "search");
  query.transport = argument_string(context.arguments, "transport");
  query.content = argument_string(context.arguments, "content");
  query.status = argument_string(context.arguments, "status");
  query.app = argument_string(context.arguments, "app");
  query.domain = argument_string(context.arguments, "domain");
  query.limit = count_argument(context.arguments, "limit", 200, 1000);
  query.offset = argument_u64(context.arguments, "offset").value_or(0);
  auto page = traffic_storage::query_exchanges(context.storage, query);
  if (!page) co_return std::unexpected(page.error().to_string());
  co_return written(*page);
}

asio::awaitable<ToolOutcome> get_domain_summary(const ToolContext& context) {
  auto session = optional_uuid(context.arguments, "sessionId");
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto summaries = window(context.storage, *session);
  if (!summaries) co_return std::unexpected(std::move(summaries.error()));
  Counts hosts;
  for (const auto& summary : *summaries) ++hosts[summary.host];
  co_return traffic_storage::counts_to_value(hosts);
}

asio::awaitable<ToolOutcome> get_traffic_summary(const ToolContext& context) {
  auto session = optional_uuid(context.arguments, "sessionId");
  if (!session) co_return std::unexpected(std::move(session.error()));
  const std::uint32_t top = count_argument(context.arguments, "top", 5, 25);
  auto total = traffic_storage::count_exchanges(context.storage, *session);
  if (!total) co_return std::unexpected(total.error().to_string());
  auto summaries = window(context.storage, *session);
  if (!summaries) co_return std::unexpected(std::move(summaries.error()));
  co_return traffic_summary(*summaries, *total, *session, top);
}

}  // namespace tamberlow::mcp_server::stdio
