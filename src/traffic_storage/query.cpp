#include "tamberlow/traffic_storage/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kSummaryColumns =
    "id, session_id, sequence, method, scheme, host, port, path, query_string, protocol, "
    "status_code, duration_ms, upload_bytes, download_bytes, content_type, request_content_type, "
    "response_content_type, content_kind, state, error, is_websocket, started_at, client_app, "
    "user_agent";

constexpr std::string_view kListOrder = " ORDER BY started_at DESC, sequence DESC";

// The closed list of stored content kinds; the only words that may enter the SQL text.
constexpr std::array<std::string_view, 9> kContentKinds = {
    "json", "form", "xml", "js", "css", "graphql", "document", "media", "other"};

constexpr std::string_view kSearchHaystack =
    "instr(lower(method || ' ' || host || ' ' || path || ' ' || query_string || ' ' || "
    "coalesce(client_app, '') || ' ' || coalesce(content_type, '') || ' ' || "
    "coalesce(request_content_type, '') || ' ' || coalesce(response_content_type, '') || ' ' || "
    "coalesce(cast(status_code as text), '')), ?) > 0";

constexpr std::string_view kTransportWebsocket = "(is_websocket = 1 OR protocol = 'websocket')";

// A text filter counts when present and neither empty nor "all" after trimming.
std::optional<std::string_view> active(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = common::trim_unicode_whitespace(*value);
  if (trimmed.empty() || trimmed == "all") return std::nullopt;
  return trimmed;
}

std::uint32_t clamp_limit(std::uint32_t limit, std::uint32_t max) {
  return std::clamp<std::uint32_t>(limit, 1, max);
}

std::int64_t clamp_offset(std::uint64_t offset) {
  return clamp_to_i64(offset);
}

std::expected<void, StorageError> bind_texts(sql::Statement& statement,
                                             const std::vector<std::string>& texts) {
  int index = 1;
  for (const std::string& text : texts) {
    if (auto bound = statement.bind(index++, text); !bound) return bound;
  }
  return {};
}

std::optional<std::string> session_text(const std::optional<common::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// The facets count the session (or everything), never the other filters.
std::string_view facet_scope(const std::optional<std::string>& session) {
  return session ? "session_id = ?" : "1 = 1";
}

std::expected<std::uint64_t, StorageError> read_count(const sql::Row& row, std::string_view column,
                                                      std::string_view label) {
  auto value = row_get_i64(row, column);
  if (!value) return std::unexpected(value.error());
  return row_u64(*value, label);
}

std::expected<std::uint64_t, StorageError> count_matches(const Storage& storage,
                                                         const WhereClause& where) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      (*connection)
          ->prepare(fmt::format("SELECT COUNT(*) AS total FROM traffic_exchanges WHERE {}",
                                where.condition));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_texts(*statement, where.bindings); !bound) {
    return std::unexpected(bound.error());
  }
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::uint64_t{0};
  auto total = row_get_i64(statement->row(), "total");
  if (!total) return std::unexpected(total.error());
  return *total < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*total);
}

std::expected<std::vector<ExchangeSummary>, StorageError> page_rows(const Storage& storage,
                                                                    const WhereClause& where,
                                                                    std::uint32_t limit,
                                                                    std::uint64_t offset) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      (*connection)
          ->prepare(fmt::format("SELECT {} FROM traffic_exchanges WHERE {}{} LIMIT ? OFFSET ?",
                                kSummaryColumns, where.condition, kListOrder));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_texts(*statement, where.bindings); !bound) {
    return std::unexpected(bound.error());
  }
  const int next = static_cast<int>(where.bindings.size()) + 1;
  if (auto bound = statement->bind(next, static_cast<std::int64_t>(limit)); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto bound = statement->bind(next + 1, clamp_offset(offset)); !bound) {
    return std::unexpected(bound.error());
  }
  return collect_exchange_summaries(*statement);
}

struct AggregateColumn {
  std::string_view column;
  std::string_view test;
  std::string_view label;
};

