#include "tamberlow/traffic_storage/error.hpp"

#include <fmt/format.h>

namespace tamberlow::traffic_storage {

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

}  // namespace tamberlow::traffic_storage
