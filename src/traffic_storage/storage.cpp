#include "tamberlow/traffic_storage/storage.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstring>

#include "body_sync_internal.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/migrations.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "writer_internal.hpp"

namespace tamberlow::traffic_storage {

namespace {

// Saves written in one transaction at most; enough to cover every concurrent caller.
constexpr std::size_t kWriterBatch = 64;
// Virtual machine steps between looks at the stop flag while migrating: well under a
// millisecond of work each.
constexpr int kStopCheckSteps = 1000;

// Step 6 of opening: SQLite creates the files with the default mode; keep them owner-only.
std::expected<void, StorageError> make_database_files_private(const DataPaths& paths) {
  const std::filesystem::path db = paths.database_file();
  for (const std::string& suffix : {std::string(), std::string("-wal"), std::string("-shm")}) {
    const std::string file = db.native() + suffix;
    struct stat info {};
    // Not finding out counts as absence.
    if (::stat(file.c_str(), &info) != 0) continue;
    if (::chmod(file.c_str(), 0600) != 0) {
      return std::unexpected(
          StorageError::io(fmt::format("cannot set mode of {}: {}", file, std::strerror(errno))));
    }
  }
  return {};
}

}  // namespace

std::expected<Storage, StorageError> Storage::open(DataPaths paths, StorageOptions options) {
  if (auto ensured = paths.ensure(); !ensured) return std::unexpected(ensured.error());

  sql::ConnectionSettings settings{
      .file = paths.database_file(), .create_if_missing = true, .busy_timeout_ms = 5000};
  auto pool = ConnectionPool::create(settings, options.pool);
  {
    // Opens (and the first time creates) the file with the connection settings.
    auto first = pool->acquire();
    if (!first) return std::unexpected(first.error());
  }
  {
    auto connection = pool->acquire();
    if (!connection) return std::unexpected(connection.error());
    const auto list_build = start_list_build(**connection);
    if (list_build && options.on_list_build) options.on_list_build(list_build->exchanges);
    if (options.stop) {
      sqlite3_progress_handler(
          (*connection)->handle(), kStopCheckSteps,
          [](void* flag) -> int {
            return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_relaxed) ? 1
                                                                                                : 0;
          },
          const_cast<std::atomic<bool>*>(options.stop.get()));
    }
    auto migrated = run_migrations(**connection, builtin_migrations());
    if (options.stop) sqlite3_progress_handler((*connection)->handle(), 0, nullptr, nullptr);
    if (!migrated) return std::unexpected(migrated.error());
    finish_list_build(list_build);
    if (auto indexed = ensure_list_indexes(**connection); !indexed) {
      return std::unexpected(indexed.error());
    }
  }
  if (auto made = make_database_files_private(paths); !made) {
    return std::unexpected(made.error());
  }
  if (auto made = ensure_private_dir(paths.bodies); !made) return std::unexpected(made.error());

  std::shared_ptr<const common::Clock> clock = std::move(options.clock);
  if (!clock) clock = std::make_shared<common::SystemClock>();
  // Outside the pool, so that saves never wait for readers holding its connections.
  auto writer = BatchWriter::create(std::move(settings), kWriterBatch);
  if (!writer) return std::unexpected(writer.error());
  auto syncer = BodySyncer::create(*writer);
  return Storage(std::move(paths), std::move(pool), std::move(*writer), std::move(syncer),
                 std::move(clock));
}

std::expected<void, StorageError> Storage::write(const WriteWork& work) const {
  return writer_->run(work);
}

std::expected<PooledConnection, StorageError> Storage::connection() const {
  return pool_->acquire();
}

}  // namespace tamberlow::traffic_storage
