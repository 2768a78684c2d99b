#pragma once

// How much the traffic store holds. Byte counts are what the rows record as stored, not sizes
// read from the payload files; only the database size comes from the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "tamberlow/common/json.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

struct StorageStats {
  std::uint64_t exchanges = 0;
  std::uint64_t sessions = 0;
  std::uint64_t stored_bodies = 0;
  std::uint64_t body_bytes = 0;
  std::uint64_t websocket_bytes = 0;
  // body_bytes + websocket_bytes, saturating.
  std::uint64_t payload_bytes = 0;
  // The database file and its write-ahead log (not the shared-memory file).
  std::uint64_t database_bytes = 0;
  // The body-limit cell of the handle.
  std::uint64_t capture_limit_bytes = 0;

  friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

inline constexpr auto json_record(common::json::Tag<StorageStats>) {
  namespace j = common::json;
  using S = StorageStats;
  return j::record<S>(
      "StorageStats", j::required("exchanges", &S::exchanges),
      j::required("sessions", &S::sessions), j::required("storedBodies", &S::stored_bodies),
      j::required("bodyBytes", &S::body_bytes), j::required("websocketBytes", &S::websocket_bytes),
      j::required("payloadBytes", &S::payload_bytes),
      j::required("databaseBytes", &S::database_bytes),
      j::required("captureLimitBytes", &S::capture_limit_bytes));
}

// The counts and sums are separate statements, not one snapshot: while capture or cleanup runs
// they may come from slightly different moments. The first failing statement fails the call.
std::expected<StorageStats, StorageError> stats(const Storage& storage);

// The size of the file (links followed); 0 when it does not exist, kind Io on any other failure.
std::expected<std::uint64_t, StorageError> file_size_or_zero(const std::filesystem::path& path);

std::string serialize_storage_stats(const StorageStats& stats);

}  // namespace tamberlow::traffic_storage
