#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {

struct PoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(600)};
  std::chrono::milliseconds max_lifetime{std::chrono::seconds(1800)};
  std::chrono::milliseconds slow_acquire_warning{std::chrono::seconds(2)};
};

class ConnectionPool;

// A connection borrowed from the pool; going out of scope gives it back. The pool outlives
// every lease (each lease holds a reference to it).
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  sql::Connection& operator*() const { return *entry_->connection; }
  sql::Connection* operator->() const { return entry_->connection.get(); }

 private:
  friend class ConnectionPool;
  struct Entry {
    std::unique_ptr<sql::Connection> connection;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point idle_since;
  };
  PooledConnection(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Entry> entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}
  void give_back();

  std::shared_ptr<ConnectionPool> pool_;
  std::unique_ptr<Entry> entry_;
};

// At most max_connections connections are out or idle at once; acquirers beyond that wait and
// are served in arrival order, each for at most acquire_timeout. Idle and old connections are
// closed when the pool next touches them.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  static std::shared_ptr<ConnectionPool> create(sql::ConnectionSettings settings,
                                                PoolOptions options);

  std::expected<PooledConnection, StorageError> acquire();
  std::expected<PooledConnection, StorageError> acquire_until(
      std::chrono::steady_clock::time_point deadline);

  const PoolOptions& options() const { return options_; }
  // Connections open now, in use or idle.
  std::size_t size() const;
  std::size_t idle_count() const;
  // Acquirers waiting now.
  std::size_t waiting() const;

 private:
  friend class PooledConnection;
  using Entry = PooledConnection::Entry;

  struct Waiter {
    std::condition_variable ready;
    bool granted = false;
    // A handed-over connection, or none when only the right to open one was handed over.
    std::unique_ptr<Entry> entry;
  };

  ConnectionPool(sql::ConnectionSettings settings, PoolOptions options)
      : settings_(std::move(settings)), options_(options) {}

  void release(std::unique_ptr<Entry> entry);
  bool usable(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  // Turns a granted slot (with or without a connection) into a tested, open connection.
  std::expected<PooledConnection, StorageError> finish(std::unique_ptr<Entry> entry);
  void give_up_slot();

  const sql::ConnectionSettings settings_;
  const PoolOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Entry>> idle_;
  std::deque<Waiter*> waiters_;
  std::size_t open_ = 0;  // slots taken: idle, lent out or being opened
};

}  // namespace tamberlow::traffic_storage
