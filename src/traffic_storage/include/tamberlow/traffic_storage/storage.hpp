#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/composer.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/pool.hpp"
#include "tamberlow/traffic_storage/session.hpp"

namespace tamberlow::traffic_storage {

class BatchWriter;
class BodySink;
class BodySyncer;
class FrameBatch;

struct StorageOptions {
  PoolOptions pool;
  // The source of the current time; the system clock when empty.
  std::shared_ptr<const common::Clock> clock;
  // Told on the opening thread, before the list's tables are built over this many stored
  // exchanges (an existing store's first open with them, which takes a while on a large one).
  std::function<void(std::int64_t exchanges)> on_list_build;
  // Set from any thread: an open still migrating or building stops soon, with an error, and the
  // migration it was in is rolled back.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// The store handle: the data paths, this process's connection pool and the body-limit cell.
// Copies are cheap and share the pool and the cell; the pool closes when the last copy goes.
//
// Operations block the calling thread until done (a save has committed when it returns);
// asynchronous callers run them on the runtime's blocking pool. Exchange saves go through one
// writer that commits concurrent saves together, each under its own savepoint; finished bodies
// go through one sync stage that syncs them in rounds before their rows are written.
class PlacedBody;

class Storage {
 public:
  static constexpr std::uint64_t kDefaultBodyLimit = 10485760;

  // Creates the folders, opens or creates the database, applies the migrations and makes the
  // database files private. There is no half-open handle: any failure releases the pool.
  static std::expected<Storage, StorageError> open(DataPaths paths, StorageOptions options = {});

  const DataPaths& paths() const { return *paths_; }

  std::uint64_t body_limit() const { return body_limit_->load(std::memory_order_relaxed); }
  void set_body_limit(std::uint64_t bytes) const {
    body_limit_->store(bytes, std::memory_order_relaxed);
  }

  // A pooled connection for one operation; waits in arrival order up to the pool's time-out.
  std::expected<PooledConnection, StorageError> connection() const;

  common::Timestamp now() const { return clock_->now(); }

  // Runs `work` in the writer thread's transaction under a savepoint of its own and returns once
  // it has committed or been rolled back. Writes of this process that go through here queue in
  // one line with the exchange saves instead of contending for SQLite's write lock. The work may
  // run a second time when SQLite drops the whole transaction, so it must be repeatable.
  using WriteWork = std::function<std::expected<void, StorageError>(sql::Connection&)>;
  std::expected<void, StorageError> write(const WriteWork& work) const;

  // Capture sessions.
  std::expected<Session, StorageError> create_session(std::string_view name) const;
  std::expected<Session, StorageError> end_session(const common::Uuid& id) const;
  std::expected<std::vector<Session>, StorageError> list_sessions(std::uint32_t limit) const;

  // Writes the exchange row, its headers and its tags atomically (insert or update by id;
  // stored body ids survive a save that carries none). A tag given twice is stored once.
  std::expected<void, StorageError> save_exchange(
      const traffic_model::TrafficExchange& exchange) const;

  // The same save without waiting: queues a copy of the record and returns at once; `done` hears
  // the outcome once the save has committed or been rolled back, on a thread of the store, and
  // must not block (post the result to an executor). Saves are written in the order they were
  // issued and their outcomes are told in that order. A save that finds an earlier save of the
  // same exchange still waiting for the writer writes the row once in its own (final) state; the
  // earlier save is still told its success first. If the later save fails, the earlier one is
  // written on its own and told its own outcome.
  using SaveDone = std::function<void(std::expected<void, StorageError>)>;
  void save_exchange_async(const traffic_model::TrafficExchange& exchange, SaveDone done) const;
  // The same save, writing the rows of `bodies` (bodies of this exchange, finished with
  // `finish_placed`) first in its transaction and carrying their ids; each body is kept when the
  // save commits and undone when it fails. A body whose row cannot be written is undone alone:
  // the record loses that body and `row_failed`, if set, amends it (inside the save, on the
  // writer's thread) before its row is written.
  using BodyRowFailed = std::function<void(traffic_model::TrafficExchange&, traffic_model::BodyKind,
                                           const StorageError&)>;
  void save_exchange_async(const traffic_model::TrafficExchange& exchange,
                           std::vector<PlacedBody> bodies, BodyRowFailed row_failed,
                           SaveDone done) const;

