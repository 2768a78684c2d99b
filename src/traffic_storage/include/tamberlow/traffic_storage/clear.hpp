#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

inline constexpr std::string_view kClearLogTarget = "traffic_storage::clear";

// Deletes every captured exchange and every capture session in one transaction (the schema's
// cascades take their headers, bodies, tags, WebSocket records and analyses), empties both
// payload folders and compacts the database; answers how many exchanges there were. Once the
// rows are committed the clearing has happened: a payload folder that cannot be reset is logged
// and what it still holds is left to the orphan sweep, and a failed compaction is only logged.
// Blocking.
std::expected<std::uint64_t, StorageError> clear_all_traffic(const Storage& storage);

}  // namespace tamberlow::traffic_storage
