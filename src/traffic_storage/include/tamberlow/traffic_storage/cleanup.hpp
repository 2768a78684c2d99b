#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/event_sink.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// The report of one cleanup run; payload of "traffic://cleanup".
struct CleanupResult {
  common::Timestamp ran_at{};
  std::uint32_t retention_days = 0;
  std::uint64_t storage_limit_bytes = 0;
  std::uint64_t expired_exchanges = 0;
  std::uint64_t expired_sessions = 0;
  std::uint64_t budget_exchanges = 0;
  std::uint64_t removed_body_files = 0;
  std::uint64_t removed_websocket_files = 0;
  std::uint64_t orphan_files = 0;
  std::uint64_t orphan_bytes = 0;
  std::uint64_t file_errors = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t payload_bytes_before = 0;
  std::uint64_t payload_bytes_after = 0;

  friend bool operator==(const CleanupResult&, const CleanupResult&) = default;
};

// Appends the compact JSON object, members in field order.
void serialize_cleanup_result(const CleanupResult& result, std::string& out);
nlohmann::ordered_json cleanup_result_to_json(const CleanupResult& result);

inline constexpr std::string_view kCleanupEvent = "traffic://cleanup";

// Sends the result as "traffic://cleanup"; the error is the sink's.
std::expected<void, std::string> emit_cleanup_event(common::EventSink& events,
                                                    const CleanupResult& result);

}  // namespace tamberlow::traffic_storage

// The store side of retention and storage-limit cleanup. Blocking, like every storage operation.
namespace tamberlow::traffic_storage::cleanup {

using Binding = std::variant<std::string_view, std::int64_t>;

// Sum of the captured bytes the body and frame rows record, each table's sum floored at 0.
std::expected<std::uint64_t, StorageError> total_payload_bytes(sql::Connection& connection);

// Runs the body query, then the WebSocket query, with the same bindings, appending the
// `file_path` and (non-NULL) `payload_file` columns of every row in row order.
std::expected<void, StorageError> collect_payload_paths(sql::Connection& connection,
                                                        std::string_view body_query,
                                                        std::string_view websocket_query,
                                                        std::span<const Binding> bindings,
                                                        std::vector<std::string>& body_paths,
                                                        std::vector<std::string>& websocket_paths);

// One run: deletes by age (exchanges started before the cutoff, sessions ended before it) and
// then, oldest first, until the recorded payload fits the limit. Rows go a batch at a time, each
// batch written by the store's writer in line with the saves (Storage::write) and its listed
// files removed after its commit, so saves wait for one batch at most, never for the run; then
// both payload folders are swept for orphans. A failure ends the run with its batch rolled back
// (earlier batches stay deleted). The store's clock gives the run time and the orphans' age. A
// stop request ends a run promptly: it interrupts the run's own reads, rolls back the batch in
// hand and fails with kStoppedText, or, once the rows are done, skips the rest of the sweep and
// gives its result.
std::expected<CleanupResult, StorageError> run_cleanup(const Storage& storage,
                                                       std::uint32_t retention_days,
                                                       std::uint64_t storage_limit_bytes,
                                                       const std::stop_token& stop = {});

inline constexpr std::string_view kStoppedText = "cleanup stopped";

// Points of run_cleanup that a test can make fail with a Database error.
enum class CleanupStep { SizePass, Commit, ReferencedSet };

// Test seam: while an instance lives, `step` fails. Process-wide; one instance at a time.
class ScopedCleanupFault {
 public:
  explicit ScopedCleanupFault(CleanupStep step);
  ~ScopedCleanupFault();

  ScopedCleanupFault(const ScopedCleanupFault&) = delete;
  ScopedCleanupFault& operator=(const ScopedCleanupFault&) = delete;
};

// The two settings a run uses, copied at its start.
struct CleanupLimits {
  std::uint32_t retention_days = 0;
  std::uint64_t storage_limit_bytes = 0;
};

// Runs cleanups one at a time, in request order, keeps the last successful result and drives
// the periodic task. The pool, clock and event sink outlive the coordinator; the coordinator
// outlives every run and loop started on it.
class CleanupCoordinator {
 public:
  // Asynchronous, so the source may read settings that live behind a coroutine lock.
  using LimitsSource = std::function<boost::asio::awaitable<CleanupLimits>()>;

  static constexpr std::chrono::seconds kRerunDelay{600};

  CleanupCoordinator(Storage storage, common::BlockingPool& pool, common::Clock& clock,
                     common::EventSink& events, LimitsSource limits);

  // Waits for the runs requested before it, then performs a full run of its own with the limits
  // current at its start. A successful result replaces the last one.
  boost::asio::awaitable<std::expected<CleanupResult, StorageError>> run();

  std::optional<CleanupResult> last_result() const;
  // Waits for the runs requested before it; no run starts while the lock lives. For work that
  // must not overlap a cleanup, such as clearing all traffic.
  boost::asio::awaitable<common::AsyncMutex::Lock> hold();

  // Forever: a run, its log line under `log_target` and (on success) its event, then a pause of
  // kRerunDelay on the clock, measured from the end of the run.
  boost::asio::awaitable<void> run_retention_loop(std::string_view log_target);

  // For the application's quit: the run in hand ends promptly (kStoppedText, its batch rolled
  // back) and every later run ends at its start, so joining the pool does not wait for a run.
  void stop();

 private:
  Storage storage_;
  common::BlockingPool& pool_;
  common::Clock& clock_;
  common::EventSink& events_;
  LimitsSource limits_;
  common::AsyncMutex cleanup_lock_;
  mutable std::shared_mutex last_mutex_;
  std::optional<CleanupResult> last_cleanup_;
  std::stop_source stop_;
};

}  // namespace tamberlow::traffic_storage::cleanup
