#include "tamberlow/traffic_storage/sqlite.hpp"

#include <fmt/format.h>

#include <sqlite3.h>
#include <chrono>
#include <mutex>
#include <thread>

namespace tamberlow::traffic_storage::sql {

namespace {

StorageError db_error(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return StorageError::database(text, code);
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

StorageError column_type_error(std::string_view column, int expected, int found) {
  return StorageError::database(
      fmt::format("column `{}` holds {} where {} was expected", column, storage_class_name(found),
                  storage_class_name(expected)),
      SQLITE_MISMATCH);
}

}  // namespace

std::expected<int, StorageError> Row::index_of(std::string_view column) const {
  const auto& names = statement_->column_names_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == column) return static_cast<int>(i);
  }
  return std::unexpected(
      StorageError::database(fmt::format("no column named `{}` in the row", column), SQLITE_RANGE));
}

std::expected<std::optional<std::string>, StorageError> Row::get_optional_string(
    std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  sqlite3_stmt* stmt = statement_->stmt_;
  const int type = sqlite3_column_type(stmt, *index);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(column, SQLITE_TEXT, type));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, *index));
  const int size = sqlite3_column_bytes(stmt, *index);
  return std::optional<std::string>(std::in_place, data, static_cast<std::size_t>(size));
}

std::expected<std::string, StorageError> Row::get_string(std::string_view column) const {
  auto value = get_optional_string(column);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) {
    return std::unexpected(column_type_error(column, SQLITE_TEXT, SQLITE_NULL));
  }
  return std::move(**value);
}

std::expected<std::optional<std::int64_t>, StorageError> Row::get_optional_i64(
    std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  sqlite3_stmt* stmt = statement_->stmt_;
  const int type = sqlite3_column_type(stmt, *index);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) {
    return std::unexpected(column_type_error(column, SQLITE_INTEGER, type));
  }
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt, *index));
}

std::expected<std::int64_t, StorageError> Row::get_i64(std::string_view column) const {
  auto value = get_optional_i64(column);
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) {
    return std::unexpected(column_type_error(column, SQLITE_INTEGER, SQLITE_NULL));
  }
  return **value;
}

std::expected<std::vector<unsigned char>, StorageError> Row::get_blob(
    std::string_view column) const {
  auto index = index_of(column);
  if (!index) return std::unexpected(index.error());
  sqlite3_stmt* stmt = statement_->stmt_;
  const int type = sqlite3_column_type(stmt, *index);
  if (type != SQLITE_BLOB) return std::unexpected(column_type_error(column, SQLITE_BLOB, type));
  const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, *index));
  const int size = sqlite3_column_bytes(stmt, *index);
  return std::vector<unsigned char>(data, data + size);
}

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {
  const int count = sqlite3_column_count(stmt);
  column_names_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    column_names_.emplace_back(name != nullptr ? name : "");
  }
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      column_names_(std::move(other.column_names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    column_names_ = std::move(other.column_names_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

StorageError Statement::error() const {
  return db_error(db_, sqlite3_errcode(db_));
}

std::expected<void, StorageError> Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<void, StorageError> Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, StorageError> Statement::bind(int index, std::optional<std::string_view> text) {
  return text ? bind(index, *text) : bind_null(index);
}

std::expected<void, StorageError> Statement::bind(int index, std::optional<std::int64_t> value) {
  return value ? bind(index, *value) : bind_null(index);
}

std::expected<void, StorageError> Statement::bind_unowned(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<void, StorageError> Statement::bind_unowned(int index,
                                                          std::optional<std::string_view> text) {
  return text ? bind_unowned(index, *text) : bind_null(index);
}

std::expected<void, StorageError> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

std::expected<void, StorageError> Statement::bind_blob(int index, const void* data,
                                                       std::size_t size) {
  if (sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

std::expected<bool, StorageError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_, rc));
}

std::expected<void, StorageError> Statement::run() {
  auto stepped = step();
  if (!stepped) return std::unexpected(stepped.error());
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::rewind() {
  sqlite3_reset(stmt_);
}

std::expected<std::unique_ptr<Connection>, StorageError> Connection::open(
    const ConnectionSettings& settings) {
  // SQLite's allocation statistics take a global mutex on every allocation and free, and nothing
  // here reads them. Set before SQLite starts; once it has, the call fails and changes nothing.
  static std::once_flag statistics_off;
  std::call_once(statistics_off, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (settings.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(settings.file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StorageError error = db_error(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<Connection> connection(new Connection(db, settings.busy_timeout_ms));
  sqlite3_extended_result_codes(db, 1);
  // Replaces SQLite's automatic checkpoint after every 1000 frames.
  sqlite3_wal_hook(db, &Connection::on_wal_commit, connection.get());
  sqlite3_busy_timeout(db, settings.busy_timeout_ms);
  // Switching a new file to WAL needs an exclusive lock, and SQLite answers BUSY at once instead
  // of calling the busy handler when another process is switching the same file: retry within
  // the busy time-out.
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.busy_timeout_ms);
  while (true) {
    auto wal = connection->exec("PRAGMA journal_mode = WAL");
    if (wal) break;
    const int code = wal.error().sqlite_code() & 0xff;
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) ||
        std::chrono::steady_clock::now() >= give_up) {
      return std::unexpected(wal.error());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Each save runs under a savepoint whose sub-journal would otherwise spill to a temporary
  // file created and removed on every save; it is freed when the savepoint is released.
  auto configured = connection->exec(
      "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;");
  if (!configured) return std::unexpected(configured.error());
  return connection;
}

Connection::~Connection() {
  cache_.clear();
  sqlite3_close_v2(db_);
}

std::expected<void, StorageError> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(StorageError::database(std::move(detail), rc));
  }
  return {};
}

std::expected<Statement, StorageError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return Statement(stmt, db_);
}

std::expected<StatementLease, StorageError> Connection::cached(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    auto prepared = prepare(sql);
    if (!prepared) return std::unexpected(prepared.error());
    found =
        cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*prepared))).first;
  }
  return StatementLease(*found->second);
}

