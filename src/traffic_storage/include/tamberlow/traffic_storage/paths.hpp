#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "tamberlow/traffic_storage/error.hpp"

namespace tamberlow::traffic_storage {

// The folders of one data root. Read-only after construction; copied freely.
struct DataPaths {
  std::filesystem::path root;
  std::filesystem::path database;
  std::filesystem::path traffic;
  std::filesystem::path bodies;
  std::filesystem::path websocket;
  std::filesystem::path certificates;
  std::filesystem::path exports;
  std::filesystem::path scripts;
  std::filesystem::path rules;
  std::filesystem::path logs;
  std::filesystem::path backups;

  // Joins the fixed folder names onto the root; touches no file.
  static DataPaths make(std::filesystem::path root);

  // Creates the eleven folders in field order and makes each private (0700), also when it
  // already existed. Stops at the first failure with kind Io.
  std::expected<void, StorageError> ensure() const;

  // Turns a stored relative payload path into a path under the root. Refuses absolute paths,
  // "..", a leading "." and the empty text with kind InvalidData; reads nothing on disk.
  std::expected<std::filesystem::path, StorageError> resolve_relative(
      std::string_view stored) const;

  std::filesystem::path database_file() const { return database / "tamberlow.db"; }
};

// Creates one folder (and missing parents) and sets its bits to 0700.
std::expected<void, StorageError> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tamberlow::traffic_storage
