#pragma once

// Row readers of the composer's tables, for callers that run a lookup of their own. Columns are
// read by name in the order given, and the first failure wins: a stored id that is no UUID or a
// sort order outside 0..4294967295 is InvalidData naming the column ("collection sort order"),
// an unreadable JSON column is Serialization, a value of the wrong storage class is Database.
// The store's operations are `Storage` methods (storage.hpp).

#include <expected>

#include "tamberlow/traffic_model/composer.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {

class Storage;

// The checks Storage::save_saved_request runs before it writes, with the same errors, for a
// caller that must know the save will pass before it does other work.
std::expected<void, StorageError> check_saved_request(const Storage& storage,
                                                      const traffic_model::SavedRequest& saved);

// id, name, description, sort_order, created_at, updated_at.
std::expected<traffic_model::Collection, StorageError> row_to_collection(const sql::Row& row);
// headers_json, query_json, auth_json (read, then parsed), id, collection_id, name, method, url,
// body, body_type, sort_order, created_at, updated_at. SQL NULL in auth_json is no auth; the
// text null is refused.
std::expected<traffic_model::SavedRequest, StorageError> row_to_saved_request(const sql::Row& row);
// id, name, created_at, updated_at.
std::expected<traffic_model::ComposerEnvironment, StorageError> row_to_environment(
    const sql::Row& row);
// id, environment_id, key, value, is_secret (any value but 0 is true), created_at.
std::expected<traffic_model::StoredEnvironmentVariable, StorageError>
row_to_stored_environment_variable(const sql::Row& row);

}  // namespace tamberlow::traffic_storage
