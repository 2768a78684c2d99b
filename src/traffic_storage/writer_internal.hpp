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

// One writer thread for the saves of this process. Saves that arrive while a transaction is
// being written wait and then share the next one, each under its own savepoint, so one failing
// save is rolled back alone and the rest commit together. Concurrent callers thus pay for one
// commit per batch instead of one each, and the write-ahead log can be checkpointed between
// batches instead of growing while several connections keep writing.
class BatchWriter {
 public:
  // Runs inside the batch's transaction; may run more than once when SQLite drops the whole
  // transaction because of another save, so it must write the same result each time.
  using Work = std::function<std::expected<void, StorageError>(sql::Connection&)>;

  BatchWriter(std::shared_ptr<ConnectionPool> pool, std::size_t max_batch);
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  // Finishes every queued save, then stops the thread.
  ~BatchWriter();

  // Blocks until the work has committed (or failed and been rolled back).
  std::expected<void, StorageError> run(const Work& work);

  // For tests: saves waiting for the writer, and transactions committed so far.
  std::size_t queued() const;
  std::size_t transactions() const;

 private:
  struct Job {
    const Work* work;
    std::optional<std::expected<void, StorageError>> result;
  };

  void loop();
  void write_batch(sql::Connection& connection, std::vector<Job*>& batch);

  const std::shared_ptr<ConnectionPool> pool_;
  const std::size_t max_batch_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
  std::size_t transactions_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tamberlow::traffic_storage
