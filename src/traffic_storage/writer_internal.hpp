#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/pool.hpp"

namespace tamberlow::traffic_storage {

// One writer at a time for the saves of this process. Saves that arrive while a transaction is
// being written wait and then share the next one, each under its own savepoint, so one failing
// save is rolled back alone and the rest commit together. Concurrent callers thus pay for one
// commit per batch instead of one each, and the write-ahead log can be checkpointed between
// batches instead of growing while several connections keep writing. The batch is written by
// one of the waiting callers, not by a thread of its own, so a lone save costs no hand-over
// between threads. Once commits have added `kCheckpointFrames` or more to the write-ahead log
// since its last checkpoint, a thread of the writer checkpoints it on a connection of its own,
// so that no save waits for the checkpoint's syncs. Under steady writing such a checkpoint never
// catches up with the writer, so once the log holds `kRestartFrames` the writer itself copies
// the rest and empties the log before its next batch: the log stays bounded, and the saves wait
// for that once per `kRestartFrames` instead of once per `kCheckpointFrames`.
class BatchWriter {
 public:
  // Runs inside the batch's transaction; may run more than once when SQLite drops the whole
  // transaction because of another save, so it must write the same result each time.
  using Work = std::function<std::expected<void, StorageError>(sql::Connection&)>;

  // SQLite's own automatic checkpoint interval.
  static constexpr std::int64_t kCheckpointFrames = 1000;
  static constexpr std::int64_t kRestartFrames = 10000;

  BatchWriter(std::shared_ptr<ConnectionPool> pool, std::size_t max_batch);
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  // No save may be running; waits for a checkpoint in progress.
  ~BatchWriter();

  // Blocks until the work has committed (or failed and been rolled back).
  std::expected<void, StorageError> run(const Work& work);

  // For tests: saves waiting for the writer, and transactions committed so far.
  std::size_t queued() const;
  std::size_t transactions() const;
  std::size_t checkpoints() const;

 private:
  struct Job {
    const Work* work;
    std::optional<std::expected<void, StorageError>> result;
    // Woken when the result is in, or when this caller should write the next batch.
    std::condition_variable wake;
  };

  // Writes batches until `own` has its result, then hands the writing on to a waiting caller.
  void lead(std::unique_lock<std::mutex>& lock, Job& own);
  void write_batch(sql::Connection& connection, const std::vector<Job*>& batch);
  // Under the lock; the job's owner may return as soon as the lock is released.
  static void finish(Job& job, std::expected<void, StorageError> result);
  void checkpoint_loop();

  const std::shared_ptr<ConnectionPool> pool_;
  const std::size_t max_batch_;
  mutable std::mutex mutex_;
  std::deque<Job*> queue_;
  std::size_t transactions_ = 0;
  bool writing_ = false;
  std::condition_variable checkpoint_wake_;
  bool checkpoint_due_ = false;
  bool checkpointing_ = false;
  std::condition_variable checkpoint_idle_;
  // Set by a commit that left `start_over_at_` frames in the log; the writer then empties it.
  bool start_over_due_ = false;
  std::int64_t start_over_at_ = kRestartFrames;
  // Frames of the log in the database after the last checkpoint.
  std::int64_t checkpointed_frames_ = 0;
  std::size_t checkpoints_ = 0;
  bool stopping_ = false;
  std::thread checkpointer_;
};

}  // namespace tamberlow::traffic_storage