int Connection::on_wal_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* connection = static_cast<Connection*>(self);
  connection->wal_frames_ = frames;
  if (connection->backstop_ && frames >= kBackstopCheckpointFrames) {
    // Under steady writing a checkpoint that does not stop the writers never catches up with
    // them, and the log would grow without end: this one waits for them (within the busy
    // time-out) and starts the log over. When it fails the next commit tries again.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

namespace {

// Polls every millisecond until the deadline. SQLite's own time-out sleeps up to 100 ms at a
// time, so a restart whose last reader ends just after a sleep began would hold the saves
// behind it for the rest of that sleep.
int poll_until(void* deadline, int /*count*/) {
  const auto until = *static_cast<const std::chrono::steady_clock::time_point*>(deadline);
  if (std::chrono::steady_clock::now() >= until) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

}  // namespace

std::expected<std::int64_t, StorageError> Connection::checkpoint(bool start_over, int wait_ms) {
  int log_frames = 0;
  int checkpointed = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  if (start_over) {
    sqlite3_busy_handler(db_, wait_ms > 0 ? &poll_until : nullptr, &deadline);
  }
  const int rc = sqlite3_wal_checkpoint_v2(
      db_, nullptr, start_over ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, &log_frames,
      &checkpointed);
  if (start_over) sqlite3_busy_timeout(db_, busy_timeout_ms_);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db_, rc));
  return checkpointed;
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

std::expected<Transaction, StorageError> Transaction::begin(Connection& connection,
                                                            TransactionMode mode) {
  // Begun and committed once per save: kept prepared.
  auto begin =
      connection.cached(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begin) return std::unexpected(begin.error());
  if (auto begun = (*begin)->run(); !begun) return std::unexpected(begun.error());
  return Transaction(connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr && connection_->in_transaction()) {
    // A failed statement may already have ended the transaction; the check above covers that.
    (void)connection_->exec("ROLLBACK");
  }
}

std::expected<void, StorageError> Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  auto committed = [&]() -> std::expected<void, StorageError> {
    auto commit = connection->cached("COMMIT");
    if (!commit) return std::unexpected(commit.error());
    return (*commit)->run();
  }();
  if (!committed) {
    if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return {};
}

}  // namespace tamberlow::traffic_storage::sql
