#include "tamberlow/traffic_storage/cleanup.hpp"

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <stop_token>

#include <sqlite3.h>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/payload_files.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

template <class Value>
void add_member(nlohmann::ordered_json& object, const char* key, Value value) {
  object[key] = value;
}

}  // namespace

void serialize_cleanup_result(const CleanupResult& r, std::string& out) {
  common::json::Writer w(out);
  w.begin_object();
  w.key("ranAt");
  w.string(common::format_json_time(r.ran_at));
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"retentionDays", r.retention_days},
      {"storageLimitBytes", r.storage_limit_bytes},
      {"expiredExchanges", r.expired_exchanges},
      {"expiredSessions", r.expired_sessions},
      {"budgetExchanges", r.budget_exchanges},
      {"removedBodyFiles", r.removed_body_files},
      {"removedWebsocketFiles", r.removed_websocket_files},
      {"orphanFiles", r.orphan_files},
      {"orphanBytes", r.orphan_bytes},
      {"fileErrors", r.file_errors},
      {"bytesFreed", r.bytes_freed},
      {"payloadBytesBefore", r.payload_bytes_before},
      {"payloadBytesAfter", r.payload_bytes_after},
  };
  for (const auto& [key, value] : counts) {
    w.key(key);
    w.unsigned_integer(value);
  }
  w.end_object();
}

nlohmann::ordered_json cleanup_result_to_json(const CleanupResult& r) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  add_member(object, "ranAt", common::format_json_time(r.ran_at));
  add_member(object, "retentionDays", r.retention_days);
  add_member(object, "storageLimitBytes", r.storage_limit_bytes);
  add_member(object, "expiredExchanges", r.expired_exchanges);
  add_member(object, "expiredSessions", r.expired_sessions);
  add_member(object, "budgetExchanges", r.budget_exchanges);
  add_member(object, "removedBodyFiles", r.removed_body_files);
  add_member(object, "removedWebsocketFiles", r.removed_websocket_files);
  add_member(object, "orphanFiles", r.orphan_files);
  add_member(object, "orphanBytes", r.orphan_bytes);
  add_member(object, "fileErrors", r.file_errors);
  add_member(object, "bytesFreed", r.bytes_freed);
  add_member(object, "payloadBytesBefore", r.payload_bytes_before);
  add_member(object, "payloadBytesAfter", r.payload_bytes_after);
  return object;
}

std::expected<void, std::string> emit_cleanup_event(common::EventSink& events,
                                                    const CleanupResult& result) {
  return events.emit(kCleanupEvent, cleanup_result_to_json(result));
}

}  // namespace tamberlow::traffic_storage

namespace tamberlow::traffic_storage::cleanup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "traffic_storage::cleanup";
constexpr std::int64_t kSecondsPerDay = 86400;

std::atomic<int> forced_step{-1};

