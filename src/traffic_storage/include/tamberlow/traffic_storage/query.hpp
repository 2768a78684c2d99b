#pragma once

// The read side of the traffic list: one filtered page with its facets, search suggestions,
// the summaries of one session and the summary of one exchange. Each statement runs on a pooled
// connection of its own, without a transaction, so the figures of one page may come from
// slightly different moments while capture runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "tamberlow/traffic_storage/summary.hpp"

namespace tamberlow::traffic_storage {

inline constexpr std::uint32_t kDefaultPageLimit = 500;
inline constexpr std::uint32_t kMaxPageLimit = 1000;
inline constexpr std::uint32_t kDefaultSuggestionLimit = 10;
inline constexpr std::uint32_t kMaxSuggestionLimit = 20;
inline constexpr std::uint32_t kMaxSessionListing = 5000;

// One SQL condition and the texts bound to its placeholders, in order.
struct WhereClause {
  std::string condition;
  std::vector<std::string> bindings;

  friend bool operator==(const WhereClause&, const WhereClause&) = default;
};

// Creates the list's own indexes where missing (not migrations: they change no stored data). Run
// after the migrations, each time the store opens; only the first run on a store builds them.
std::expected<void, StorageError> ensure_list_indexes(sql::Connection& connection);

// The condition of a query's filters ("1 = 1" when none applies). Only fixed texts of this file
// are written into the condition; every value from the query is a binding. InvalidData
// "unsupported transport filter: {}" (then content, then status) for a word outside its list.
std::expected<WhereClause, StorageError> exchange_where(const ExchangeQuery& query);

// A backslash before every "%", "_" and "\", for LIKE ... ESCAPE '\'.
std::string escape_like_prefix(std::string_view text);

// Reads the 24 summary columns of the current row by name.
std::expected<ExchangeSummary, StorageError> row_to_summary(const sql::Row& row);
// Steps the statement to its end; the first row that cannot be mapped fails the whole call.
std::expected<std::vector<ExchangeSummary>, StorageError> collect_exchange_summaries(
    sql::Statement& statement);

// One page, newest first, with the total of matches and the facets of the session scope.
std::expected<ExchangePage, StorageError> query_exchanges(const Storage& storage,
                                                          const ExchangeQuery& query);

// Runs a statement whose rows have the columns `value` and `count`, binding the session text
// to its one placeholder when given. `label` names the facet in errors.
std::expected<std::vector<FacetCount>, StorageError> facet_counts(
    const Storage& storage, std::string_view statement, std::string_view label,
    std::optional<std::string_view> session_id);

// Hosts and client applications starting with the trimmed prefix (taken literally, ASCII case
// ignored), most frequent first. A prefix of fewer than 2 characters reads nothing.
std::expected<std::vector<SearchSuggestion>, StorageError> search_exchange_suggestions(
    const Storage& storage, std::string_view prefix, std::optional<common::Uuid> session_id,
    std::optional<std::uint32_t> limit);

// Summaries of one session (or of all traffic), newest first; limit clamped to 1..5000.
std::expected<std::vector<ExchangeSummary>, StorageError> list_exchange_summaries(
    const Storage& storage, std::optional<common::Uuid> session_id, std::uint32_t limit,
    std::uint64_t offset);

// NotFound "exchange {} was not found" when there is no row.
std::expected<ExchangeSummary, StorageError> get_exchange_summary(const Storage& storage,
                                                                  const common::Uuid& id);

}  // namespace tamberlow::traffic_storage
