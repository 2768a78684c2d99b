#pragma once

// The user's proxy rules in the `proxy_rules` table. Blocking, like every store operation;
// asynchronous callers run them on the blocking pool.

#include <expected>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_rules/rule.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// Enabled rules first, then by priority, name and id.
std::expected<std::vector<traffic_rules::ProxyRule>, StorageError> list_rules(
    const Storage& storage);
// NotFound "rule {id} was not found" when no row has the id.
std::expected<traffic_rules::ProxyRule, StorageError> get_rule(const Storage& storage,
                                                               const common::Uuid& id);
// Validates (InvalidData with the validation message, nothing written), then inserts or updates
// by id with the name trimmed; an existing row keeps its created_at.
std::expected<void, StorageError> save_rule(const Storage& storage,
                                            const traffic_rules::ProxyRule& rule);
// Whether a row was removed.
std::expected<bool, StorageError> delete_rule(const Storage& storage, const common::Uuid& id);
// Sets the flag and updated_at to now and gives the rule as stored; NotFound as get_rule.
std::expected<traffic_rules::ProxyRule, StorageError> set_rule_enabled(const Storage& storage,
                                                                       const common::Uuid& id,
                                                                       bool enabled);

std::expected<traffic_rules::ProxyRule, StorageError> row_to_rule(const sql::Row& row);

}  // namespace tamberlow::traffic_storage