std::optional<StorageError> forced_failure(CleanupStep step) {
  if (forced_step.load() != static_cast<int>(step)) return std::nullopt;
  return StorageError::database("forced failure");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t floor_at_zero(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// The earliest instant the stored text form can be written for: the first midnight a
// timestamp holds (formatting goes through whole days, which overflow below it).
constexpr common::Timestamp kEarliestCutoff{
    std::chrono::duration_cast<std::chrono::days>(common::Timestamp::min().time_since_epoch())};

// ranAt minus the retention, or the earliest cutoff when that is further back.
common::Timestamp cutoff_for(common::Timestamp ran_at, std::uint32_t retention_days) {
  using std::chrono::seconds;
  const std::int64_t back = static_cast<std::int64_t>(retention_days) * kSecondsPerDay;
  const std::int64_t now_s = std::chrono::floor<seconds>(ran_at).time_since_epoch().count();
  const std::int64_t earliest_s =
      std::chrono::duration_cast<seconds>(kEarliestCutoff.time_since_epoch()).count();
  if (now_s - back <= earliest_s) return kEarliestCutoff;
  return ran_at - seconds(back);
}

// Listed files a run's batches removed, or failed to, and the longest a batch held the write
// lock.
struct BatchTally {
  std::uint64_t bodies = 0;
  std::uint64_t frames = 0;
  std::uint64_t errors = 0;
  std::chrono::steady_clock::duration longest_batch{};
};

std::expected<void, StorageError> bind_all(sql::Statement& statement,
                                           std::span<const Binding> bindings) {
  int index = 1;
  for (const Binding& binding : bindings) {
    auto bound = std::visit([&](auto value) { return statement.bind(index, value); }, binding);
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// The one integer the query gives in its column `column`.
std::expected<std::int64_t, StorageError> query_i64(sql::Connection& connection,
                                                    std::string_view query, std::string_view column,
                                                    std::span<const Binding> bindings = {}) {
  auto statement = connection.cached(query);
  if (!statement) return std::unexpected(statement.error());
  if (auto r = bind_all(**statement, bindings); !r) return std::unexpected(r.error());
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::unexpected(StorageError::database("query returned no rows"));
  return row_get_i64((*statement)->row(), column);
}

// Runs a delete and gives the number of rows it removed itself (cascades not counted).
std::expected<std::int64_t, StorageError> run_delete(sql::Connection& connection,
                                                     std::string_view query,
                                                     std::span<const Binding> bindings) {
  auto statement = connection.cached(query);
  if (!statement) return std::unexpected(statement.error());
  if (auto r = bind_all(**statement, bindings); !r) return std::unexpected(r.error());
  if (auto r = (*statement)->run(); !r) return std::unexpected(r.error());
  return connection.changes();
}

// Appends the rows' file_path column; a value that is not text ends the list there.
std::expected<void, StorageError> push_body_paths(sql::Statement& rows,
                                                  std::vector<std::string>& list) {
  for (;;) {
    auto stepped = rows.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return {};
    auto path = row_get_string(rows.row(), "file_path");
    if (!path) return std::unexpected(path.error());
    list.push_back(std::move(*path));
  }
}

std::expected<void, StorageError> push_websocket_paths(sql::Statement& rows,
                                                       std::vector<std::string>& list) {
  for (;;) {
    auto stepped = rows.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return {};
    auto path = row_get_optional_string(rows.row(), "payload_file");
    if (!path) return std::unexpected(path.error());
    if (*path) list.push_back(std::move(**path));
  }
}

// An exchange expires by age only once its session is as old (`?1` is the cutoff): a capture
// session starts before its exchanges, so this changes nothing for captured traffic, while
// imported exchanges (old start times in a session that began at the import) are kept for the
// retention period counted from the import.
constexpr std::string_view kAgeBatch =
    "SELECT id FROM traffic_exchanges WHERE started_at < ?1 AND NOT EXISTS (SELECT 1 FROM "
    "sessions s WHERE s.id = traffic_exchanges.session_id AND s.started_at >= ?1) LIMIT 256";
constexpr std::string_view kEndedBatch =
    "SELECT id FROM traffic_exchanges WHERE session_id IN (SELECT id FROM sessions WHERE "
    "ended_at IS NOT NULL AND ended_at < ?1) LIMIT 256";
constexpr std::string_view kEndedDelete =
    "DELETE FROM sessions WHERE ended_at IS NOT NULL AND ended_at < ?";
constexpr std::string_view kBudgetBatch =
    "SELECT id FROM traffic_exchanges WHERE started_at < ?1 OR (started_at = ?2 AND sequence <= "
    "?3) LIMIT 256";

constexpr std::string_view kBatchBodies =
    "SELECT file_path FROM traffic_bodies WHERE exchange_id = ?";
constexpr std::string_view kBatchFrames =
    "SELECT f.payload_file AS payload_file FROM websocket_frames f JOIN websocket_sessions ws ON "
    "ws.id = f.websocket_session_id WHERE ws.exchange_id = ? AND f.payload_file IS NOT NULL";
constexpr std::string_view kDeleteExchange = "DELETE FROM traffic_exchanges WHERE id = ?";

constexpr std::string_view kBudgetRows =
    "SELECT e.started_at AS started_at, e.sequence AS sequence, "
    "COALESCE((SELECT SUM(b.captured_bytes) FROM traffic_bodies b WHERE b.exchange_id = e.id), 0) "
    "+ COALESCE((SELECT SUM(f.captured_bytes) FROM websocket_frames f "
    "JOIN websocket_sessions ws ON ws.id = f.websocket_session_id "
    "WHERE ws.exchange_id = e.id), 0) AS payload_bytes "
    "FROM traffic_exchanges e ORDER BY e.started_at ASC, e.sequence ASC, e.id ASC";

struct Boundary {
  std::string started_at;
  std::int64_t sequence = 0;
};

// The newest exchange the size pass must delete: the first, oldest first, at which the running
// payload sum reaches the excess.
std::expected<std::optional<Boundary>, StorageError> find_boundary(sql::Connection& connection,
                                                                   std::uint64_t excess) {
  auto statement = connection.prepare(kBudgetRows);
  if (!statement) return std::unexpected(statement.error());
  std::uint64_t running = 0;
  for (;;) {
    auto stepped = statement->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::nullopt;
    const sql::Row row = statement->row();
    auto bytes = row_get_i64(row, "payload_bytes");
    if (!bytes) return std::unexpected(bytes.error());
    running = saturating_add(running, floor_at_zero(*bytes));
    if (running >= excess) {
      auto started = row_get_string(row, "started_at");
      if (!started) return std::unexpected(started.error());
      auto sequence = row_get_i64(row, "sequence");
      if (!sequence) return std::unexpected(sequence.error());
      return Boundary{std::move(*started), *sequence};
    }
  }
}

StorageError stopped_error() {
  return StorageError::database(std::string(kStoppedText));
}

// The rows of a run are deleted a batch at a time, each batch written by the store's writer in
// line with the saves, with its files removed right after its commit. One transaction over a
// large store held the write lock past the store's busy time-out, so captures that waited for
// it failed; short transactions of its own waited on that lock against a writer that kept
// taking it, and a run took minutes.
class BatchDeleter {
 public:
  BatchDeleter(const Storage& storage, PathSet& handled, const std::stop_token& stop,
               BatchTally& files)
      : storage_(storage), paths_(storage.paths()), handled_(handled), stop_(stop), files_(files) {}

  // Deletes every exchange `select` names (a query for up to a batch of ids), one batch after
  // the other until it names none; gives how many went.
  std::expected<std::uint64_t, StorageError> drain(std::string_view select,
                                                   std::span<const Binding> bindings) {
    std::uint64_t deleted = 0;
    for (;;) {
      auto batch = one_batch(select, bindings);
      if (!batch) return std::unexpected(batch.error());
      if (*batch == 0) return deleted;
      deleted = saturating_add(deleted, *batch);
    }
  }

  // Runs one statement in a transaction of its own; its count of changed rows.
  std::expected<std::uint64_t, StorageError> statement(std::string_view query,
                                                       std::span<const Binding> bindings) {
    return in_transaction([&](sql::Connection& c) -> std::expected<std::uint64_t, StorageError> {
      auto removed = run_delete(c, query, bindings);
      if (!removed) return std::unexpected(removed.error());
      return floor_at_zero(*removed);
    });
  }

  std::expected<void, StorageError> check_stop() const {
    // SQLite drops an interrupt that comes between statements: each step looks for itself.
    if (stop_.stop_requested()) return std::unexpected(stopped_error());
    return {};
  }

 private:
  template <class Work>
  std::expected<std::uint64_t, StorageError> in_transaction(Work work) {
    if (auto stopped = check_stop(); !stopped) return std::unexpected(stopped.error());
    const auto began = std::chrono::steady_clock::now();
    std::uint64_t count = 0;
    // Under a savepoint of the writer's transaction: a failure rolls back this batch alone.
    auto written = storage_.write([&](sql::Connection& c) -> std::expected<void, StorageError> {
      auto done = work(c);
      if (!done) return std::unexpected(done.error());
      if (auto failure = forced_failure(CleanupStep::Commit)) return std::unexpected(*failure);
      if (auto stopped = check_stop(); !stopped) return std::unexpected(stopped.error());
      count = *done;
      return {};
    });
    if (!written) return std::unexpected(written.error());
    files_.longest_batch = std::max(files_.longest_batch, std::chrono::steady_clock::now() - began);
    return count;
  }

  std::expected<std::uint64_t, StorageError> one_batch(std::string_view select,
                                                       std::span<const Binding> bindings) {
    std::vector<std::string> bodies;
    std::vector<std::string> frames;
    auto deleted =
        in_transaction([&](sql::Connection& c) -> std::expected<std::uint64_t, StorageError> {
          // The writer may run this twice: each run starts over.
          bodies.clear();
          frames.clear();
          std::vector<std::string> ids;
          {
            auto statement = c.cached(select);
            if (!statement) return std::unexpected(statement.error());
            if (auto r = bind_all(**statement, bindings); !r) return std::unexpected(r.error());
            for (;;) {
              auto stepped = (*statement)->step();
              if (!stepped) return std::unexpected(stepped.error());
              if (!*stepped) break;
              auto id = row_get_string((*statement)->row(), "id");
              if (!id) return std::unexpected(id.error());
              ids.push_back(std::move(*id));
            }
          }
          std::uint64_t removed = 0;
          for (const std::string& id : ids) {
            const Binding by_id[] = {std::string_view(id)};
            if (auto r =
                    collect_payload_paths(c, kBatchBodies, kBatchFrames, by_id, bodies, frames);
                !r) {
              return std::unexpected(r.error());
            }
            auto gone = run_delete(c, kDeleteExchange, by_id);
            if (!gone) return std::unexpected(gone.error());
            removed = saturating_add(removed, floor_at_zero(*gone));
          }
          return removed;
        });
    if (!deleted) return deleted;
    const ListedRemoval body_files = remove_listed_files(paths_, paths_.bodies, bodies, handled_);
    const ListedRemoval frame_files =
        remove_listed_files(paths_, paths_.websocket, frames, handled_);
    files_.bodies = saturating_add(files_.bodies, body_files.removed);
    files_.frames = saturating_add(files_.frames, frame_files.removed);
    files_.errors =
        saturating_add(files_.errors, saturating_add(body_files.errors, frame_files.errors));
    return deleted;
  }

  const Storage& storage_;
  const DataPaths& paths_;
  PathSet& handled_;
  const std::stop_token& stop_;
  BatchTally& files_;
};

struct PassOutcome {
  std::uint64_t expired_exchanges = 0;
  std::uint64_t expired_sessions = 0;
  std::uint64_t budget_exchanges = 0;
  std::uint64_t payload_bytes_after = 0;
};

// Both passes, a batch at a time. A failure or a stop ends the run with its batch rolled back;
// the batches committed before it stay deleted, their files removed. A stop also interrupts the
// run's own reads (the totals, the size pass's scan), so it never waits for a pass over a large
// store.
std::expected<PassOutcome, StorageError> delete_rows(const Storage& storage,
                                                     const std::string& cutoff,
                                                     std::uint64_t storage_limit_bytes,
                                                     PathSet& handled, BatchTally& files,
                                                     const std::stop_token& stop) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  sql::Connection& c = **connection;
  // Gone before the connection goes back to the pool.
  const std::stop_callback interrupt(stop, [&c] { sqlite3_interrupt(c.handle()); });
  const auto failed = [&stop](StorageError error) {
    return std::unexpected(stop.stop_requested() ? stopped_error() : std::move(error));
  };
  BatchDeleter deleter(storage, handled, stop, files);
  PassOutcome out;
  const Binding by_cutoff[] = {std::string_view(cutoff)};

  auto aged = deleter.drain(kAgeBatch, by_cutoff);
  if (!aged) return failed(aged.error());
  auto in_sessions = deleter.drain(kEndedBatch, by_cutoff);
  if (!in_sessions) return failed(in_sessions.error());
  // Their exchanges are gone by now; the sessions go in one short statement.
  auto sessions = deleter.statement(kEndedDelete, by_cutoff);
  if (!sessions) return failed(sessions.error());
  out.expired_sessions = *sessions;
  out.expired_exchanges = saturating_add(*aged, *in_sessions);

  if (auto stopped = deleter.check_stop(); !stopped) return failed(stopped.error());
  // Read without a transaction: the write lock is taken only by the batches.
  auto total = total_payload_bytes(c);
  if (!total) return failed(total.error());
  if (*total > storage_limit_bytes) {
    if (auto failure = forced_failure(CleanupStep::SizePass)) return std::unexpected(*failure);
    auto boundary = find_boundary(c, *total - storage_limit_bytes);
    if (!boundary) return failed(boundary.error());
    if (*boundary) {
      const Binding by_position[] = {std::string_view((*boundary)->started_at),
                                     std::string_view((*boundary)->started_at),
                                     (*boundary)->sequence};
      auto budget = deleter.drain(kBudgetBatch, by_position);
      if (!budget) return failed(budget.error());
      out.budget_exchanges = *budget;
    }
  }
  auto after = total_payload_bytes(c);
  if (!after) return failed(after.error());
  out.payload_bytes_after = *after;
  return out;
}

// Absolute paths of every payload file a row names; a stored path that does not resolve names
// nothing.
std::expected<PathSet, StorageError> referenced_files(const Storage& storage) {
  if (auto failure = forced_failure(CleanupStep::ReferencedSet)) return std::unexpected(*failure);
  std::vector<std::string> body_paths;
  std::vector<std::string> websocket_paths;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    if (auto r = collect_payload_paths(
            **connection, "SELECT file_path FROM traffic_bodies",
            "SELECT payload_file FROM websocket_frames WHERE payload_file IS NOT NULL", {},
            body_paths, websocket_paths);
        !r) {
      return std::unexpected(r.error());
    }
  }
  PathSet referenced;
  for (const auto* list : {&body_paths, &websocket_paths}) {
    for (const std::string& stored : *list) {
      if (auto resolved = storage.paths().resolve_relative(stored)) {
        referenced.insert(resolved->native());
      }
    }
  }
  return referenced;
}

PathSet open_sink_files(const Storage& storage) {
  PathSet files;
  for (const OpenBodyFiles& open : open_sink_paths(storage)) {
    files.insert(open.temporary.native());
    files.insert(open.final_file.native());
    if (open.backup) files.insert(open.backup->native());
  }
  return files;
}

}  // namespace

std::expected<std::uint64_t, StorageError> total_payload_bytes(sql::Connection& connection) {
  auto bodies = query_i64(connection,
                          "SELECT COALESCE(SUM(captured_bytes), 0) AS total FROM "
                          "traffic_bodies",
                          "total");
  if (!bodies) return std::unexpected(bodies.error());
  auto frames = query_i64(connection,
                          "SELECT COALESCE(SUM(captured_bytes), 0) AS total FROM "
                          "websocket_frames",
                          "total");
  if (!frames) return std::unexpected(frames.error());
  return saturating_add(floor_at_zero(*bodies), floor_at_zero(*frames));
}

std::expected<void, StorageError> collect_payload_paths(sql::Connection& connection,
                                                        std::string_view body_query,
                                                        std::string_view websocket_query,
                                                        std::span<const Binding> bindings,
                                                        std::vector<std::string>& body_paths,
                                                        std::vector<std::string>& websocket_paths) {
  {
    auto statement = connection.cached(body_query);
    if (!statement) return std::unexpected(statement.error());
    if (auto r = bind_all(**statement, bindings); !r) return r;
    if (auto r = push_body_paths(**statement, body_paths); !r) return r;
  }
  auto statement = connection.cached(websocket_query);
  if (!statement) return std::unexpected(statement.error());
  if (auto r = bind_all(**statement, bindings); !r) return r;
  return push_websocket_paths(**statement, websocket_paths);
}

std::expected<CleanupResult, StorageError> run_cleanup(const Storage& storage,
                                                       std::uint32_t retention_days,
                                                       std::uint64_t storage_limit_bytes,
                                                       const std::stop_token& stop) {
  CleanupResult result;
  result.ran_at = storage.now();
  result.retention_days = retention_days;
  result.storage_limit_bytes = storage_limit_bytes;
  const std::string cutoff = format_time(cutoff_for(result.ran_at, retention_days));
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto before = total_payload_bytes(**connection);
    if (!before) return std::unexpected(before.error());
    result.payload_bytes_before = *before;
  }

  const auto began = std::chrono::steady_clock::now();
  const auto since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 from)
        .count();
  };
  const DataPaths& paths = storage.paths();
  PathSet handled;
  BatchTally files;
  auto passes = delete_rows(storage, cutoff, storage_limit_bytes, handled, files, stop);
  const auto passes_ms = since(began);
  if (!passes) return std::unexpected(passes.error());
  result.expired_exchanges = passes->expired_exchanges;
  result.expired_sessions = passes->expired_sessions;
  result.budget_exchanges = passes->budget_exchanges;
  result.payload_bytes_after = passes->payload_bytes_after;
  result.removed_body_files = files.bodies;
  result.removed_websocket_files = files.frames;
  result.file_errors = files.errors;

  // Taken before the rows are read: a sink that commits in between has a row by then, and one
  // still open is spared by its entry here or in the live registry.
  const PathSet open_at_start = open_sink_files(storage);
  // Stopped after the commit: the rows are gone and the run is reported; the files it did not
  // reach are orphans the next run sweeps.
  auto referenced = stop.stop_requested() ? PathSet{} : referenced_files(storage);
  if (stop.stop_requested()) {
    common::log::info(kLogTarget, "cleanup stopped before its orphan sweep");
  } else if (!referenced) {
    // The rows are gone for good; the run's work is reported, only the sweep is left for later.
    common::log::warn(kLogTarget, "orphan sweep skipped",
                      {{"error", referenced.error().to_string()}});
    result.file_errors = saturating_add(result.file_errors, 1);
  } else {
    const InUse in_use = [&](const fs::path& path) {
      return open_at_start.contains(path.native()) ||
             open_sink_files(storage).contains(path.native());
    };
    OrphanTally tally;
    const Now now = [&storage] { return storage.now(); };
    scan_orphans(paths.root, paths.bodies, *referenced, handled, in_use, now, tally, stop);
    scan_orphans(paths.root, paths.websocket, *referenced, handled, in_use, now, tally, stop);
    result.orphan_files = tally.files;
    result.orphan_bytes = tally.bytes;
    result.file_errors = saturating_add(result.file_errors, tally.errors);
  }

  common::log::info(
      kLogTarget, "cleanup run timed",
      {{"passes_ms", passes_ms},
       {"longest_batch_ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(files.longest_batch).count()},
       {"total_ms", since(began)},
       {"removed_exchanges", saturating_add(result.expired_exchanges, result.budget_exchanges)}});
  const std::uint64_t freed = result.payload_bytes_after >= result.payload_bytes_before
                                  ? 0
                                  : result.payload_bytes_before - result.payload_bytes_after;
  result.bytes_freed = saturating_add(freed, result.orphan_bytes);
  return result;
}

