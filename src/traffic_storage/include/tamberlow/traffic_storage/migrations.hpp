#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {

// The table in which the runner records every applied migration.
inline constexpr std::string_view kMigrationLedger = "migration_ledger";

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

using MigrationChecksum = std::array<unsigned char, 48>;

// The built-in migrations, ascending by version.
std::span<const Migration> builtin_migrations();

// SHA-384 of the migration's SQL text.
MigrationChecksum migration_checksum(const Migration& migration);

// Brings the database up to the given list: checks the ledger (a partly applied migration, a
// version the list lacks, a changed checksum) and applies each missing migration in its own
// immediate transaction, re-reading the ledger inside it so that a second process opening the
// same database at the same time finds the work done instead of failing. Failures are kind
// Migration.
std::expected<void, StorageError> run_migrations(sql::Connection& connection,
                                                 std::span<const Migration> migrations);

}  // namespace tamberlow::traffic_storage
