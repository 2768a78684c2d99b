#pragma once

// Storing a record the interface sent: the times it carried are never used.

#include <expected>
#include <utility>

#include "tamberlow/common/time.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::commands {

// Gives `record` the creation time of its stored row (now when the row cannot be read, for
// whatever reason) and `now` as its update time, then stores it. Blocking.
template <class Record, class Get, class Save>
std::expected<Record, traffic_storage::StorageError> save_with_times(
    const traffic_storage::Storage& store, Record record, common::Timestamp now, Get get,
    Save save) {
  auto existing = get(store, record.id);
  record.created_at = existing ? existing->created_at : now;
  record.updated_at = now;
  if (auto saved = save(store, record); !saved) return std::unexpected(std::move(saved.error()));
  return record;
}

}  // namespace tamberlow::commands
