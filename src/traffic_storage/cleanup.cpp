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
constexpr std::string_view kAgeBodies =
    "SELECT DISTINCT b.file_path AS file_path FROM traffic_bodies b "
    "JOIN traffic_exchanges e ON e.id = b.exchange_id WHERE e.started_at < ?1 "
    "AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = e.session_id AND s.started_at >= ?1)";
constexpr std::string_view kAgeFrames =
    "SELECT DISTINCT f.payload_file AS payload_file FROM websocket_frames f "
    "JOIN websocket_sessions ws ON ws.id = f.websocket_session_id "
    "JOIN traffic_exchanges e ON e.id = ws.exchange_id WHERE e.started_at < ?1 "
    "AND NOT EXISTS (SELECT 1 FROM sessions s WHERE s.id = e.session_id AND s.started_at >= ?1) "
    "AND f.payload_file IS NOT NULL";
constexpr std::string_view kAgeDelete =
    "DELETE FROM traffic_exchanges WHERE started_at < ?1 AND NOT EXISTS (SELECT 1 FROM sessions "
    "s WHERE s.id = traffic_exchanges.session_id AND s.started_at >= ?1)";

constexpr std::string_view kEndedBodies =
    "SELECT DISTINCT b.file_path AS file_path FROM traffic_bodies b "
    "JOIN traffic_exchanges e ON e.id = b.exchange_id JOIN sessions s ON s.id = e.session_id "
    "WHERE s.ended_at IS NOT NULL AND s.ended_at < ?";
constexpr std::string_view kEndedFrames =
    "SELECT DISTINCT f.payload_file AS payload_file FROM websocket_frames f "
    "JOIN websocket_sessions ws ON ws.id = f.websocket_session_id "
    "JOIN traffic_exchanges e ON e.id = ws.exchange_id JOIN sessions s ON s.id = e.session_id "
    "WHERE s.ended_at IS NOT NULL AND s.ended_at < ? AND f.payload_file IS NOT NULL";
constexpr std::string_view kEndedCount =
    "SELECT COUNT(*) AS count FROM traffic_exchanges e JOIN sessions s ON s.id = e.session_id "
    "WHERE s.ended_at IS NOT NULL AND s.ended_at < ?";
constexpr std::string_view kEndedDelete =
    "DELETE FROM sessions WHERE ended_at IS NOT NULL AND ended_at < ?";

constexpr std::string_view kBudgetRows =
    "SELECT e.started_at AS started_at, e.sequence AS sequence, "
    "COALESCE((SELECT SUM(b.captured_bytes) FROM traffic_bodies b WHERE b.exchange_id = e.id), 0) "
    "+ COALESCE((SELECT SUM(f.captured_bytes) FROM websocket_frames f "
    "JOIN websocket_sessions ws ON ws.id = f.websocket_session_id "
    "WHERE ws.exchange_id = e.id), 0) AS payload_bytes "
    "FROM traffic_exchanges e ORDER BY e.started_at ASC, e.sequence ASC, e.id ASC";
constexpr std::string_view kBudgetBodies =
    "SELECT DISTINCT b.file_path AS file_path FROM traffic_bodies b "
    "JOIN traffic_exchanges e ON e.id = b.exchange_id "
    "WHERE e.started_at < ? OR (e.started_at = ? AND e.sequence <= ?)";
constexpr std::string_view kBudgetFrames =
    "SELECT DISTINCT f.payload_file AS payload_file FROM websocket_frames f "
    "JOIN websocket_sessions ws ON ws.id = f.websocket_session_id "
    "JOIN traffic_exchanges e ON e.id = ws.exchange_id "
    "WHERE (e.started_at < ? OR (e.started_at = ? AND e.sequence <= ?)) "
    "AND f.payload_file IS NOT NULL";
constexpr std::string_view kBudgetDelete =
    "DELETE FROM traffic_exchanges WHERE started_at < ? OR (started_at = ? AND sequence <= ?)";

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

struct PassOutcome {
  std::uint64_t expired_exchanges = 0;
  std::uint64_t expired_sessions = 0;
  std::uint64_t budget_exchanges = 0;
  std::uint64_t payload_bytes_after = 0;
  std::vector<std::string> body_paths;
  std::vector<std::string> websocket_paths;
};

StorageError stopped_error() {
  return StorageError::database(std::string(kStoppedText));
}

