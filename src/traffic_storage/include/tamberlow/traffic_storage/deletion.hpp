#pragma once

#include <expected>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// Deletes one exchange: its payload paths are read and its row deleted in one write through the
// store's writer (so it queues with the capture's saves), and only once that has committed, and
// only if a row went, its body files and then its WebSocket payload files are removed. The
// schema's cascades take its headers, body rows, tags, WebSocket sessions, frames and analyses;
// its delete trigger lowers the session's count. Whether a row went; a failure changes nothing.
std::expected<bool, StorageError> delete_exchange(const Storage& storage, const common::Uuid& id);

}  // namespace tamberlow::traffic_storage
