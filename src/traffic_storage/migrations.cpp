#include "tamberlow/traffic_storage/migrations.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kCreateLedger = R"sql(CREATE TABLE IF NOT EXISTS migration_ledger (
  version BIGINT PRIMARY KEY,
  description TEXT NOT NULL,
  installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
  success BOOLEAN NOT NULL,
  checksum BLOB NOT NULL,
  execution_time BIGINT NOT NULL
))sql";

struct LedgerRow {
  bool success = false;
  std::vector<unsigned char> checksum;
};

StorageError as_migration(const StorageError& error) {
  return StorageError::migration(std::string(error.cause().value_or(error.detail())));
}

std::expected<std::map<std::int64_t, LedgerRow>, StorageError> read_ledger(
    sql::Connection& connection) {
  auto statement =
      connection.cached("SELECT version, success, checksum FROM migration_ledger ORDER BY version");
  if (!statement) return std::unexpected(statement.error());
  std::map<std::int64_t, LedgerRow> rows;
  while (true) {
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    const sql::Row row = (*statement)->row();
    auto version = row.get_i64("version");
    if (!version) return std::unexpected(version.error());
    auto success = row.get_i64("success");
    if (!success) return std::unexpected(success.error());
    auto checksum = row.get_blob("checksum");
    if (!checksum) return std::unexpected(checksum.error());
    rows.emplace(*version, LedgerRow{*success != 0, std::move(*checksum)});
  }
  return rows;
}

std::optional<std::string> check_ledger(const std::map<std::int64_t, LedgerRow>& ledger,
                                        std::span<const Migration> migrations) {
  for (const auto& [version, row] : ledger) {
    if (!row.success) {
      return fmt::format(
          "migration {} is only partly applied; repair the database and remove version {} from "
          "the {} table",
          version, version, kMigrationLedger);
    }
  }
  for (const auto& [version, row] : ledger) {
    const auto found = std::find_if(migrations.begin(), migrations.end(),
                                    [&](const Migration& m) { return m.version == version; });
    if (found == migrations.end()) {
      return fmt::format(
          "migration {} was previously applied but is missing in the resolved "
          "migrations",
          version);
    }
    const MigrationChecksum expected = migration_checksum(*found);
    if (!std::equal(expected.begin(), expected.end(), row.checksum.begin(), row.checksum.end())) {
      return fmt::format("migration {} was previously applied but has been modified", version);
    }
  }
  return std::nullopt;
}

std::expected<void, StorageError> apply_one(sql::Connection& connection,
                                            std::span<const Migration> migrations,
                                            const Migration& migration) {
  const auto started = std::chrono::steady_clock::now();
  auto transaction = sql::Transaction::begin(connection, sql::TransactionMode::Immediate);
  if (!transaction) return std::unexpected(as_migration(transaction.error()));

  // Another process may have applied it between our first look and taking the write lock.
  auto ledger = read_ledger(connection);
  if (!ledger) return std::unexpected(as_migration(ledger.error()));
  if (auto problem = check_ledger(*ledger, migrations)) {
    return std::unexpected(StorageError::migration(std::move(*problem)));
  }
  if (ledger->contains(migration.version)) return {};

  if (auto ran = connection.exec(migration.sql); !ran) {
    return std::unexpected(as_migration(ran.error()));
  }
  const MigrationChecksum checksum = migration_checksum(migration);
  auto insert = connection.prepare(
      "INSERT INTO migration_ledger (version, description, success, checksum, execution_time) "
      "VALUES (?, ?, TRUE, ?, -1)");
  if (!insert) return std::unexpected(as_migration(insert.error()));
  if (auto bound = insert->bind(1, migration.version); !bound) {
    return std::unexpected(as_migration(bound.error()));
  }
  if (auto bound = insert->bind(2, migration.description); !bound) {
    return std::unexpected(as_migration(bound.error()));
  }
  if (auto bound = insert->bind_blob(3, checksum.data(), checksum.size()); !bound) {
    return std::unexpected(as_migration(bound.error()));
  }
  if (auto ran = insert->run(); !ran) return std::unexpected(as_migration(ran.error()));
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(as_migration(committed.error()));
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  auto update =
      connection.prepare("UPDATE migration_ledger SET execution_time = ? WHERE version = ?");
  if (!update) return std::unexpected(as_migration(update.error()));
  if (auto bound = update->bind(1, static_cast<std::int64_t>(elapsed)); !bound) {
    return std::unexpected(as_migration(bound.error()));
  }
  if (auto bound = update->bind(2, migration.version); !bound) {
    return std::unexpected(as_migration(bound.error()));
  }
  if (auto ran = update->run(); !ran) return std::unexpected(as_migration(ran.error()));
  return {};
}

}  // namespace

MigrationChecksum migration_checksum(const Migration& migration) {
  MigrationChecksum digest{};
  unsigned int size = 0;
  EVP_Digest(migration.sql.data(), migration.sql.size(), digest.data(), &size, EVP_sha384(),
             nullptr);
  return digest;
}

std::expected<void, StorageError> run_migrations(sql::Connection& connection,
                                                 std::span<const Migration> migrations) {
  if (auto created = connection.exec(kCreateLedger); !created) {
    return std::unexpected(as_migration(created.error()));
  }
  auto ledger = read_ledger(connection);
  if (!ledger) return std::unexpected(as_migration(ledger.error()));
  if (auto problem = check_ledger(*ledger, migrations)) {
    return std::unexpected(StorageError::migration(std::move(*problem)));
  }
  for (const Migration& migration : migrations) {
    if (ledger->contains(migration.version)) continue;
    if (auto applied = apply_one(connection, migrations, migration); !applied) return applied;
  }
  return {};
}

}  // namespace tamberlow::traffic_storage