constexpr std::array<AggregateColumn, 8> kAggregateColumns = {{
    {"http_count", "scheme = 'http' AND is_websocket = 0 AND protocol <> 'websocket'",
     "http facet"},
    {"https_count", "scheme = 'https' AND is_websocket = 0 AND protocol <> 'websocket'",
     "https facet"},
    {"websocket_count", "is_websocket = 1 OR protocol = 'websocket'", "websocket facet"},
    {"success_count", "status_code >= 100 AND status_code < 300", "success facet"},
    {"redirect_count", "status_code >= 300 AND status_code < 400", "redirect facet"},
    {"client_error_count", "status_code >= 400 AND status_code < 500", "client error facet"},
    {"server_error_count", "status_code >= 500", "server error facet"},
    {"failed_count", "state <> 'completed'", "failed facet"},
}};

// Map keys of the aggregate columns, in the order of kAggregateColumns.
constexpr std::array<std::string_view, 8> kAggregateKeys = {
    "http", "https", "websocket", "success", "redirect", "client-error", "server-error", "failed"};

std::string aggregate_statement(std::string_view scope) {
  std::string text = "SELECT COUNT(*) AS total";
  for (const AggregateColumn& c : kAggregateColumns) {
    text +=
        fmt::format(", COALESCE(SUM(CASE WHEN {} THEN 1 ELSE 0 END), 0) AS {}", c.test, c.column);
  }
  text += fmt::format(" FROM traffic_exchanges WHERE {}", scope);
  return text;
}

std::expected<void, StorageError> bind_session(sql::Statement& statement,
                                               const std::optional<std::string>& session) {
  if (!session) return {};
  return statement.bind(1, *session);
}

std::expected<void, StorageError> aggregate_facets(const Storage& storage,
                                                   const std::optional<std::string>& session,
                                                   ExchangeFacets& facets) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(aggregate_statement(facet_scope(session)));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_session(**statement, session); !bound) return bound;
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return {};
  const sql::Row row = (*statement)->row();
  auto total = read_count(row, "total", "total facet");
  if (!total) return std::unexpected(total.error());
  facets.total = *total;
  for (std::size_t i = 0; i < kAggregateColumns.size(); ++i) {
    auto count = read_count(row, kAggregateColumns[i].column, kAggregateColumns[i].label);
    if (!count) return std::unexpected(count.error());
    auto& target = i < 3 ? facets.transports : facets.statuses;
    target[std::string(kAggregateKeys[i])] = *count;
  }
  return {};
}

std::expected<void, StorageError> content_facets(const Storage& storage,
                                                 const std::optional<std::string>& session,
                                                 ExchangeFacets& facets) {
  for (std::string_view kind : kContentKinds) facets.contents[std::string(kind)] = 0;
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)
                       ->cached(fmt::format(
                           "SELECT content_kind, COUNT(*) AS count FROM traffic_exchanges WHERE {} "
                           "GROUP BY content_kind",
                           facet_scope(session)));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_session(**statement, session); !bound) return bound;
  while (true) {
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return {};
    const sql::Row row = (*statement)->row();
    auto kind = row_get_string(row, "content_kind");
    if (!kind) return std::unexpected(kind.error());
    auto count = read_count(row, "count", "content facet");
    if (!count) return std::unexpected(count.error());
    facets.contents[std::move(*kind)] = *count;
  }
}

std::expected<std::vector<SearchSuggestion>, StorageError> suggestions_of(
    const Storage& storage, std::string_view expression, std::string_view kind,
    std::string_view label, const std::optional<std::string>& session, const std::string& pattern,
    std::uint32_t limit) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      (*connection)
          ->cached(fmt::format("SELECT {0} AS value, COUNT(*) AS count FROM traffic_exchanges "
                               "WHERE (? IS NULL OR session_id = ?) AND {0} LIKE ? ESCAPE '\\' "
                               "GROUP BY {0} ORDER BY count DESC, value ASC LIMIT ?",
                               expression));
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto bound = s.bind(1, session); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(2, session); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(3, pattern); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(4, static_cast<std::int64_t>(limit)); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<SearchSuggestion> out;
  while (true) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    const sql::Row row = s.row();
    auto value = row_get_string(row, "value");
    if (!value) return std::unexpected(value.error());
    auto count = read_count(row, "count", label);
    if (!count) return std::unexpected(count.error());
    out.push_back({std::string(kind), std::move(*value), *count});
  }
}

