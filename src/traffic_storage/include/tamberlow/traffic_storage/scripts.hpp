#pragma once

// The user scripts and the scripts' shared state in the `scripts` and `script_shared_state`
// tables. Names are stored trimmed; code and description byte for byte.

#include <expected>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/scripting/runner.hpp"
#include "tamberlow/scripting/script.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// Enabled first, then by priority, name and id. One unreadable row fails the whole list.
std::expected<std::vector<scripting::UserScript>, StorageError> list_scripts(
    const Storage& storage);
// NotFound "script {id} was not found" when no row has the id.
std::expected<scripting::UserScript, StorageError> get_script(const Storage& storage,
                                                              const common::Uuid& id);
// Validates (InvalidData "invalid script: ...") and upserts; an existing row keeps its
// created_at.
std::expected<void, StorageError> save_script(const Storage& storage,
                                              const scripting::UserScript& script);
// Whether a row was removed; an unknown id is no error.
std::expected<bool, StorageError> delete_script(const Storage& storage, const common::Uuid& id);
// Sets the flag and updated_at to now, and gives the row read back.
std::expected<scripting::UserScript, StorageError> set_script_enabled(const Storage& storage,
                                                                      const common::Uuid& id,
                                                                      bool enabled);

// An empty object when nothing was stored.
std::expected<scripting::SharedState, StorageError> get_script_shared_state(const Storage& storage);
std::expected<void, StorageError> save_script_shared_state(const Storage& storage,
                                                           const scripting::SharedState& value);

// Columns read in the order phase, id, name, description, enabled, priority, code, created_at,
// updated_at; the first failure is returned.
std::expected<scripting::UserScript, StorageError> row_to_script(const sql::Row& row);

}  // namespace tamberlow::traffic_storage
