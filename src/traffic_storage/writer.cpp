#include <algorithm>
#include <utility>

#include "writer_internal.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kSavepoint = "SAVEPOINT exchange_save";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO exchange_save";
constexpr std::string_view kReleaseSavepoint = "RELEASE exchange_save";

// These run for every save: prepared once per connection instead of parsed each time.
std::expected<void, StorageError> run_cached(sql::Connection& connection, std::string_view text) {
  auto statement = connection.cached(text);
  if (!statement) return std::unexpected(statement.error());
  return (*statement)->run();
}

}  // namespace

BatchWriter::BatchWriter(std::shared_ptr<ConnectionPool> pool, std::size_t max_batch)
    : pool_(std::move(pool)), max_batch_(std::max<std::size_t>(max_batch, 1)) {
  checkpointer_ = std::thread([this] { checkpoint_loop(); });
}

BatchWriter::~BatchWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  checkpoint_wake_.notify_one();
  checkpointer_.join();
}

std::size_t BatchWriter::checkpoints() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

void BatchWriter::checkpoint_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    checkpoint_wake_.wait(lock, [&] { return stopping_ || checkpoint_due_; });
    if (stopping_) return;
    checkpoint_due_ = false;
    checkpointing_ = true;
    lock.unlock();
    // A log left unchecked here is checkpointed by the next request, or by the commits
    // themselves once it reaches the backstop.
    std::optional<std::int64_t> checkpointed;
    if (auto connection = pool_->acquire()) {
      if (auto frames = (*connection)->checkpoint()) checkpointed = *frames;
    }
    lock.lock();
    checkpointing_ = false;
    checkpoint_idle_.notify_all();
    if (checkpointed) {
      checkpointed_frames_ = *checkpointed;
      ++checkpoints_;
    }
  }
}

std::size_t BatchWriter::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t BatchWriter::transactions() const {
  std::lock_guard lock(mutex_);
  return transactions_;
}

std::expected<void, StorageError> BatchWriter::run(const Work& work) {
  Job job{&work, std::nullopt, {}};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  while (!job.result) {
    if (!writing_) {
      lead(lock, job);
    } else {
      job.wake.wait(lock);
    }
  }
  return std::move(*job.result);
}

void BatchWriter::finish(Job& job, std::expected<void, StorageError> result) {
  job.result = std::move(result);
  job.wake.notify_one();
}

void BatchWriter::lead(std::unique_lock<std::mutex>& lock, Job& own) {
  writing_ = true;
  while (!own.result) {
    lock.unlock();
    // Saves arriving while the connection is awaited join this batch.
    auto connection = pool_->acquire();
    lock.lock();
    std::vector<Job*> batch;
    while (!queue_.empty() && batch.size() < max_batch_) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    if (!connection) {
      for (Job* job : batch) finish(*job, std::unexpected(connection.error()));
      continue;
    }
    lock.unlock();
    write_batch(**connection, batch);
    lock.lock();
    if (std::exchange(start_over_due_, false)) {
      // Only this writer can empty the log without waiting for the writer; the checkpoint
      // thread must be out of the way first.
      checkpoint_idle_.wait(lock, [&] { return !checkpointing_; });
      lock.unlock();
      auto checkpointed = (*connection)->checkpoint(true);
      lock.lock();
      if (checkpointed) {
        checkpointed_frames_ = *checkpointed;
        ++checkpoints_;
      } else {
        // A long read holds the log: try again after some more saves, not after each batch.
        start_over_at_ = (*connection)->wal_frames() + kCheckpointFrames;
      }
    }
  }
  writing_ = false;
  if (!queue_.empty()) queue_.front()->wake.notify_one();
}

// Called without the lock; each result is published under it.
void BatchWriter::write_batch(sql::Connection& connection, const std::vector<Job*>& batch) {
  std::vector<Job*> todo = batch;
  while (!todo.empty()) {
    auto transaction = sql::Transaction::begin(connection, sql::TransactionMode::Immediate);
    if (!transaction) {
      std::lock_guard lock(mutex_);
      for (Job* job : todo) finish(*job, std::unexpected(transaction.error()));
      return;
    }
    std::vector<Job*> written;
    std::vector<std::pair<Job*, StorageError>> failed;
    std::vector<Job*> again;
    for (std::size_t i = 0; i < todo.size(); ++i) {
      Job* job = todo[i];
      std::expected<void, StorageError> outcome = run_cached(connection, kSavepoint);
      if (outcome) outcome = (*job->work)(connection);
      if (outcome) outcome = run_cached(connection, kReleaseSavepoint);
      if (outcome) {
        written.push_back(job);
        continue;
      }
      failed.emplace_back(job, outcome.error());
      if (connection.in_transaction()) {
        if (run_cached(connection, kRollbackToSavepoint)) {
          (void)run_cached(connection, kReleaseSavepoint);
        }
        continue;
      }
      // SQLite dropped the whole transaction: what was written before is gone and is redone in
      // the next one, together with what was not tried yet.
      again = std::move(written);
      written.clear();
      again.insert(again.end(), todo.begin() + static_cast<std::ptrdiff_t>(i) + 1, todo.end());
      break;
    }
    std::expected<void, StorageError> committed;
    if (!written.empty() && again.empty()) committed = transaction->commit();
    std::lock_guard lock(mutex_);
    for (auto& [job, error] : failed) finish(*job, std::unexpected(std::move(error)));
    for (Job* job : written) {
      finish(*job, committed
                       ? std::expected<void, StorageError>()
                       : std::expected<void, StorageError>(std::unexpected(committed.error())));
    }
    if (!written.empty() && committed) {
      ++transactions_;
      const std::int64_t frames = connection.wal_frames();
      // A log shorter than what was checkpointed has started over.
      const std::int64_t unchecked =
          frames >= checkpointed_frames_ ? frames - checkpointed_frames_ : frames;
      if (frames < kRestartFrames) start_over_at_ = kRestartFrames;
      if (frames >= start_over_at_) {
        start_over_due_ = true;
      } else if (unchecked >= kCheckpointFrames) {
        if (!checkpoint_due_) {
          checkpoint_due_ = true;
          checkpoint_wake_.notify_one();
        }
      }
    }
    todo = std::move(again);
  }
}

}  // namespace tamberlow::traffic_storage
