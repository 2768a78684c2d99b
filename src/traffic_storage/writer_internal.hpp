#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {

// One writer at a time for the saves of this process. Saves that arrive while a transaction is
// being written wait and then share the next one. When one of them fails, the transaction is
// rolled back and written again with each save under a savepoint of its own, so one failing
// save is rolled back alone and the rest commit together. Concurrent callers thus pay for one
// commit per batch instead of one each, and the write-ahead log can be checkpointed between
// batches instead of growing while several connections keep writing. The batch is written by
// one of the waiting callers, not by a thread of its own, so a lone save costs no hand-over
// between threads. Once commits have added `kCheckpointFrames` or more to the write-ahead log
// since its last checkpoint, a thread of the writer checkpoints it on a connection of its own,
// so that no save waits for the checkpoint's syncs. Under steady writing such a checkpoint never
// catches up with the writer, so once the log holds `kRestartFrames` the writer has that thread
// copy what is left, and starts the log over itself before a later batch once at most
// `kShortTailFrames` are left and no checkpoint of that thread is running, giving up at once
// when a reader still holds the log. Only a log that reached `kDeferredRestartFrames` is
// started over waiting for the checkpoint thread and for the readers: the log stays bounded,
// and the saves wait for a short copy once per `kRestartFrames`, and longer only when the
// checkpoint thread or a reader is that far behind. Saves submitted in quick succession gather
// for `kGatherWindow` after a batch, so that they share a commit.
//
// The writer and its checkpoint thread each keep a connection of their own, outside the store's
// pool: long reads can hold every pooled connection for seconds, and capture must not queue
// behind them. A connection that broke (left inside a transaction, or no longer answering) is
// replaced before the next batch; one that cannot be opened fails that batch's saves only.
class BatchWriter {
 public:
  // Runs inside the batch's transaction; may run more than once when SQLite drops the whole
  // transaction because of another save, so it must write the same result each time.
  using Work = std::function<std::expected<void, StorageError>(sql::Connection&)>;
  // Told the outcome of a submitted save, on whichever thread wrote its batch. It must not block:
  // the next batch waits for it.
  using Done = std::function<void(std::expected<void, StorageError>)>;

  // Names the record a save writes. A later save of the same key replaces everything an earlier
  // one writes, except the `parts` bits the earlier one sets and the later one does not: when
  // both meet in one batch and the later one covers those parts, only the later one is written.
  struct Key {
    std::string name;
    unsigned parts = 0;
  };

  // SQLite's own automatic checkpoint interval.
  static constexpr std::int64_t kCheckpointFrames = 1000;
  static constexpr std::int64_t kRestartFrames = 10000;
  static constexpr std::int64_t kDeferredRestartFrames = kRestartFrames * 3 / 2;
  // What the writer copies itself when it starts the log over; the checkpoint thread copies the
  // rest first.
  static constexpr std::int64_t kShortTailFrames = 500;
  // How long the submit thread lets saves gather after a batch before writing the next one.
  static constexpr std::chrono::microseconds kGatherWindow{2000};

  // Owned through `create`: completions may drop the last reference on a thread of the writer.
  // Opens the writer's connection now, so that a store that cannot write fails to open.
  static std::expected<std::shared_ptr<BatchWriter>, StorageError> create(
      sql::ConnectionSettings settings, std::size_t max_batch);
  // Opens its connections when first needed.
  BatchWriter(sql::ConnectionSettings settings, std::size_t max_batch);
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  // Writes what was submitted; no blocking save may be running; waits for a checkpoint.
  ~BatchWriter();

  // Blocks until the work has committed (or failed and been rolled back).
  std::expected<void, StorageError> run(const Work& work, std::optional<Key> key = std::nullopt);

  // Queues the work and returns at once; `done` hears its outcome. Saves are written in the
  // order they were run or submitted; outcomes are told in that order too, also when a later
  // save of the same key took an earlier one's place (the earlier one is told first).
  void submit(Work work, std::optional<Key> key, Done done);