template <class T>
std::expected<std::optional<T>, StorageError> optional_number(
    const sql::Row& row, std::string_view column, std::string_view label,
    std::expected<T, StorageError> (*convert)(std::int64_t, std::string_view)) {
  auto value = row_get_optional_i64(row, column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<T>();
  auto converted = convert(**value, label);
  if (!converted) return std::unexpected(converted.error());
  return std::optional<T>(*converted);
}

}  // namespace

std::expected<WhereClause, StorageError> exchange_where(const ExchangeQuery& query) {
  std::vector<std::string> conditions;
  WhereClause where;

  if (query.session_id) {
    conditions.emplace_back("session_id = ?");
    where.bindings.push_back(query.session_id->to_string());
  }
  if (auto search = active(query.search)) {
    conditions.emplace_back(kSearchHaystack);
    // SQLite's lower() folds ASCII letters only; folding the typed text the same way keeps
    // text typed exactly as stored (É, Ä, ...) matching.
    where.bindings.push_back(common::ascii_lower(*search));
  }
  if (auto transport = active(query.transport)) {
    if (*transport == "http") {
      conditions.emplace_back("scheme = 'http' AND is_websocket = 0 AND protocol <> 'websocket'");
    } else if (*transport == "https") {
      conditions.emplace_back("scheme = 'https' AND is_websocket = 0 AND protocol <> 'websocket'");
    } else if (*transport == "websocket") {
      conditions.emplace_back(kTransportWebsocket);
    } else {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("unsupported transport filter: {}", *transport)));
    }
  }
  if (auto content = active(query.content)) {
    const auto* kind = std::find(kContentKinds.begin(), kContentKinds.end(), *content);
    if (kind == kContentKinds.end()) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("unsupported content filter: {}", *content)));
    }
    conditions.push_back(fmt::format("content_kind = '{}'", *kind));
  }
  if (auto status = active(query.status)) {
    if (*status == "success") {
      conditions.emplace_back(
          "status_code IS NOT NULL AND status_code >= 100 AND status_code < 300");
    } else if (*status == "redirect") {
      conditions.emplace_back(
          "status_code IS NOT NULL AND status_code >= 300 AND status_code < 400");
    } else if (*status == "client-error") {
      conditions.emplace_back(
          "status_code IS NOT NULL AND status_code >= 400 AND status_code < 500");
    } else if (*status == "server-error") {
      conditions.emplace_back("status_code IS NOT NULL AND status_code >= 500");
    } else if (*status == "failed") {
      conditions.emplace_back("state <> 'completed'");
    } else {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("unsupported status filter: {}", *status)));
    }
  }
  if (auto app = active(query.app)) {
    conditions.emplace_back("coalesce(client_app, 'Other') = ?");
    where.bindings.emplace_back(*app);
  }
  if (auto domain = active(query.domain)) {
    conditions.emplace_back("host = ?");
    where.bindings.emplace_back(*domain);
  }

  if (conditions.empty()) {
    where.condition = "1 = 1";
    return where;
  }
  for (const std::string& condition : conditions) {
    if (!where.condition.empty()) where.condition += " AND ";
    where.condition += condition;
  }
  return where;
}

