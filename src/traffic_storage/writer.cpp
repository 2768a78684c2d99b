#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "writer_internal.hpp"

#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"

namespace tamberlow::traffic_storage {

namespace {

using Status = std::expected<void, StorageError>;

constexpr std::string_view kSavepoint = "SAVEPOINT exchange_save";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO exchange_save";
constexpr std::string_view kReleaseSavepoint = "RELEASE exchange_save";

// These run for every save: prepared once per connection instead of parsed each time.
Status run_cached(sql::Connection& connection, std::string_view text) {
  auto statement = connection.cached(text);
  if (!statement) return std::unexpected(statement.error());
  return (*statement)->run();
}

// Keeps `slot` holding a working connection: one left inside a transaction or failing a trivial
// statement is closed and opened again.
std::expected<sql::Connection*, StorageError> open_or_reuse(
    std::unique_ptr<sql::Connection>& slot, const sql::ConnectionSettings& settings) {
  if (slot) {
    bool healthy = !slot->in_transaction();
    if (healthy) {
      auto probe = slot->cached("SELECT 1");
      healthy = probe && (*probe)->step().value_or(false);
    }
    if (!healthy) slot.reset();
  }
  if (!slot) {
    auto opened = sql::Connection::open(settings);
    if (!opened) return std::unexpected(opened.error());
    slot = std::move(*opened);
  }
  return slot.get();
}

// One thread, started by the first deletion it is handed and joined when the process exits: it
// is made after the crypto library set up its own exit clean-up, so it is joined before that
// runs.
class Reaper {
 public:
  ~Reaper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void take(std::function<void()> deletion) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(deletion));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    wake_.notify_one();
  }

 private:
  // What was handed over is still run once stopping is asked for.
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto deletion = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      deletion();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void reap_elsewhere(std::function<void()> deletion) {
  static Reaper reaper;
  reaper.take(std::move(deletion));
}

std::expected<std::shared_ptr<BatchWriter>, StorageError> BatchWriter::create(
    sql::ConnectionSettings settings, std::size_t max_batch) {
  auto writer = owned_off_own_threads(new BatchWriter(std::move(settings), max_batch));
  // No batch runs yet, so nothing else touches the connection.
  if (auto opened = writer->connection(); !opened) return std::unexpected(opened.error());
  return writer;
}

BatchWriter::BatchWriter(sql::ConnectionSettings settings, std::size_t max_batch)
    : settings_(std::move(settings)), max_batch_(std::max<std::size_t>(max_batch, 1)) {
  checkpointer_ = std::thread([this] { checkpoint_loop(); });
  submitter_ = std::thread([this] { submit_loop(); });
}

BatchWriter::~BatchWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The submit thread writes what is still queued before it ends.
  submit_wake_.notify_one();
  submitter_.join();
  checkpoint_wake_.notify_one();
  checkpointer_.join();
}

std::expected<sql::Connection*, StorageError> BatchWriter::connection() {
  auto opened = open_or_reuse(connection_, settings_);
  if (opened) (*opened)->leave_log_to_owner();
  return opened;
}

bool BatchWriter::runs_on_own_thread() const {
  const auto self = std::this_thread::get_id();
  return self == submitter_.get_id() || self == checkpointer_.get_id();
}