ScopedCleanupFault::ScopedCleanupFault(CleanupStep step) {
  forced_step.store(static_cast<int>(step));
}

ScopedCleanupFault::~ScopedCleanupFault() {
  forced_step.store(-1);
}

// --- coordinator -------------------------------------------------------------------------------

CleanupCoordinator::CleanupCoordinator(Storage storage, common::BlockingPool& pool,
                                       common::Clock& clock, common::EventSink& events,
                                       LimitsSource limits)
    : storage_(std::move(storage)),
      pool_(pool),
      clock_(clock),
      events_(events),
      limits_(std::move(limits)) {}

boost::asio::awaitable<common::AsyncMutex::Lock> CleanupCoordinator::hold() {
  co_return co_await cleanup_lock_.acquire();
}

boost::asio::awaitable<std::expected<CleanupResult, StorageError>> CleanupCoordinator::run() {
  common::AsyncMutex::Lock held = co_await cleanup_lock_.acquire();
  const CleanupLimits limits = co_await limits_();
  auto task = [storage = storage_, limits, stop = stop_.get_token()] {
    return run_cleanup(storage, limits.retention_days, limits.storage_limit_bytes, stop);
  };
  std::expected<CleanupResult, StorageError> result =
      std::unexpected(StorageError::io("background task failed"));
  try {
    result = co_await pool_.run(std::move(task));
  } catch (const std::exception&) {
    // The task itself failed (a stopped pool, an exception); reported as an I/O error.
  }
  if (result) {
    std::unique_lock guard(last_mutex_);
    last_cleanup_ = *result;
  }
  co_return result;
}

void CleanupCoordinator::stop() {
  stop_.request_stop();
}

std::optional<CleanupResult> CleanupCoordinator::last_result() const {
  std::shared_lock guard(last_mutex_);
  return last_cleanup_;
}

boost::asio::awaitable<void> CleanupCoordinator::run_retention_loop(std::string_view log_target) {
  for (;;) {
    std::expected<CleanupResult, StorageError> result = co_await run();
    if (result) {
      common::log::info(log_target, "automatic retention cleanup completed",
                        {{"expired_exchanges", result->expired_exchanges},
                         {"budget_exchanges", result->budget_exchanges},
                         {"orphan_files", result->orphan_files},
                         {"bytes_freed", result->bytes_freed}});
      // A view that cannot take the event changes nothing about the run.
      (void)emit_cleanup_event(events_, *result);
    } else {
      common::log::warn(log_target, "automatic retention cleanup failed",
                        {{"error", result.error().to_string()}});
    }
    co_await clock_.sleep_for(kRerunDelay);
  }
}

}  // namespace tamberlow::traffic_storage::cleanup