  // For tests: saves waiting for the writer, and transactions committed so far.
  std::size_t queued() const;
  std::size_t transactions() const;
  std::size_t checkpoints() const;
  // Saves that were not written because a later save of the same key took their place.
  std::size_t merged() const;

  bool runs_on_own_thread() const;
  // For tests: runs on the checkpoint thread before each of its checkpoints.
  void hold_checkpoints_for_tests(std::function<void()> hold);

 private:
  struct Job {
    const Work* work;
    std::optional<Key> key;
    std::optional<std::expected<void, StorageError>> result;
    // Woken when the result is in, or when this caller should write the next batch.
    std::condition_variable wake;
    // Submitted jobs own their work and hear their outcome here; nobody waits on `wake`.
    Work owned;
    Done done;
  };

  // Writes batches until `own` has its result (or, for the submit thread, none is queued), then
  // hands the writing on.
  void lead(std::unique_lock<std::mutex>& lock, Job* own);
  void hand_on();
  // The writer's connection, opened again if it broke; only the leading caller uses it.
  std::expected<sql::Connection*, StorageError> connection();
  // Called without the lock; publishes each outcome under it and tells submitters after it.
  void write_batch(sql::Connection& connection, const std::vector<Job*>& batch);
  bool write_whole(sql::Connection& connection, const std::vector<Job*>& batch,
                   std::map<Job*, std::expected<void, StorageError>>& outcomes,
                   std::size_t& merged);
  void note_commit(sql::Connection& connection);
  void publish(const std::vector<Job*>& batch,
               std::map<Job*, std::expected<void, StorageError>> outcomes, std::size_t merged);
  void after_commit(sql::Connection& connection);
  void submit_loop();
  void checkpoint_loop();

  const sql::ConnectionSettings settings_;
  const std::size_t max_batch_;
  std::unique_ptr<sql::Connection> connection_;
  // Used by the checkpoint thread alone.
  std::unique_ptr<sql::Connection> checkpoint_connection_;
  mutable std::mutex mutex_;
  std::deque<Job*> queue_;
  std::size_t transactions_ = 0;
  std::size_t merged_ = 0;
  bool writing_ = false;
  // Saves written since the search queue was last indexed; only the leading writer uses it.
  std::size_t unindexed_saves_ = 0;
  std::condition_variable submit_wake_;
  std::condition_variable checkpoint_wake_;
  bool checkpoint_due_ = false;
  bool checkpointing_ = false;
  // The writer is starting the log over; the checkpoint thread waits.
  bool restarting_ = false;
  std::chrono::steady_clock::time_point last_batch_end_;
  // The submit thread waits out the gather window: only a full batch (or the stop) ends it
  // early, so a save queued meanwhile does not wake it.
  bool gathering_ = false;
  // The log's length when the writer last asked the checkpoint thread to copy it.
  std::int64_t copy_asked_at_ = 0;
  std::condition_variable checkpoint_idle_;
  std::function<void()> checkpoint_hold_;
  // Set by a commit that left `start_over_at_` frames in the log; the writer then empties it.
  bool start_over_due_ = false;
  std::int64_t start_over_at_ = kRestartFrames;
  // Frames of the log in the database after the last checkpoint.
  std::int64_t checkpointed_frames_ = 0;
  std::size_t checkpoints_ = 0;
  bool stopping_ = false;
  std::thread checkpointer_;
  // Writes submitted saves when no blocking caller is there to do it.
  std::thread submitter_;
};

// Runs `deletion` on the process's reaper thread. That thread is joined at exit, after what it
// was handed: a detached thread still deleting a store then would leave the store's threads
// running past the crypto library's exit clean-up, and what they hold of it would leak.
void reap_elsewhere(std::function<void()> deletion);

// Deletes `object` here, or on the reaper thread when called on one of the object's threads,
// which could not join themselves.
template <class T>
std::shared_ptr<T> owned_off_own_threads(T* object) {
  return std::shared_ptr<T>(object, [](T* p) {
    if (p->runs_on_own_thread()) {
      reap_elsewhere([p] { delete p; });
    } else {
      delete p;
    }
  });
}

}  // namespace tamberlow::traffic_storage