std::size_t BatchWriter::checkpoints() const {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

void BatchWriter::hold_checkpoints_for_tests(std::function<void()> hold) {
  std::lock_guard lock(mutex_);
  checkpoint_hold_ = std::move(hold);
}

std::size_t BatchWriter::merged() const {
  std::lock_guard lock(mutex_);
  return merged_;
}

void BatchWriter::checkpoint_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    checkpoint_wake_.wait(lock, [&] { return stopping_ || (checkpoint_due_ && !restarting_); });
    if (stopping_) return;
    checkpoint_due_ = false;
    checkpointing_ = true;
    const std::function<void()> hold = checkpoint_hold_;
    lock.unlock();
    if (hold) hold();
    // A log left unchecked here is checkpointed by the next request, or by the commits
    // themselves once it reaches the backstop.
    std::optional<std::int64_t> checkpointed;
    if (auto connection = open_or_reuse(checkpoint_connection_, settings_)) {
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

void BatchWriter::submit_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    submit_wake_.wait(lock, [&] { return !writing_ && (stopping_ || !queue_.empty()); });
    if (queue_.empty()) return;
    // Saves coming in quick succession wait for the ones behind them: a commit of one save
    // writes about as many pages as a commit of ten, since consecutive exchanges share the last
    // pages of every index. A save after a quiet spell is written at once.
    const auto gathered = last_batch_end_ + kGatherWindow;
    if (!stopping_ && queue_.size() < max_batch_ && std::chrono::steady_clock::now() < gathered) {
      gathering_ = true;
      submit_wake_.wait_until(lock, gathered,
                              [&] { return stopping_ || writing_ || queue_.size() >= max_batch_; });
      gathering_ = false;
      if (writing_ || queue_.empty()) continue;
    }
    lead(lock, nullptr);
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

Status BatchWriter::run(const Work& work, std::optional<Key> key) {
  Job job{&work, std::move(key), std::nullopt, {}, {}, {}};
  std::unique_lock lock(mutex_);
  queue_.push_back(&job);
  while (!job.result) {
    if (!writing_) {
      lead(lock, &job);
    } else {
      job.wake.wait(lock);
    }
  }
  return std::move(*job.result);
}

void BatchWriter::submit(Work work, std::optional<Key> key, Done done) {
  auto* job = new Job{nullptr, std::move(key), std::nullopt, {}, std::move(work), std::move(done)};
  job->work = &job->owned;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(job);
    // Waking the submit thread for every save of a gather window cost a futex wake and a switch
    // of threads per save, only for it to wait again.
    wake = !writing_ && (!gathering_ || queue_.size() >= max_batch_);
  }
  // Woken under the lock, the thread would only block on it again.
  if (wake) submit_wake_.notify_one();
}

void BatchWriter::hand_on() {
  if (queue_.empty()) return;
  Job* next = queue_.front();
  if (next->done) {
    submit_wake_.notify_one();
  } else {
    next->wake.notify_one();
  }
}

void BatchWriter::lead(std::unique_lock<std::mutex>& lock, Job* own) {
  writing_ = true;
  while (own ? !own->result : !queue_.empty()) {
    lock.unlock();
    // Saves arriving while the connection is checked or reopened join this batch.
    auto connection = this->connection();
    lock.lock();
    std::vector<Job*> batch;
    while (!queue_.empty() && batch.size() < max_batch_) {
      batch.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    if (!connection) {
      std::map<Job*, Status> outcomes;
      for (Job* job : batch) outcomes.emplace(job, std::unexpected(connection.error()));
      publish(batch, std::move(outcomes), 0);
      lock.lock();
      continue;
    }
    write_batch(**connection, batch);
    // Its callers have their outcomes already; the saves that come meanwhile join the next batch.
    // Counted here rather than in the queue, which would cost a read after every batch; an
    // exchange is saved twice, pending and final.
    unindexed_saves_ += batch.size();
    if (unindexed_saves_ >= 2 * kSearchQueueBatch) {
      unindexed_saves_ = 0;
      if (auto indexed = index_search_queue(**connection); !indexed) {
        common::log::warn("traffic_storage::writer", "indexing queued searches failed",
                          {{"error", indexed.error().to_string()}});
      }
    }
    lock.lock();
    last_batch_end_ = std::chrono::steady_clock::now();
    after_commit(**connection);
    // The submit thread gathers its next batch first.
    if (!own) break;
  }
  writing_ = false;
  hand_on();
}

// Under the lock, after a batch. The checkpoint thread copies the log; the writer starts it over
// itself only once little is left to copy, and without waiting for readers, so that the saves
// behind it wait for a short copy and its syncs at most. Only a log that has reached
// `kDeferredRestartFrames` (the checkpoint thread falling behind, or readers holding the log) is
// started over waiting for that thread and for the readers.
void BatchWriter::after_commit(sql::Connection& connection) {
  if (!std::exchange(start_over_due_, false)) return;
  std::unique_lock lock(mutex_, std::adopt_lock);
  const std::int64_t frames = connection.wal_frames();
  const std::int64_t left = frames >= checkpointed_frames_ ? frames - checkpointed_frames_ : frames;
  const bool overdue = frames >= kDeferredRestartFrames;
  if (!overdue && (checkpointing_ || left > kShortTailFrames)) {
    start_over_due_ = true;
    // Asked again only once there is more to copy: readers may keep it from copying anything.
    const bool asked = frames >= copy_asked_at_ && frames < copy_asked_at_ + kShortTailFrames;
    if (!checkpointing_ && !checkpoint_due_ && !asked) {
      copy_asked_at_ = frames;
      checkpoint_due_ = true;
      checkpoint_wake_.notify_one();
    }
    lock.release();
    return;
  }
  checkpoint_idle_.wait(lock, [&] { return !checkpointing_; });
  // Both connections' checkpoints take the same lock: the thread's waits for this one.
  restarting_ = true;
  lock.unlock();
  auto checkpointed = connection.checkpoint(true, overdue ? sql::Connection::kStartOverWaitMs : 0);
  lock.lock();
  restarting_ = false;
  if (checkpoint_due_) checkpoint_wake_.notify_one();
  if (checkpointed) {
    checkpointed_frames_ = *checkpointed;
    ++checkpoints_;
  } else {
    // A read holds the log: try again after some more saves, not after each batch.
    start_over_at_ = frames + kCheckpointFrames;
  }
  lock.release();
}

namespace {

// A save to write and the earlier saves of the same key it stands for, in queue order.
struct Unit {
  std::vector<std::size_t> riders;
  std::size_t lead = 0;
};

// Saves that a later save of their key replaces ride on it, as long as only saves of other
// keys come between them: unkeyed work in between might depend on the earlier save's row.
template <class Job>
std::vector<Unit> group(const std::vector<Job*>& jobs) {
  std::vector<std::size_t> rides_on(jobs.size(), jobs.size());
  std::map<std::string_view, std::size_t> last_of_key;
  std::size_t last_unkeyed = 0;
  bool any_unkeyed = false;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const auto& key = jobs[j]->key;
    if (!key) {
      any_unkeyed = true;
      last_unkeyed = j;
      continue;
    }
    auto found = last_of_key.find(key->name);
    if (found != last_of_key.end()) {
      const std::size_t i = found->second;
      const bool covered = (jobs[i]->key->parts & ~key->parts) == 0;
      const bool adjacent = !any_unkeyed || last_unkeyed < i;
      if (covered && adjacent) rides_on[i] = j;
    }
    last_of_key[key->name] = j;
  }
  std::vector<Unit> units;
  std::vector<std::size_t> unit_of(jobs.size(), 0);
  // A rider's lead comes later, so walking backwards meets every lead first.
  for (std::size_t k = jobs.size(); k-- > 0;) {
    if (rides_on[k] == jobs.size()) {
      unit_of[k] = units.size();
      units.push_back(Unit{{}, k});
    } else {
      unit_of[k] = unit_of[rides_on[k]];
      units[unit_of[k]].riders.insert(units[unit_of[k]].riders.begin(), k);
    }
  }
  std::reverse(units.begin(), units.end());
  return units;
}

}  // namespace

// Under the lock, after a commit: asks for the checkpoint the log's length calls for.
void BatchWriter::note_commit(sql::Connection& connection) {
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

// The common case, every save succeeding, written in one transaction without a savepoint per
// save: a savepoint keeps a copy of every page its save changes, which costs about as much as
// the save itself. When a save fails, the whole transaction is rolled back and false returned,
// and the batch is written again save by save.
bool BatchWriter::write_whole(sql::Connection& connection, const std::vector<Job*>& batch,
                              std::map<Job*, Status>& outcomes, std::size_t& merged) {
  auto transaction = sql::Transaction::begin(connection, sql::TransactionMode::Immediate);
  if (!transaction) return false;
  const std::vector<Unit> units = group(batch);
  for (const Unit& unit : units) {
    if (!(*batch[unit.lead]->work)(connection)) return false;
  }
  const Status committed = transaction->commit();
  for (Job* job : batch) outcomes.insert_or_assign(job, committed);
  if (!committed) return true;
  std::lock_guard lock(mutex_);
  for (const Unit& unit : units) merged += unit.riders.size();
  note_commit(connection);
  return true;
}

void BatchWriter::write_batch(sql::Connection& connection, const std::vector<Job*>& batch) {
  std::map<Job*, Status> outcomes;
  std::size_t merged = 0;
  if (write_whole(connection, batch, outcomes, merged)) {
    publish(batch, std::move(outcomes), merged);
    return;
  }
  std::vector<Job*> todo = batch;
  while (!todo.empty()) {
    auto transaction = sql::Transaction::begin(connection, sql::TransactionMode::Immediate);
    if (!transaction) {
      for (Job* job : todo) outcomes.emplace(job, std::unexpected(transaction.error()));
      break;
    }
    // Written in this transaction, with what they stand for.
    std::vector<Job*> written;
    std::vector<Job*> again;
    std::size_t merged_here = 0;
    bool dropped = false;
    const auto write_one = [&](Job* job) {
      Status outcome = run_cached(connection, kSavepoint);
      if (outcome) outcome = (*job->work)(connection);
      if (outcome) outcome = run_cached(connection, kReleaseSavepoint);
      if (outcome) return outcome;
      if (connection.in_transaction()) {
        if (run_cached(connection, kRollbackToSavepoint)) {
          (void)run_cached(connection, kReleaseSavepoint);
        }
      } else {
        dropped = true;
      }
      return outcome;
    };

    const std::vector<Unit> units = group(todo);
    for (std::size_t u = 0; u < units.size() && !dropped; ++u) {
      const Unit& unit = units[u];
      Job* lead = todo[unit.lead];
      Status outcome = write_one(lead);
      if (outcome) {
        written.push_back(lead);
        for (std::size_t r : unit.riders) written.push_back(todo[r]);
        merged_here += unit.riders.size();
        continue;
      }
      outcomes.insert_or_assign(lead, outcome);
      // The later save failed alone: the earlier ones it stood for are written on their own.
      std::vector<Job*> riders;
      for (std::size_t r : unit.riders) riders.push_back(todo[r]);
      std::size_t next = 0;
      while (!dropped && next < riders.size()) {
        Job* rider = riders[next++];
        Status own = write_one(rider);
        if (own) {
          written.push_back(rider);
        } else {
          outcomes.insert_or_assign(rider, own);
        }
      }
      if (dropped) {
        // SQLite dropped the whole transaction: what was written before is gone and is redone
        // in the next one, together with what was not tried yet.
        again = std::move(written);
        written.clear();
        again.insert(again.end(), riders.begin() + static_cast<std::ptrdiff_t>(next), riders.end());
        for (std::size_t rest = u + 1; rest < units.size(); ++rest) {
          for (std::size_t r : units[rest].riders) again.push_back(todo[r]);
          again.push_back(todo[units[rest].lead]);
        }
      }
    }
    Status committed;
    if (!written.empty() && again.empty()) committed = transaction->commit();
    if (dropped) {
      // Kept in queue order, so the redone saves keep their order and can merge again.
      std::sort(again.begin(), again.end(), [&](Job* a, Job* b) {
        return std::find(batch.begin(), batch.end(), a) < std::find(batch.begin(), batch.end(), b);
      });
    } else {
      for (Job* job : written) outcomes.insert_or_assign(job, committed);
      if (committed) merged += merged_here;
    }
    if (!written.empty() && again.empty() && committed) {
      std::lock_guard lock(mutex_);
      note_commit(connection);
    }
    todo = std::move(again);
  }

  publish(batch, std::move(outcomes), merged);
}

// Outcomes in queue order, so an earlier save that rode on a later one is told first. Waiting
// callers are woken under the lock; submitters are told after it, since they may submit again.
void BatchWriter::publish(const std::vector<Job*>& batch, std::map<Job*, Status> outcomes,
                          std::size_t merged) {
  std::vector<Job*> told;
  {
    std::lock_guard lock(mutex_);
    merged_ += merged;
    for (Job* job : batch) {
      job->result = std::move(outcomes.at(job));
      if (job->done) {
        told.push_back(job);
      } else {
        job->wake.notify_one();
      }
    }
  }
  for (Job* job : told) {
    job->done(std::move(*job->result));
    delete job;
  }
}

}  // namespace tamberlow::traffic_storage
