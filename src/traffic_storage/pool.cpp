#include "tamberlow/traffic_storage/pool.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

#include "tamberlow/common/log.hpp"

namespace tamberlow::traffic_storage {

using Clock = std::chrono::steady_clock;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() {
  if (pool_ && entry_) pool_->release(std::move(entry_));
  pool_.reset();
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(sql::ConnectionSettings settings,
                                                       PoolOptions options) {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(settings), options));
}

std::size_t ConnectionPool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t ConnectionPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool ConnectionPool::usable(const Entry& entry, Clock::time_point now) const {
  return now - entry.opened < options_.max_lifetime &&
         now - entry.idle_since < options_.idle_timeout;
}

std::expected<PooledConnection, StorageError> ConnectionPool::acquire() {
  return acquire_until(Clock::now() + options_.acquire_timeout);
}

std::expected<PooledConnection, StorageError> ConnectionPool::acquire_until(
    Clock::time_point deadline) {
  const auto started = Clock::now();
  std::vector<std::unique_ptr<Entry>> expired;
  std::unique_ptr<Entry> entry;
  {
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    auto stale =
        std::partition(idle_.begin(), idle_.end(), [&](const auto& e) { return usable(*e, now); });
    for (auto it = stale; it != idle_.end(); ++it) expired.push_back(std::move(*it));
    idle_.erase(stale, idle_.end());
    open_ -= expired.size();

    if (waiters_.empty() && !idle_.empty()) {
      entry = std::move(idle_.back());
      idle_.pop_back();
    } else if (waiters_.empty() && open_ < options_.max_connections) {
      ++open_;
    } else {
      Waiter waiter;
      waiters_.push_back(&waiter);
      waiter.ready.wait_until(lock, deadline, [&] { return waiter.granted; });
      if (!waiter.granted) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        lock.unlock();
        expired.clear();
        return std::unexpected(StorageError::database(
            fmt::format(
                "timed out after {} ms waiting for a database connection",
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                    .count()),
            SQLITE_BUSY));
      }
      entry = std::move(waiter.entry);
    }
  }
  expired.clear();
  auto lease = finish(std::move(entry));
  const auto waited = Clock::now() - started;
  if (lease && waited > options_.slow_acquire_warning) {
    common::log::warn(
        "traffic_storage::pool", "slow database connection acquire",
        {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()}});
  }
  return lease;
}

std::expected<PooledConnection, StorageError> ConnectionPool::finish(std::unique_ptr<Entry> entry) {
  const auto now = Clock::now();
  if (entry) {
    // A connection left inside a transaction, or one that cannot run a trivial statement, is
    // replaced rather than handed out.
    bool healthy = usable(*entry, now) && !entry->connection->in_transaction();
    if (healthy) {
      auto probe = entry->connection->cached("SELECT 1");
      healthy = probe && (*probe)->step().value_or(false);
    }
    if (healthy) return PooledConnection(shared_from_this(), std::move(entry));
    entry.reset();
  }
  auto opened = sql::Connection::open(settings_);
  if (!opened) {
    give_up_slot();
    return std::unexpected(opened.error());
  }
  auto fresh = std::make_unique<Entry>();
  fresh->connection = std::move(*opened);
  fresh->opened = now;
  fresh->idle_since = now;
  return PooledConnection(shared_from_this(), std::move(fresh));
}

void ConnectionPool::give_up_slot() {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty()) {
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->ready.notify_one();
    return;
  }
  --open_;
}

void ConnectionPool::release(std::unique_ptr<Entry> entry) {
  const auto now = Clock::now();
  entry->idle_since = now;
  std::unique_ptr<Entry> retired;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      Waiter* next = waiters_.front();
      waiters_.pop_front();
      next->granted = true;
      next->entry = std::move(entry);
      next->ready.notify_one();
      return;
    }
    if (now - entry->opened >= options_.max_lifetime) {
      retired = std::move(entry);
      --open_;
    } else {
      idle_.push_back(std::move(entry));
    }
  }
}

}  // namespace tamberlow::traffic_storage
