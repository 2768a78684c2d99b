#include <algorithm>

#include "writer_internal.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kSavepoint = "SAVEPOINT exchange_save";
constexpr std::string_view kRollbackSavepoint = "ROLLBACK TO exchange_save; RELEASE exchange_save";
constexpr std::string_view kReleaseSavepoint = "RELEASE exchange_save";

}  // namespace

BatchWriter::BatchWriter(std::shared_ptr<ConnectionPool> pool, std::size_t max_batch)
    : pool_(std::move(pool)), max_batch_(std::max<std::size_t>(max_batch, 1)) {
  thread_ = std::thread([this] { loop(); });
}

BatchWriter::~BatchWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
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
  Job job{&work, std::nullopt};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  wake_.notify_one();
  done_.wait(lock, [&] { return job.result.has_value(); });
  return std::move(*job.result);
}

void BatchWriter::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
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
      for (Job* job : batch) job->result = std::unexpected(connection.error());
      done_.notify_all();
      continue;
    }
    lock.unlock();
    write_batch(**connection, batch);
    lock.lock();
    done_.notify_all();
  }
}

// Called without the lock; results are published under it by the caller's notify.
void BatchWriter::write_batch(sql::Connection& connection, std::vector<Job*>& batch) {
  std::vector<Job*> todo = batch;
  while (!todo.empty()) {
    auto transaction = sql::Transaction::begin(connection, sql::TransactionMode::Immediate);
    if (!transaction) {
      std::lock_guard lock(mutex_);
      for (Job* job : todo) job->result = std::unexpected(transaction.error());
      return;
    }
    std::vector<Job*> written;
    std::vector<std::pair<Job*, StorageError>> failed;
    std::vector<Job*> again;
    for (std::size_t i = 0; i < todo.size(); ++i) {
      Job* job = todo[i];
      std::expected<void, StorageError> outcome = connection.exec(kSavepoint);
      if (outcome) outcome = (*job->work)(connection);
      if (outcome) outcome = connection.exec(kReleaseSavepoint);
      if (outcome) {
        written.push_back(job);
        continue;
      }
      failed.emplace_back(job, outcome.error());
      if (connection.in_transaction()) {
        (void)connection.exec(kRollbackSavepoint);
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
    for (auto& [job, error] : failed) job->result = std::unexpected(std::move(error));
    for (Job* job : written) {
      job->result = committed
                        ? std::expected<void, StorageError>()
                        : std::expected<void, StorageError>(std::unexpected(committed.error()));
    }
    if (!written.empty() && committed) ++transactions_;
    todo = std::move(again);
  }
}

}  // namespace tamberlow::traffic_storage