std::string escape_like_prefix(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::expected<ExchangeSummary, StorageError> row_to_summary(const sql::Row& row) {
  ExchangeSummary s;
  auto id = row_get_string(row, "id");
  if (!id) return std::unexpected(id.error());
  auto parsed_id = parse_uuid(*id, "exchange id");
  if (!parsed_id) return std::unexpected(parsed_id.error());
  s.id = *parsed_id;

  auto session = row_get_string(row, "session_id");
  if (!session) return std::unexpected(session.error());
  auto parsed_session = parse_uuid(*session, "session id");
  if (!parsed_session) return std::unexpected(parsed_session.error());
  s.session_id = *parsed_session;

  auto sequence = row_get_i64(row, "sequence");
  if (!sequence) return std::unexpected(sequence.error());
  auto sequence_value = row_u64(*sequence, "sequence");
  if (!sequence_value) return std::unexpected(sequence_value.error());
  s.sequence = *sequence_value;

  for (auto [column, target] : {std::pair{"method", &s.method}, std::pair{"scheme", &s.scheme},
                                std::pair{"host", &s.host}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  auto port = row_get_i64(row, "port");
  if (!port) return std::unexpected(port.error());
  auto port_value = row_u16(*port, "port");
  if (!port_value) return std::unexpected(port_value.error());
  s.port = *port_value;

  for (auto [column, target] :
       {std::pair{"path", &s.path}, std::pair{"query_string", &s.query_string},
        std::pair{"protocol", &s.protocol}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  auto status = optional_number<std::uint16_t>(row, "status_code", "status code", &row_u16);
  if (!status) return std::unexpected(status.error());
  s.status_code = *status;
  auto duration = optional_number<std::uint64_t>(row, "duration_ms", "duration", &row_u64);
  if (!duration) return std::unexpected(duration.error());
  s.duration_ms = *duration;

  for (auto [column, label, target] :
       {std::tuple{"upload_bytes", "upload size", &s.upload_bytes},
        std::tuple{"download_bytes", "download size", &s.download_bytes}}) {
    auto value = row_get_i64(row, column);
    if (!value) return std::unexpected(value.error());
    auto converted = row_u64(*value, label);
    if (!converted) return std::unexpected(converted.error());
    *target = *converted;
  }

  for (auto [column, target] : {std::pair{"content_type", &s.content_type},
                                std::pair{"request_content_type", &s.request_content_type},
                                std::pair{"response_content_type", &s.response_content_type}}) {
    auto text = row_get_optional_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  for (auto [column, target] :
       {std::pair{"content_kind", &s.content_kind}, std::pair{"state", &s.state}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  auto error = row_get_optional_string(row, "error");
  if (!error) return std::unexpected(error.error());
  s.error = std::move(*error);

  auto websocket = row_get_i64(row, "is_websocket");
  if (!websocket) return std::unexpected(websocket.error());
  s.is_websocket = *websocket != 0;

  auto started = row_get_string(row, "started_at");
  if (!started) return std::unexpected(started.error());
  auto started_at = parse_time(*started);
  if (!started_at) return std::unexpected(started_at.error());
  s.started_at = *started_at;

  for (auto [column, target] :
       {std::pair{"client_app", &s.client_app}, std::pair{"user_agent", &s.user_agent}}) {
    auto text = row_get_optional_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  return s;
}

std::expected<std::vector<ExchangeSummary>, StorageError> collect_exchange_summaries(
    sql::Statement& statement) {
  std::vector<ExchangeSummary> rows;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return rows;
    auto summary = row_to_summary(statement.row());
    if (!summary) return std::unexpected(summary.error());
    rows.push_back(std::move(*summary));
  }
}

std::expected<ExchangePage, StorageError> query_exchanges(const Storage& storage,
                                                          const ExchangeQuery& query) {
  ExchangePage page;
  page.limit = clamp_limit(query.limit.value_or(kDefaultPageLimit), kMaxPageLimit);
  page.offset = query.offset.value_or(0);

  auto where = exchange_where(query);
  if (!where) return std::unexpected(where.error());

  auto total = count_matches(storage, *where);
  if (!total) return std::unexpected(total.error());
  page.total = *total;

  auto rows = page_rows(storage, *where, page.limit, page.offset);
  if (!rows) return std::unexpected(rows.error());
  page.rows = std::move(*rows);

  const std::optional<std::string> session = session_text(query.session_id);
  if (auto done = aggregate_facets(storage, session, page.facets); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = content_facets(storage, session, page.facets); !done) {
    return std::unexpected(done.error());
  }
  const std::string_view scope = facet_scope(session);
  auto apps = facet_counts(
      storage,
      fmt::format("SELECT COALESCE(client_app, 'Other') AS value, COUNT(*) AS count FROM "
                  "traffic_exchanges WHERE {} GROUP BY COALESCE(client_app, 'Other') "
                  "ORDER BY count DESC, value ASC LIMIT 50",
                  scope),
      "app facet", session);
  if (!apps) return std::unexpected(apps.error());
  page.facets.apps = std::move(*apps);
  auto domains = facet_counts(
      storage,
      fmt::format("SELECT host AS value, COUNT(*) AS count FROM traffic_exchanges WHERE {} "
                  "GROUP BY host ORDER BY count DESC, value ASC LIMIT 50",
                  scope),
      "domain facet", session);
  if (!domains) return std::unexpected(domains.error());
  page.facets.domains = std::move(*domains);

  const std::uint64_t seen = page.rows.size();
  const std::uint64_t end = seen > std::numeric_limits<std::uint64_t>::max() - page.offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : page.offset + seen;
  page.has_more = end < page.total;
  return page;
}

std::expected<std::vector<FacetCount>, StorageError> facet_counts(
    const Storage& storage, std::string_view statement, std::string_view label,
    std::optional<std::string_view> session_id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto prepared = (*connection)->cached(statement);
  if (!prepared) return std::unexpected(prepared.error());
  sql::Statement& s = **prepared;
  if (session_id) {
    if (auto bound = s.bind(1, *session_id); !bound) return std::unexpected(bound.error());
  }
  std::vector<FacetCount> out;
  while (true) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    const sql::Row row = s.row();
    auto value = row_get_string(row, "value");
    if (!value) return std::unexpected(value.error());
    auto count = read_count(row, "count", label);
    if (!count) return std::unexpected(count.error());
    out.push_back({std::move(*value), *count});
  }
}

std::expected<std::vector<SearchSuggestion>, StorageError> search_exchange_suggestions(
    const Storage& storage, std::string_view prefix, std::optional<common::Uuid> session_id,
    std::optional<std::uint32_t> limit) {
  const std::string_view trimmed = common::trim_unicode_whitespace(prefix);
  if (common::code_point_count(trimmed) < 2) return std::vector<SearchSuggestion>{};
  const std::uint32_t effective =
      clamp_limit(limit.value_or(kDefaultSuggestionLimit), kMaxSuggestionLimit);
  const std::string pattern = escape_like_prefix(trimmed) + "%";
  const std::optional<std::string> session = session_text(session_id);

  auto hosts =
      suggestions_of(storage, "host", "host", "host suggestion", session, pattern, effective);
  if (!hosts) return std::unexpected(hosts.error());
  auto clients = suggestions_of(storage, "COALESCE(client_app, 'Other')", "client",
                                "client suggestion", session, pattern, effective);
  if (!clients) return std::unexpected(clients.error());

  std::vector<SearchSuggestion> merged = std::move(*hosts);
  merged.insert(merged.end(), std::make_move_iterator(clients->begin()),
                std::make_move_iterator(clients->end()));
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SearchSuggestion& a, const SearchSuggestion& b) {
                     if (a.count != b.count) return a.count > b.count;
                     if (a.kind != b.kind) return a.kind < b.kind;
                     return a.value < b.value;
                   });
  if (merged.size() > effective) merged.resize(effective);
  return merged;
}

std::expected<std::vector<ExchangeSummary>, StorageError> list_exchange_summaries(
    const Storage& storage, std::optional<common::Uuid> session_id, std::uint32_t limit,
    std::uint64_t offset) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)
                       ->cached(fmt::format(
                           "SELECT {} FROM traffic_exchanges WHERE (? IS NULL OR session_id = ?){} "
                           "LIMIT ? OFFSET ?",
                           kSummaryColumns, kListOrder));
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  const std::optional<std::string> session = session_text(session_id);
  if (auto bound = s.bind(1, session); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(2, session); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(3, static_cast<std::int64_t>(clamp_limit(limit, kMaxSessionListing)));
      !bound) {
    return std::unexpected(bound.error());
  }
  if (auto bound = s.bind(4, clamp_offset(offset)); !bound) return std::unexpected(bound.error());
  return collect_exchange_summaries(s);
}

std::expected<ExchangeSummary, StorageError> get_exchange_summary(const Storage& storage,
                                                                  const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      (*connection)
          ->cached(fmt::format("SELECT {} FROM traffic_exchanges WHERE id = ?", kSummaryColumns));
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto bound = s.bind(1, id.to_string()); !bound) return std::unexpected(bound.error());
  auto stepped = s.step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) {
    return std::unexpected(
        StorageError::not_found(fmt::format("exchange {} was not found", id.to_string())));
  }
  return row_to_summary(s.row());
}

}  // namespace tamberlow::traffic_storage
