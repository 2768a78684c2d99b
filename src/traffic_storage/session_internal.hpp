#pragma once

#include <expected>
#include <string_view>

#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// A checked new session (fresh id, started now), not yet written.
std::expected<Session, StorageError> new_session(const Storage& storage, std::string_view name);
std::expected<void, StorageError> insert_session(const Storage& storage, const Session& session);

}  // namespace tamberlow::traffic_storage