// Both passes in one transaction; nothing is removed unless the commit succeeds. A stop
// interrupts the statement running and rolls the transaction back, so a stop never waits for a
// pass over a large store (and captures never wait behind the write lock for it).
std::expected<PassOutcome, StorageError> delete_rows(const Storage& storage,
                                                     const std::string& cutoff,
                                                     std::uint64_t storage_limit_bytes,
                                                     const std::stop_token& stop) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  sql::Connection& c = **connection;
  auto tx = sql::Transaction::begin(c);
  if (!tx) return std::unexpected(tx.error());
  // Declared after the transaction: gone before its rollback runs.
  const std::stop_callback interrupt(stop, [&c] { sqlite3_interrupt(c.handle()); });
  const auto failed = [&stop](StorageError error) {
    return std::unexpected(stop.stop_requested() ? stopped_error() : std::move(error));
  };
  PassOutcome out;
  const Binding by_cutoff[] = {std::string_view(cutoff)};

  if (auto r = collect_payload_paths(c, kAgeBodies, kAgeFrames, by_cutoff, out.body_paths,
                                     out.websocket_paths);
      !r) {
    return failed(r.error());
  }
  auto aged = run_delete(c, kAgeDelete, by_cutoff);
  if (!aged) return failed(aged.error());

  // SQLite drops an interrupt that comes between statements: each pass looks for itself.
  if (stop.stop_requested()) return std::unexpected(stopped_error());
  if (auto r = collect_payload_paths(c, kEndedBodies, kEndedFrames, by_cutoff, out.body_paths,
                                     out.websocket_paths);
      !r) {
    return failed(r.error());
  }
  auto in_sessions = query_i64(c, kEndedCount, "count", by_cutoff);
  if (!in_sessions) return failed(in_sessions.error());
  auto sessions = run_delete(c, kEndedDelete, by_cutoff);
  if (!sessions) return failed(sessions.error());
  out.expired_sessions = floor_at_zero(*sessions);
  out.expired_exchanges = saturating_add(floor_at_zero(*aged), floor_at_zero(*in_sessions));

  if (stop.stop_requested()) return std::unexpected(stopped_error());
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
      if (stop.stop_requested()) return std::unexpected(stopped_error());
      if (auto r = collect_payload_paths(c, kBudgetBodies, kBudgetFrames, by_position,
                                         out.body_paths, out.websocket_paths);
          !r) {
        return failed(r.error());
      }
      auto budget = run_delete(c, kBudgetDelete, by_position);
      if (!budget) return failed(budget.error());
      out.budget_exchanges = floor_at_zero(*budget);
    }
  }
  auto after = total_payload_bytes(c);
  if (!after) return failed(after.error());
  out.payload_bytes_after = *after;

  if (auto failure = forced_failure(CleanupStep::Commit)) return std::unexpected(*failure);
  // An interrupt that came between statements is noticed here, before anything is final.
  if (stop.stop_requested()) return std::unexpected(stopped_error());
  if (auto r = tx->commit(); !r) return failed(r.error());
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
      if (auto resolved = storage.paths().resolve_relative(stored)) referenced.insert(*resolved);
    }
  }
  return referenced;
}

PathSet open_sink_files(const Storage& storage) {
  PathSet files;
  for (const OpenBodyFiles& open : open_sink_paths(storage)) {
    files.insert(open.temporary);
    files.insert(open.final_file);
    if (open.backup) files.insert(*open.backup);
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
  auto passes = delete_rows(storage, cutoff, storage_limit_bytes, stop);
  // How long the write lock was held, so a store that makes the passes slow shows in the log.
  const auto transaction_ms = since(began);
  if (!passes) return std::unexpected(passes.error());
  result.expired_exchanges = passes->expired_exchanges;
  result.expired_sessions = passes->expired_sessions;
  result.budget_exchanges = passes->budget_exchanges;
  result.payload_bytes_after = passes->payload_bytes_after;

  const DataPaths& paths = storage.paths();
  PathSet handled;
  const ListedRemoval bodies =
      remove_listed_files(paths, paths.bodies, passes->body_paths, handled, stop);
  const ListedRemoval frames =
      remove_listed_files(paths, paths.websocket, passes->websocket_paths, handled, stop);
  result.removed_body_files = bodies.removed;
  result.removed_websocket_files = frames.removed;
  result.file_errors = saturating_add(bodies.errors, frames.errors);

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
      return open_at_start.contains(path) || open_sink_files(storage).contains(path);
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
      {{"transaction_ms", transaction_ms},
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
  auto task = [storage = storage_, limits] {
    return run_cleanup(storage, limits.retention_days, limits.storage_limit_bytes);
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
