#include "tamberlow/traffic_storage/error.hpp"

#include <fmt/format.h>

namespace tamberlow::traffic_storage {

StorageError StorageError::app(shared_types::AppError error) {
  StorageError wrapped(StorageErrorKind::App, error.display());
  wrapped.app_ = std::move(error);
  return wrapped;
}

StorageError StorageError::database(std::string cause, int sqlite_code) {
  return StorageError(StorageErrorKind::Database, std::move(cause), sqlite_code);
}

StorageError StorageError::migration(std::string cause) {
  return StorageError(StorageErrorKind::Migration, std::move(cause));
}

StorageError StorageError::io(std::string cause) {
  return StorageError(StorageErrorKind::Io, std::move(cause));
}

StorageError StorageError::serialization(std::string cause) {
  return StorageError(StorageErrorKind::Serialization, std::move(cause));
}

StorageError StorageError::not_found(std::string message) {
  return StorageError(StorageErrorKind::NotFound, std::move(message));
}

StorageError StorageError::invalid_data(std::string message) {
  return StorageError(StorageErrorKind::InvalidData, std::move(message));
}

std::optional<std::string_view> StorageError::cause() const {
  switch (kind_) {
    case StorageErrorKind::Database:
    case StorageErrorKind::Migration:
    case StorageErrorKind::Io:
    case StorageErrorKind::Serialization:
      return std::string_view(detail_);
    default:
      return std::nullopt;
  }
}

std::string StorageError::to_string() const {
  switch (kind_) {
    case StorageErrorKind::App:
      return detail_;
    case StorageErrorKind::Database:
      return fmt::format("database error: {}", detail_);
    case StorageErrorKind::Migration:
      return fmt::format("migration error: {}", detail_);
    case StorageErrorKind::Io:
      return fmt::format("filesystem error: {}", detail_);
    case StorageErrorKind::Serialization:
      return fmt::format("serialization error: {}", detail_);
    case StorageErrorKind::NotFound:
      return fmt::format("not found: {}", detail_);
    case StorageErrorKind::InvalidData:
      return fmt::format("invalid stored data: {}", detail_);
  }
  return detail_;
}

std::string StorageError::debug_string() const {
  if (app_) return fmt::format("App({})", app_->structural());
  std::string escaped;
  escaped.reserve(detail_.size());
  for (char c : detail_) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return fmt::format("{}(\"{}\")", kind_name(kind_), escaped);
}

std::string_view kind_name(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::App:
      return "App";
    case StorageErrorKind::Database:
      return "Database";
    case StorageErrorKind::Migration:
      return "Migration";
    case StorageErrorKind::Io:
      return "Io";
    case StorageErrorKind::Serialization:
      return "Serialization";
    case StorageErrorKind::NotFound:
      return "NotFound";
    case StorageErrorKind::InvalidData:
      return "InvalidData";
  }
  return "Unknown";
}

shared_types::AppError to_app_error(const StorageError& error) {
  using shared_types::AppError;
  switch (error.kind()) {
    case StorageErrorKind::App:
      return error.app_error().value_or(AppError::internal(error.detail()));
    case StorageErrorKind::Database:
      return AppError::storage(fmt::format("database operation failed: {}", error.detail()));
    case StorageErrorKind::Migration:
      return AppError::storage(fmt::format("database migration failed: {}", error.detail()));
    case StorageErrorKind::Io:
      return AppError::storage(fmt::format("filesystem operation failed: {}", error.detail()));
    case StorageErrorKind::Serialization:
      return AppError::storage(fmt::format("stored data could not be decoded: {}", error.detail()));
    case StorageErrorKind::NotFound:
      return AppError::not_found(error.detail());
    case StorageErrorKind::InvalidData:
      return AppError::storage(error.detail());
  }
  return AppError::internal(error.detail());
}

}  // namespace tamberlow::traffic_storage
