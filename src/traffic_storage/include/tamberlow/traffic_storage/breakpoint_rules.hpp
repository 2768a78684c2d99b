#pragma once

// The user's breakpoint rules in the `breakpoints` table. Blocking, like every store operation;
// asynchronous callers run them on the blocking pool.

#include <expected>
#include <vector>

#include "tamberlow/breakpoints/records.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

// Enabled rules first, then by name and id. One unreadable row fails the whole list.
std::expected<std::vector<breakpoints::BreakpointRule>, StorageError> list_breakpoint_rules(
    const Storage& storage);
// NotFound "breakpoint {id} was not found" when no row has the id.
std::expected<breakpoints::BreakpointRule, StorageError> get_breakpoint_rule(
    const Storage& storage, const common::Uuid& id);
// Validates (InvalidData "invalid breakpoint: ...", nothing written), then inserts or updates by
// id with the name trimmed; the URL text and method are stored as given. An existing row keeps
// its created_at.
std::expected<void, StorageError> save_breakpoint_rule(const Storage& storage,
                                                       const breakpoints::BreakpointRule& rule);
// Whether a row was removed.
std::expected<bool, StorageError> delete_breakpoint_rule(const Storage& storage,
                                                         const common::Uuid& id);
// Sets the flag and updated_at to now and gives the rule as stored; NotFound as the get.
std::expected<breakpoints::BreakpointRule, StorageError> set_breakpoint_enabled(
    const Storage& storage, const common::Uuid& id, bool enabled);

// Columns read in the order phase, match_json, id, name, enabled, created_at, updated_at; the
// first failure is returned. A match_json member that is not text reads as absent.
std::expected<breakpoints::BreakpointRule, StorageError> row_to_breakpoint_rule(
    const sql::Row& row);

}  // namespace tamberlow::traffic_storage
