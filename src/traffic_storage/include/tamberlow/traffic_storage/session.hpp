#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {

// One capture session: the exchanges recorded between a start and a stop of capture.
struct Session {
  common::Uuid id;
  std::string name;
  common::Timestamp started_at{};
  std::optional<common::Timestamp> ended_at;
  // Kept by the database's triggers; never written by the store's code.
  std::uint64_t exchange_count = 0;
  std::optional<std::string> notes;

  friend bool operator==(const Session&, const Session&) = default;
};

// Reads a row of "SELECT id, name, started_at, ended_at, exchange_count, notes FROM sessions".
std::expected<Session, StorageError> row_to_session(const sql::Row& row);

// {"id","name","startedAt","endedAt","exchangeCount","notes"}, compact, in that order.
std::string serialize_session(const Session& session);
std::string serialize_session_list(std::span<const Session> sessions);
// The same members as values for the MCP mode, whose objects keep keys in byte order.
nlohmann::json session_to_value(std::span<const Session> sessions);

}  // namespace tamberlow::traffic_storage
