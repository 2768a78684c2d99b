#pragma once

// The interceptor's remembered rules in the `interceptor_rules` table and its on/off flag in the
// single row of `interceptor_state`. Blocking, like every store operation.

#include <expected>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/interceptor/rules.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// Enabled rules first, then by name and id. One unreadable row fails the whole list.
std::expected<std::vector<interceptor::InterceptorRule>, StorageError> list_interceptor_rules(
    const Storage& storage);
// NotFound "interceptor rule {id} was not found" when no row has the id.
std::expected<interceptor::InterceptorRule, StorageError> get_interceptor_rule(
    const Storage& storage, const common::Uuid& id);
// Validates (InvalidData "invalid interceptor rule: ...", nothing written), then inserts or
// updates by id with the name, host pattern, path prefix and method trimmed (an absent prefix or
// method as NULL). An existing row keeps its created_at.
std::expected<void, StorageError> save_interceptor_rule(const Storage& storage,
                                                        const interceptor::InterceptorRule& rule);
// Whether a row was removed.
std::expected<bool, StorageError> delete_interceptor_rule(const Storage& storage,
                                                          const common::Uuid& id);
// Sets the flag and updated_at to now and gives the rule as stored; NotFound as the get.
std::expected<interceptor::InterceptorRule, StorageError> set_interceptor_rule_enabled(
    const Storage& storage, const common::Uuid& id, bool enabled);

// Columns read in the order action, id, name, enabled, host_pattern, path_prefix, method,
// created_at, updated_at; the first failure is returned.
std::expected<interceptor::InterceptorRule, StorageError> row_to_interceptor_rule(
    const sql::Row& row);

// Whether the gate is on; off until the flag is first written. Any stored value but 0 is on.
std::expected<bool, StorageError> interceptor_enabled(const Storage& storage);
std::expected<void, StorageError> set_interceptor_enabled(const Storage& storage, bool enabled);

}  // namespace tamberlow::traffic_storage
