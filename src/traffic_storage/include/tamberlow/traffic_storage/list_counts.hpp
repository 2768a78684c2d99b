#pragma once

// The traffic list's own tables, kept by triggers on traffic_exchanges: the counts
// (traffic_list_counts, exchanges per session and per combination of the columns that the list's
// filters and facets read) and the search index (traffic_search, trigrams of the searched text).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

struct ListCountsCheck {
  // Groups counted from the rows.
  std::uint64_t groups = 0;
  // Stored entries that were wrong, missing or surplus (0 when the counts agreed).
  std::uint64_t mismatched = 0;
  friend bool operator==(const ListCountsCheck&, const ListCountsCheck&) = default;
};

// Counts the groups again from the rows and compares them with the stored counts; when they
// differ, the stored counts are replaced by the recounted ones. One immediate transaction, so no
// save lands between the count and the comparison.
std::expected<ListCountsCheck, StorageError> check_list_counts(const Storage& storage);

// Indexes every finished row's searched text again, and empties the queue. Needed after anything
// that renumbers the rowids of traffic_exchanges (VACUUM), as the search index names rows by rowid.
std::expected<void, StorageError> rebuild_search_index(sql::Connection& connection);

// Exchanges the writer lets finish between two indexing runs of the queue.
inline constexpr std::size_t kSearchQueueBatch = 2000;

// Indexes the searched text of every queued row and empties the queue, in one immediate
// transaction.
std::expected<void, StorageError> index_search_queue(sql::Connection& connection);

// Run before the migrations: when they are about to build the list's tables from the stored
// rows (an existing store's first open with them), logs that it does and how many rows it reads,
// and returns when it started and over how many rows, for `finish_list_build`.
struct ListBuild {
  std::int64_t started_ms = 0;
  std::int64_t exchanges = 0;
};
std::optional<ListBuild> start_list_build(sql::Connection& connection);
void finish_list_build(const std::optional<ListBuild>& build);

// What a store written before the list's tables lacks, taken away again, so that the next open
// builds them from the stored rows: for the tests and benchmarks of that first open.
inline constexpr const char* kWithoutListTablesSql =
    "DROP TRIGGER trg_traffic_list_counts_insert; DROP TRIGGER trg_traffic_list_counts_delete; "
    "DROP TRIGGER trg_traffic_list_counts_update; DROP TABLE traffic_list_counts; "
    "DROP TRIGGER trg_traffic_search_insert; DROP TRIGGER trg_traffic_search_delete; "
    "DROP TRIGGER trg_traffic_search_update; DROP TRIGGER trg_traffic_search_finish; "
    "DROP TABLE traffic_search; DROP TABLE traffic_search_queue; "
    "DELETE FROM migration_ledger WHERE version >= 12;";

}  // namespace tamberlow::traffic_storage
