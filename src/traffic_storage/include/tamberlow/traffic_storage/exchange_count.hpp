#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// The number of exchanges of one session (or of all traffic): the total of query_exchanges for
// a query that holds only that session, without the facets that every page pays for.
std::expected<std::uint64_t, StorageError> count_exchanges(const Storage& storage,
                                                           std::optional<common::Uuid> session_id);

}  // namespace tamberlow::traffic_storage
