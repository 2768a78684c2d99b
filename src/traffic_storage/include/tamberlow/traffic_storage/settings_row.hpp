#pragma once

// The settings record's one row of the settings table. Both operations keep the handle's
// body-limit cell equal to the capture body limit of the record last loaded or saved.

#include <expected>

#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// The defaults when no row is stored (they are not written). A stored text that does not read
// is kind Serialization; one that reads but breaks a rule is kind App with the configuration
// error. The row is never repaired and the cell changes only on success.
std::expected<shared_types::AppSettings, StorageError> load_settings(const Storage& storage);

// Validates (kind App on failure, nothing written), then inserts or replaces the row; the cell
// takes the new limit only once the row is written.
std::expected<void, StorageError> save_settings(const Storage& storage,
                                                const shared_types::AppSettings& settings);

}  // namespace tamberlow::traffic_storage
