#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tamberlow/traffic_storage/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over SQLite. Every failure is a StorageError of kind Database carrying
// SQLite's own message. Column reads are strict: a value of the wrong storage class is an error
// instead of SQLite's silent conversion.
namespace tamberlow::traffic_storage::sql {

class Statement;

// One current row of a stepped statement; valid until the statement steps again or resets.
// Columns are found by name.
class Row {
 public:
  explicit Row(const Statement& statement) : statement_(&statement) {}

  std::expected<std::string, StorageError> get_string(std::string_view column) const;
  std::expected<std::optional<std::string>, StorageError> get_optional_string(
      std::string_view column) const;
  std::expected<std::int64_t, StorageError> get_i64(std::string_view column) const;
  std::expected<std::optional<std::int64_t>, StorageError> get_optional_i64(
      std::string_view column) const;
  std::expected<std::vector<unsigned char>, StorageError> get_blob(std::string_view column) const;

 private:
  std::expected<int, StorageError> index_of(std::string_view column) const;

  const Statement* statement_;
};

// A prepared statement. Parameters are bound by 1-based position.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, StorageError> bind(int index, std::string_view text);
  std::expected<void, StorageError> bind(int index, const char* text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, StorageError> bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  std::expected<void, StorageError> bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
  }
  std::expected<void, StorageError> bind(int index, std::int64_t value);
  std::expected<void, StorageError> bind(int index, std::optional<std::string_view> text);
  std::expected<void, StorageError> bind(int index, std::optional<std::int64_t> value);
  std::expected<void, StorageError> bind_null(int index);
  // Binds the text without copying it: it must stay as it is until the statement is reset, as
  // a lease does when it goes.
  std::expected<void, StorageError> bind_unowned(int index, std::string_view text);
  std::expected<void, StorageError> bind_unowned(int index, std::optional<std::string_view> text);
  std::expected<void, StorageError> bind_unowned(int index, const std::string& text) {
    return bind_unowned(index, std::string_view(text));
  }
  std::expected<void, StorageError> bind_unowned(int index,
                                                 const std::optional<std::string>& text) {
    return text ? bind_unowned(index, std::string_view(*text)) : bind_null(index);
  }
  // A temporary would be gone before the statement runs.
  std::expected<void, StorageError> bind_unowned(int index, std::string&& text) = delete;
  std::expected<void, StorageError> bind_blob(int index, const void* data, std::size_t size);

  // true when a row is ready, false when the statement has finished.
  std::expected<bool, StorageError> step();
  // Steps a statement that must not return rows (INSERT, UPDATE, DELETE).
  std::expected<void, StorageError> run();
  // Clears the bindings and rewinds, so a cached statement can be used again.
  void reset();
  // Rewinds and keeps the bindings, for running again with only some values changed.
  void rewind();

  Row row() const { return Row(*this); }
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  friend class Row;
  Statement(sqlite3_stmt* stmt, sqlite3* db);
  StorageError error() const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  std::vector<std::string> column_names_;
};

// Resets a cached statement when the borrower is done with it. The connection outlives it.
class StatementLease {
 public:
  explicit StatementLease(Statement& statement) : statement_(&statement) {}
  StatementLease(StatementLease&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)) {}
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  StatementLease& operator=(StatementLease&&) = delete;
  ~StatementLease() {
    if (statement_ != nullptr) statement_->reset();
  }

  Statement* operator->() const { return statement_; }
  Statement& operator*() const { return *statement_; }

 private:
  Statement* statement_;
};

struct ConnectionSettings {
  std::filesystem::path file;
  bool create_if_missing = true;
  int busy_timeout_ms = 5000;
};

class Connection {
 public:
  // Opens the file and applies WAL journaling, synchronous NORMAL, foreign keys and the busy
  // time-out. A commit checkpoints the log itself only once it has grown to
  // `kBackstopCheckpointFrames`; the store's writer has it checkpointed much earlier on a
  // thread of its own, so that the checkpoint's syncs stay out of the saves.
  static constexpr std::int64_t kBackstopCheckpointFrames = 20000;
  static std::expected<std::unique_ptr<Connection>, StorageError> open(
      const ConnectionSettings& settings);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that return no rows of interest.
  std::expected<void, StorageError> exec(std::string_view sql);
  // Prepared once per connection and kept; the lease resets it after use.
  std::expected<StatementLease, StorageError> cached(std::string_view sql);
  // A fresh statement owned by the caller, for text that is run rarely.
  std::expected<Statement, StorageError> prepare(std::string_view sql);

  std::int64_t changes() const;
  bool in_transaction() const;
  // Frames in the write-ahead log after this connection's last commit.
  std::int64_t wal_frames() const { return wal_frames_; }
  // Copies what it can of the log into the database without waiting for readers or writers;
  // gives the number of the log's frames now in the database. With `start_over`, waits for
  // them (at most `kStartOverWaitMs`, so that a long read does not hold the saves back for the
  // whole busy time-out), copies the whole log and starts it over from its beginning. The file
  // keeps its length: the next commits write over pages the system already holds for it, where
  // growing an emptied file again costs each write a new page and a new block. `wait_ms` 0 gives
  // up at once when a reader or another checkpoint is in the way.
  static constexpr int kStartOverWaitMs = 250;
  std::expected<std::int64_t, StorageError> checkpoint(bool start_over = false,
                                                       int wait_ms = kStartOverWaitMs);
  // For a connection whose owner bounds the log itself: its commits never run the backstop,
  // which would wait the whole busy time-out for readers on every commit while one holds the
  // log.
  void leave_log_to_owner() { backstop_ = false; }
  sqlite3* handle() const { return db_; }

 private:
  Connection(sqlite3* db, int busy_timeout_ms) : db_(db), busy_timeout_ms_(busy_timeout_ms) {}

  static int on_wal_commit(void* self, sqlite3* db, const char* schema, int frames);

  sqlite3* db_;
  int busy_timeout_ms_;
  std::int64_t wal_frames_ = 0;
  bool backstop_ = true;
  // Looked up by the statement's text without copying it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // Node-based map: leases keep pointers to the statements.
  std::unordered_map<std::string, std::unique_ptr<Statement>, TextHash, std::equal_to<>> cache_;
};

enum class TransactionMode { Deferred, Immediate };

// Rolls back on destruction unless committed. The connection outlives the guard.
class Transaction {
 public:
  static std::expected<Transaction, StorageError> begin(
      Connection& connection, TransactionMode mode = TransactionMode::Immediate);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, StorageError> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}

  Connection* connection_;
};

}  // namespace tamberlow::traffic_storage::sql
