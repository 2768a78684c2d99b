#include "tamberlow/traffic_storage/list_counts.hpp"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kLogTarget = "traffic_storage::list";

// The last migration that builds a list table from the stored rows.
constexpr std::int64_t kLastListMigration = 14;

// The searched text of a row, as the search index's triggers write it.
constexpr std::string_view kSearchedText =
    "lower(method || ' ' || host || ' ' || path || ' ' || query_string || ' ' || "
    "coalesce(client_app, '') || ' ' || coalesce(content_type, '') || ' ' || "
    "CASE WHEN request_content_type IS content_type THEN '' "
    "ELSE coalesce(request_content_type, '') END || ' ' || "
    "CASE WHEN response_content_type IS content_type "
    "OR response_content_type IS request_content_type THEN '' "
    "ELSE coalesce(response_content_type, '') END || ' ' || "
    "coalesce(cast(status_code AS text), ''))";

constexpr std::string_view kGroupColumns =
    "session_id, scheme, is_websocket, protocol, status_code, state, content_kind, client_app, "
    "host";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::expected<std::int64_t, StorageError> single_value(sql::Connection& connection,
                                                       const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return 0;
  return row_get_i64(statement->row(), "value");
}

}  // namespace

std::expected<ListCountsCheck, StorageError> check_list_counts(const Storage& storage) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  sql::Connection& c = **connection;
  auto tx = sql::Transaction::begin(c, sql::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error());

  ListCountsCheck check;
  auto groups = single_value(
      c, fmt::format("SELECT COUNT(*) AS value FROM (SELECT 1 FROM traffic_exchanges GROUP BY {})",
                     kGroupColumns));
  if (!groups) return std::unexpected(groups.error());
  check.groups = static_cast<std::uint64_t>(*groups);
  // A group whose stored and recounted figures differ (a missing or surplus group included),
  // then every stored entry beyond the first of its group and every entry of no exchanges.
  auto differing = single_value(
      c, fmt::format("SELECT COUNT(*) AS value FROM (SELECT 1 FROM (SELECT {0}, exchanges AS n "
                     "FROM traffic_list_counts UNION ALL SELECT {0}, -COUNT(*) FROM "
                     "traffic_exchanges GROUP BY {0}) GROUP BY {0} HAVING SUM(n) <> 0)",
                     kGroupColumns));
  if (!differing) return std::unexpected(differing.error());
  auto doubled = single_value(
      c, fmt::format("SELECT (SELECT COUNT(*) FROM traffic_list_counts) - (SELECT COUNT(*) FROM "
                     "(SELECT 1 FROM traffic_list_counts GROUP BY {})) + (SELECT COUNT(*) FROM "
                     "traffic_list_counts WHERE exchanges <= 0) AS value",
                     kGroupColumns));
  if (!doubled) return std::unexpected(doubled.error());
  check.mismatched = static_cast<std::uint64_t>(*differing + *doubled);
  if (check.mismatched == 0) return check;

  common::log::warn(kLogTarget, "traffic list counts differed from the rows; recounted",
                    {{"groups", check.mismatched}});
  if (auto cleared = c.exec("DELETE FROM traffic_list_counts"); !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto filled = c.exec(fmt::format("INSERT INTO traffic_list_counts ({0}, exchanges) SELECT "
                                       "{0}, COUNT(*) FROM traffic_exchanges GROUP BY {0}",
                                       kGroupColumns));
      !filled) {
    return std::unexpected(filled.error());
  }
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return check;
}

std::expected<void, StorageError> rebuild_search_index(sql::Connection& connection) {
  auto tx = sql::Transaction::begin(connection, sql::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  for (const std::string_view statement :
       {"INSERT INTO traffic_search (traffic_search) VALUES ('delete-all')",
        "DELETE FROM traffic_search_queue"}) {
    if (auto emptied = connection.exec(statement); !emptied) {
      return std::unexpected(emptied.error());
    }
  }
  if (auto filled = connection.exec(fmt::format(
          "INSERT INTO traffic_search (rowid, text) SELECT rowid, {} FROM traffic_exchanges "
          "WHERE state <> 'pending'",
          kSearchedText));
      !filled) {
    return std::unexpected(filled.error());
  }
  return tx->commit();
}

std::expected<void, StorageError> index_search_queue(sql::Connection& connection) {
  auto tx = sql::Transaction::begin(connection, sql::TransactionMode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto indexed = connection.exec(fmt::format(
          "INSERT INTO traffic_search (rowid, text) SELECT rowid, {} FROM traffic_exchanges "
          "WHERE rowid IN (SELECT id FROM traffic_search_queue) AND state <> 'pending'",
          kSearchedText));
      !indexed) {
    return std::unexpected(indexed.error());
  }
  if (auto emptied = connection.exec("DELETE FROM traffic_search_queue"); !emptied) {
    return std::unexpected(emptied.error());
  }
  return tx->commit();
}

std::optional<ListBuild> start_list_build(sql::Connection& connection) {
  // A new store has no ledger or no exchanges table yet (the statement fails): nothing to build.
  auto rows = single_value(
      connection,
      fmt::format("SELECT CASE WHEN EXISTS (SELECT 1 FROM migration_ledger WHERE version = {}) "
                  "THEN -1 ELSE (SELECT COUNT(*) FROM traffic_exchanges) END AS value",
                  kLastListMigration));
  if (!rows || *rows <= 0) return std::nullopt;
  common::log::info(kLogTarget,
                    "preparing the traffic list: counting and indexing stored exchanges",
                    {{"exchanges", *rows}});
  return ListBuild{.started_ms = now_ms(), .exchanges = *rows};
}

void finish_list_build(const std::optional<ListBuild>& build) {
  if (!build) return;
  common::log::info(kLogTarget, "traffic list prepared",
                    {{"elapsed_ms", now_ms() - build->started_ms}});
}

}  // namespace tamberlow::traffic_storage