  // The whole exchange with body metadata, headers and tags; NotFound when there is no row.
  std::expected<traffic_model::TrafficExchange, StorageError> get_exchange(
      const common::Uuid& id) const;
  // The exchanges of `ids` in their order, each as get_exchange reads it (an id without a row
  // has get_exchange's NotFound in its place), read on one pooled connection in one read
  // transaction with one statement per table for every 64 ids. A failure of the database itself
  // fails the whole call.
  std::expected<std::vector<std::expected<traffic_model::TrafficExchange, StorageError>>,
                StorageError>
  get_exchanges(std::span<const common::Uuid> ids) const;
  std::expected<std::optional<traffic_model::BodyReference>, StorageError> load_body_reference(
      std::optional<std::string_view> body_id) const;
  std::expected<std::vector<traffic_model::HeaderEntry>, StorageError> load_headers(
      std::string_view exchange_id, std::string_view direction) const;

  // The composer's workspace (composer_tables.cpp). Each runs its statements on a pooled
  // connection in autocommit mode. Names are stored trimmed and must have 1 to 120 characters
  // (InvalidData "collection name must not be empty", "... is limited to 120 characters"); a
  // record passed in is not changed. Lists are ordered by sort order, then name (bytes), then
  // id; environments by name, then id. A get of an unknown id is NotFound ("collection {id} was
  // not found"); a delete tells whether a row went.
  std::expected<std::vector<traffic_model::Collection>, StorageError> list_collections() const;
  std::expected<traffic_model::Collection, StorageError> get_collection(
      const common::Uuid& id) const;
  // A description of more than 500 characters is refused.
  std::expected<void, StorageError> save_collection(
      const traffic_model::Collection& collection) const;
  // The collection's saved requests stay, without a collection.
  std::expected<bool, StorageError> delete_collection(const common::Uuid& id) const;

  // Every saved request, or only those of one collection.
  std::expected<std::vector<traffic_model::SavedRequest>, StorageError> list_saved_requests(
      std::optional<common::Uuid> collection_id = std::nullopt) const;
  std::expected<traffic_model::SavedRequest, StorageError> get_saved_request(
      const common::Uuid& id) const;
  // Method and URL are stored trimmed and must not be empty; a named collection must exist.
  std::expected<void, StorageError> save_saved_request(
      const traffic_model::SavedRequest& saved) const;
  std::expected<bool, StorageError> delete_saved_request(const common::Uuid& id) const;

  std::expected<std::vector<traffic_model::ComposerEnvironment>, StorageError> list_environments()
      const;
  std::expected<traffic_model::ComposerEnvironment, StorageError> get_environment(
      const common::Uuid& id) const;
  std::expected<void, StorageError> save_environment(
      const traffic_model::ComposerEnvironment& environment) const;
  // Its variables go with it.
  std::expected<bool, StorageError> delete_environment(const common::Uuid& id) const;

  // By key, then id; an unknown environment has none.
  std::expected<std::vector<traffic_model::StoredEnvironmentVariable>, StorageError>
  list_environment_variables(const common::Uuid& environment_id) const;
  // Checks every variable first (key trimmed not empty and at most 128 characters, no key
  // repeated exactly as given, the environment's own id) and writes nothing when one fails; then
  // replaces all of the environment's variables in one transaction, keys and values unchanged.
  std::expected<void, StorageError> replace_environment_variables(
      const common::Uuid& environment_id,
      std::span<const traffic_model::StoredEnvironmentVariable> variables) const;

 private:
  friend class BodySink;
  // Syncs its payload files on the body syncer's threads.
  friend class FrameBatch;

  Storage(DataPaths paths, std::shared_ptr<ConnectionPool> pool,
          std::shared_ptr<BatchWriter> writer, std::shared_ptr<BodySyncer> syncer,
          std::shared_ptr<const common::Clock> clock)
      : paths_(std::make_shared<const DataPaths>(std::move(paths))),
        pool_(std::move(pool)),
        writer_(std::move(writer)),
        syncer_(std::move(syncer)),
        body_limit_(std::make_shared<std::atomic<std::uint64_t>>(kDefaultBodyLimit)),
        clock_(std::move(clock)) {}

  // Shared: a store is copied into every body sink and capture, and eleven paths are many
  // allocations to copy each time.
  std::shared_ptr<const DataPaths> paths_;
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<BatchWriter> writer_;
  // Makes finished bodies durable before their rows are written.
  std::shared_ptr<BodySyncer> syncer_;
  std::shared_ptr<std::atomic<std::uint64_t>> body_limit_;
  std::shared_ptr<const common::Clock> clock_;
};

}  // namespace tamberlow::traffic_storage
