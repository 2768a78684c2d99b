#include "tamberlow/traffic_storage/scripts.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

using scripting::UserScript;

constexpr std::string_view kColumns =
    "id, name, description, enabled, priority, phase, code, created_at, updated_at";
const std::string kSelectAll = fmt::format(
    "SELECT {} FROM scripts ORDER BY enabled DESC, priority ASC, name ASC, id ASC", kColumns);
const std::string kSelectOne = fmt::format("SELECT {} FROM scripts WHERE id = ?", kColumns);
const std::string kUpsert = fmt::format(
    "INSERT INTO scripts ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "name = excluded.name, description = excluded.description, enabled = excluded.enabled, "
    "priority = excluded.priority, phase = excluded.phase, code = excluded.code, "
    "updated_at = excluded.updated_at",
    kColumns);
constexpr std::string_view kDelete = "DELETE FROM scripts WHERE id = ?";
constexpr std::string_view kSetEnabled =
    "UPDATE scripts SET enabled = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kSelectShared =
    "SELECT value_json FROM script_shared_state WHERE id = 1";
constexpr std::string_view kUpsertShared =
    "INSERT INTO script_shared_state (id, value_json, updated_at) VALUES (1, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET value_json = excluded.value_json, "
    "updated_at = excluded.updated_at";

StorageError not_found(const common::Uuid& id) {
  return StorageError::not_found(fmt::format("script {} was not found", id.to_string()));
}

// Runs one statement that returns no rows and gives how many rows it changed.
template <class Bind>
std::expected<int, StorageError> change(const Storage& storage, std::string_view sql, Bind bind) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(sql);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto bound = bind(s); !bound) return std::unexpected(bound.error());
  if (auto ran = s.run(); !ran) return std::unexpected(ran.error());
  return sqlite3_changes(sqlite3_db_handle(s.handle()));
}

}  // namespace

std::expected<UserScript, StorageError> row_to_script(const sql::Row& row) {
  UserScript out;
  auto phase_text = row_get_string(row, "phase");
  if (!phase_text) return std::unexpected(phase_text.error());
  auto phase = scripting::parse_phase(*phase_text);
  if (!phase) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("invalid script phase '{}'", *phase_text)));
  }
  out.phase = *phase;
  auto id_text = row_get_string(row, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = parse_uuid(*id_text, "script id");
  if (!id) return std::unexpected(id.error());
  out.id = *id;
  auto name = row_get_string(row, "name");
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  auto description = row_get_optional_string(row, "description");
  if (!description) return std::unexpected(description.error());
  out.description = std::move(*description);
  auto enabled = row_get_i64(row, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  out.enabled = *enabled != 0;
  auto priority = row_get_i64(row, "priority");
  if (!priority) return std::unexpected(priority.error());
  if (*priority < 0 || *priority > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(StorageError::invalid_data("invalid script priority"));
  out.priority = static_cast<std::uint32_t>(*priority);
  auto code = row_get_string(row, "code");
  if (!code) return std::unexpected(code.error());
  out.code = std::move(*code);
  auto created = row_get_string(row, "created_at");
  if (!created) return std::unexpected(created.error());
  auto created_at = parse_time(*created);
  if (!created_at) return std::unexpected(created_at.error());
  out.created_at = *created_at;
  auto updated = row_get_string(row, "updated_at");
  if (!updated) return std::unexpected(updated.error());
  auto updated_at = parse_time(*updated);
  if (!updated_at) return std::unexpected(updated_at.error());
  out.updated_at = *updated_at;
  return out;
}

std::expected<std::vector<UserScript>, StorageError> list_scripts(const Storage& storage) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectAll);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  std::vector<UserScript> out;
  while (true) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    auto script = row_to_script(s.row());
    if (!script) return std::unexpected(script.error());
    out.push_back(std::move(*script));
  }
}

std::expected<UserScript, StorageError> get_script(const Storage& storage, const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectOne);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto bound = s.bind(1, id.to_string()); !bound) return std::unexpected(bound.error());
  auto stepped = s.step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::unexpected(not_found(id));
  return row_to_script(s.row());
}

std::expected<void, StorageError> save_script(const Storage& storage, const UserScript& script) {
  if (auto valid = script.validate(); !valid)
    return std::unexpected(StorageError::invalid_data(valid.error().message()));
  auto changed =
      change(storage, kUpsert, [&](sql::Statement& s) -> std::expected<void, StorageError> {
        const std::string name(common::trim_unicode_whitespace(script.name));
        for (auto bound :
             {s.bind(1, script.id.to_string()), s.bind(2, name), s.bind(3, script.description),
              s.bind(4, std::int64_t{script.enabled ? 1 : 0}),
              s.bind(5, std::int64_t{script.priority}),
              s.bind(6, scripting::phase_text(script.phase)), s.bind(7, script.code),
              s.bind(8, format_time(script.created_at)),
              s.bind(9, format_time(script.updated_at))}) {
          if (!bound) return bound;
        }
        return {};
      });
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::expected<bool, StorageError> delete_script(const Storage& storage, const common::Uuid& id) {
  auto changed =
      change(storage, kDelete, [&](sql::Statement& s) { return s.bind(1, id.to_string()); });
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

std::expected<UserScript, StorageError> set_script_enabled(const Storage& storage,
                                                           const common::Uuid& id, bool enabled) {
  auto changed =
      change(storage, kSetEnabled, [&](sql::Statement& s) -> std::expected<void, StorageError> {
        for (auto bound : {s.bind(1, std::int64_t{enabled ? 1 : 0}),
                           s.bind(2, format_time(storage.now())), s.bind(3, id.to_string())}) {
          if (!bound) return bound;
        }
        return {};
      });
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected(not_found(id));
  return get_script(storage, id);
}

std::expected<scripting::SharedState, StorageError> get_script_shared_state(
    const Storage& storage) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectShared);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  auto stepped = s.step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return scripting::SharedState::object();
  auto text = row_get_string(s.row(), "value_json");
  if (!text) return std::unexpected(text.error());
  auto value = common::json::parse_dynamic(*text);
  if (!value) return std::unexpected(serialization_error(value.error()));
  return scripting::SharedState(*value);
}

std::expected<void, StorageError> save_script_shared_state(const Storage& storage,
                                                           const scripting::SharedState& value) {
  const std::string text = scripting::write_shared_state(value);
  auto changed =
      change(storage, kUpsertShared, [&](sql::Statement& s) -> std::expected<void, StorageError> {
        if (auto bound = s.bind(1, text); !bound) return bound;
        return s.bind(2, format_time(storage.now()));
      });
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace tamberlow::traffic_storage
