#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/shared_types/error.hpp"

namespace tamberlow::traffic_storage {

// Declaration order is part of the contract: logs and callers switch on it.
enum class StorageErrorKind {
  App,
  Database,
  Migration,
  Io,
  Serialization,
  NotFound,
  InvalidData,
};

// The one error of every storage operation. Kinds Database to Serialization carry the display
// text of the underlying error (SQLite, the migration runner, the file system, the JSON reader);
// NotFound and InvalidData carry their own message.
class StorageError {
 public:
  static StorageError app(shared_types::AppError error);
  static StorageError database(std::string cause, int sqlite_code = 0);
  static StorageError migration(std::string cause);
  static StorageError io(std::string cause);
  static StorageError serialization(std::string cause);
  static StorageError not_found(std::string message);
  static StorageError invalid_data(std::string message);

  StorageErrorKind kind() const { return kind_; }
  // The carried text: the underlying error's display text or the message.
  const std::string& detail() const { return detail_; }
  // The underlying error's display text for kinds Database to Serialization.
  std::optional<std::string_view> cause() const;
  // The SQLite result code of a Database error, 0 when none applies.
  int sqlite_code() const { return sqlite_code_; }
  // The carried error of kind App.
  const std::optional<shared_types::AppError>& app_error() const { return app_; }

  // "database error: ...", "not found: ...", ...
  std::string to_string() const;
  // Kind name with the carried value, for logs: Database("...").
  std::string debug_string() const;

 private:
  StorageError(StorageErrorKind kind, std::string detail, int sqlite_code = 0)
      : kind_(kind), detail_(std::move(detail)), sqlite_code_(sqlite_code) {}

  StorageErrorKind kind_;
  std::string detail_;
  int sqlite_code_ = 0;
  std::optional<shared_types::AppError> app_;
};

// The application error a storage error becomes: NotFound stays NotFound, App gives back the
// carried error, every other kind becomes Storage ("database operation failed: ...", ...).
shared_types::AppError to_app_error(const StorageError& error);

std::string_view kind_name(StorageErrorKind kind);

}  // namespace tamberlow::traffic_storage
