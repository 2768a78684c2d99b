#include "tamberlow/traffic_storage/composer_tables.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "rule_table_internal.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

using traffic_model::Collection;
using traffic_model::ComposerEnvironment;
using traffic_model::SavedRequest;
using traffic_model::StoredEnvironmentVariable;

namespace {

constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxDescriptionChars = 500;
constexpr std::size_t kMaxVariableKeyChars = 128;

// The name rule of the three named tables, with the subject word "collection", ...
std::expected<void, std::string> check_name(std::string_view name, std::string_view subject) {
  const std::size_t chars = common::code_point_count(common::trim_unicode_whitespace(name));
  if (chars == 0) return std::unexpected(fmt::format("{} name must not be empty", subject));
  if (chars > kMaxNameChars) {
    return std::unexpected(
        fmt::format("{} name is limited to {} characters", subject, kMaxNameChars));
  }
  return {};
}

// Sort orders are unsigned 32-bit; no operation writes a larger one, so one found is damage.
std::expected<std::uint32_t, StorageError> read_sort_order(const sql::Row& row,
                                                           std::string_view label) {
  auto stored = row_get_i64(row, "sort_order");
  if (!stored) return std::unexpected(stored.error());
  auto value = row_u64(*stored, label);
  if (!value) return std::unexpected(value.error());
  if (*value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("invalid {} value {}", label, *value)));
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<common::Uuid, StorageError> read_uuid(const sql::Row& row, std::string_view column,
                                                    std::string_view label) {
  auto text = row_get_string(row, column);
  if (!text) return std::unexpected(text.error());
  return parse_uuid(*text, label);
}

template <class Read>
auto read_rows(sql::Statement& statement, Read read_row)
    -> std::expected<std::vector<typename decltype(read_row(statement.row()))::value_type>,
                     StorageError> {
  std::vector<typename decltype(read_row(statement.row()))::value_type> out;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    auto record = read_row(statement.row());
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
}

struct CollectionTable {
  using Record = Collection;
  static constexpr std::string_view table = "collections";
  static constexpr std::array<std::string_view, 6> columns = {
      "id", "name", "description", "sort_order", "created_at", "updated_at"};
  static constexpr std::string_view order_by = "sort_order ASC, name ASC, id ASC";
  static constexpr std::string_view not_found = "collection {} was not found";

  static std::expected<void, std::string> validate(const Record& collection) {
    if (auto named = check_name(collection.name, "collection"); !named) return named;
    if (collection.description &&
        common::code_point_count(*collection.description) > kMaxDescriptionChars) {
      return std::unexpected(
          fmt::format("collection description is limited to {} characters", kMaxDescriptionChars));
    }
    return {};
  }

  static std::expected<void, StorageError> bind(sql::Statement& s, const Record& collection) {
    if (auto b = s.bind(1, collection.id.to_string()); !b) return b;
    if (auto b = s.bind(2, rule_table::trimmed(collection.name)); !b) return b;
    if (auto b = s.bind(3, collection.description); !b) return b;
    if (auto b = s.bind(4, static_cast<std::int64_t>(collection.sort_order)); !b) return b;
    if (auto b = s.bind(5, format_time(collection.created_at)); !b) return b;
    return s.bind(6, format_time(collection.updated_at));
  }

  static std::expected<Record, StorageError> read_row(const sql::Row& row) {
    auto id = rule_table::read_id(row, "collection id");
    if (!id) return std::unexpected(id.error());
    auto name = row_get_string(row, "name");
    if (!name) return std::unexpected(name.error());
    auto description = row_get_optional_string(row, "description");
    if (!description) return std::unexpected(description.error());
    auto sort_order = read_sort_order(row, "collection sort order");
    if (!sort_order) return std::unexpected(sort_order.error());
    auto created_at = rule_table::read_time(row, "created_at");
    if (!created_at) return std::unexpected(created_at.error());
    auto updated_at = rule_table::read_time(row, "updated_at");
    if (!updated_at) return std::unexpected(updated_at.error());
    return Collection{*id,         std::move(*name), std::move(*description),
                      *sort_order, *created_at,      *updated_at};
  }
};

struct SavedRequestTable {
  using Record = SavedRequest;
  static constexpr std::string_view table = "saved_requests";
  static constexpr std::array<std::string_view, 13> columns = {
      "id",           "collection_id", "name",      "method",    "url",
      "headers_json", "query_json",    "body",      "body_type", "auth_json",
      "sort_order",   "created_at",    "updated_at"};
  static constexpr std::string_view order_by = "sort_order ASC, name ASC, id ASC";
  static constexpr std::string_view not_found = "saved request {} was not found";

  static std::expected<void, std::string> validate(const Record& saved) {
    if (auto named = check_name(saved.name, "saved request"); !named) return named;
    if (common::trim_unicode_whitespace(saved.request.method).empty() ||
        common::trim_unicode_whitespace(saved.request.url).empty()) {
      return std::unexpected(std::string("saved request method and URL must not be empty"));
    }
    return {};
  }

  static std::expected<void, StorageError> bind(sql::Statement& s, const Record& saved) {
    namespace j = common::json;
    const traffic_model::ComposerRequest& request = saved.request;
    // The writer cannot fail: it makes invalid UTF-8 lossy.
    std::optional<std::string> collection_id;
    if (saved.collection_id) collection_id = saved.collection_id->to_string();
    std::optional<std::string> auth;
    if (request.auth) auth = j::to_text(*request.auth);
    if (auto b = s.bind(1, saved.id.to_string()); !b) return b;
    if (auto b = s.bind(2, collection_id); !b) return b;
    if (auto b = s.bind(3, rule_table::trimmed(saved.name)); !b) return b;
    if (auto b = s.bind(4, rule_table::trimmed(request.method)); !b) return b;
    if (auto b = s.bind(5, rule_table::trimmed(request.url)); !b) return b;
    if (auto b = s.bind(6, traffic_model::serialize_name_value_list(request.headers)); !b) return b;
    if (auto b = s.bind(7, traffic_model::serialize_name_value_list(request.query)); !b) return b;
    if (auto b = s.bind(8, request.body); !b) return b;
    if (auto b = s.bind(9, request.body_type); !b) return b;
    if (auto b = s.bind(10, auth); !b) return b;
    if (auto b = s.bind(11, static_cast<std::int64_t>(saved.sort_order)); !b) return b;
    if (auto b = s.bind(12, format_time(saved.created_at)); !b) return b;
    return s.bind(13, format_time(saved.updated_at));
  }

  static std::expected<Record, StorageError> read_row(const sql::Row& row) {
    auto headers_json = row_get_string(row, "headers_json");
    if (!headers_json) return std::unexpected(headers_json.error());
    auto query_json = row_get_string(row, "query_json");
    if (!query_json) return std::unexpected(query_json.error());
    auto auth_json = row_get_optional_string(row, "auth_json");
    if (!auth_json) return std::unexpected(auth_json.error());
    SavedRequest saved;
    traffic_model::ComposerRequest& request = saved.request;
    auto headers = traffic_model::header_entries_from_json(*headers_json);
    if (!headers) return std::unexpected(serialization_error(headers.error()));
    request.headers = std::move(*headers);
    auto query = traffic_model::query_params_from_json(*query_json);
    if (!query) return std::unexpected(serialization_error(query.error()));
    request.query = std::move(*query);
    if (*auth_json) {
      auto auth = traffic_model::composer_auth_from_json(**auth_json);
      if (!auth) return std::unexpected(serialization_error(auth.error()));
      request.auth = std::move(*auth);
    }

    auto id = rule_table::read_id(row, "saved request id");
    if (!id) return std::unexpected(id.error());
    saved.id = *id;
    auto collection_id = row_get_optional_string(row, "collection_id");
    if (!collection_id) return std::unexpected(collection_id.error());
    if (*collection_id) {
      auto parsed = parse_uuid(**collection_id, "collection id");
      if (!parsed) return std::unexpected(parsed.error());
      saved.collection_id = *parsed;
    }
    auto name = row_get_string(row, "name");
    if (!name) return std::unexpected(name.error());
    saved.name = std::move(*name);
    auto method = row_get_string(row, "method");
    if (!method) return std::unexpected(method.error());
    request.method = std::move(*method);
    auto url = row_get_string(row, "url");
    if (!url) return std::unexpected(url.error());
    request.url = std::move(*url);
    auto body = row_get_optional_string(row, "body");
    if (!body) return std::unexpected(body.error());
    request.body = std::move(*body);
    auto body_type = row_get_optional_string(row, "body_type");
    if (!body_type) return std::unexpected(body_type.error());
    request.body_type = std::move(*body_type);
    auto sort_order = read_sort_order(row, "saved request sort order");
    if (!sort_order) return std::unexpected(sort_order.error());
    saved.sort_order = *sort_order;
    auto created_at = rule_table::read_time(row, "created_at");
    if (!created_at) return std::unexpected(created_at.error());
    saved.created_at = *created_at;
    auto updated_at = rule_table::read_time(row, "updated_at");
    if (!updated_at) return std::unexpected(updated_at.error());
    saved.updated_at = *updated_at;
    return saved;
  }
};

struct EnvironmentTable {
  using Record = ComposerEnvironment;
  static constexpr std::string_view table = "environments";
  static constexpr std::array<std::string_view, 4> columns = {"id", "name", "created_at",
                                                              "updated_at"};
  static constexpr std::string_view order_by = "name ASC, id ASC";
  static constexpr std::string_view not_found = "environment {} was not found";

  static std::expected<void, std::string> validate(const Record& environment) {
    return check_name(environment.name, "environment");
  }

  static std::expected<void, StorageError> bind(sql::Statement& s, const Record& environment) {
    if (auto b = s.bind(1, environment.id.to_string()); !b) return b;
    if (auto b = s.bind(2, rule_table::trimmed(environment.name)); !b) return b;
    if (auto b = s.bind(3, format_time(environment.created_at)); !b) return b;
    return s.bind(4, format_time(environment.updated_at));
  }

  static std::expected<Record, StorageError> read_row(const sql::Row& row) {
    auto id = rule_table::read_id(row, "environment id");
    if (!id) return std::unexpected(id.error());
    auto name = row_get_string(row, "name");
    if (!name) return std::unexpected(name.error());
    auto created_at = rule_table::read_time(row, "created_at");
    if (!created_at) return std::unexpected(created_at.error());
    auto updated_at = rule_table::read_time(row, "updated_at");
    if (!updated_at) return std::unexpected(updated_at.error());
    return ComposerEnvironment{*id, std::move(*name), *created_at, *updated_at};
  }
};

constexpr std::string_view kSelectSavedRequestsOfCollection =
    "SELECT id, collection_id, name, method, url, headers_json, query_json, body, body_type, "
    "auth_json, sort_order, created_at, updated_at FROM saved_requests WHERE collection_id = ? "
    "ORDER BY sort_order ASC, name ASC, id ASC";
constexpr std::string_view kCollectionExists = "SELECT 1 FROM collections WHERE id = ?";
constexpr std::string_view kSelectVariables =
    "SELECT id, environment_id, key, value, is_secret, created_at FROM environment_variables "
    "WHERE environment_id = ? ORDER BY key ASC, id ASC";
constexpr std::string_view kDeleteVariables =
    "DELETE FROM environment_variables WHERE environment_id = ?";
constexpr std::string_view kInsertVariable =
    "INSERT INTO environment_variables (id, environment_id, key, value, is_secret, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";

// The first rule the list breaks, in list order.
std::expected<void, std::string> check_variables(
    const common::Uuid& environment_id, std::span<const StoredEnvironmentVariable> variables) {
  std::unordered_set<std::string_view> keys;
  for (const StoredEnvironmentVariable& variable : variables) {
    const std::size_t chars =
        common::code_point_count(common::trim_unicode_whitespace(variable.key));
    if (chars == 0) {
      return std::unexpected(std::string("environment variable key name must not be empty"));
    }
    if (chars > kMaxVariableKeyChars) {
      return std::unexpected(fmt::format(
          "environment variable key name is limited to {} characters", kMaxVariableKeyChars));
    }
    // Exactly as supplied: the callers trim keys before they get here.
    if (!keys.insert(variable.key).second) {
      return std::unexpected(fmt::format("duplicate environment variable key '{}'", variable.key));
    }
    if (variable.environment_id != environment_id) {
      return std::unexpected(
          std::string("environment variable belongs to a different environment"));
    }
  }
  return {};
}

std::expected<void, StorageError> insert_variable(sql::Connection& connection,
                                                  const StoredEnvironmentVariable& variable) {
  auto statement = connection.cached(kInsertVariable);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto b = s.bind(1, variable.id.to_string()); !b) return b;
  if (auto b = s.bind(2, variable.environment_id.to_string()); !b) return b;
  if (auto b = s.bind(3, variable.key); !b) return b;
  if (auto b = s.bind(4, variable.value); !b) return b;
  if (auto b = s.bind(5, rule_table::flag_value(variable.is_secret)); !b) return b;
  if (auto b = s.bind(6, format_time(variable.created_at)); !b) return b;
  return s.run();
}

}  // namespace

std::expected<Collection, StorageError> row_to_collection(const sql::Row& row) {
  return CollectionTable::read_row(row);
}

std::expected<SavedRequest, StorageError> row_to_saved_request(const sql::Row& row) {
  return SavedRequestTable::read_row(row);
}

std::expected<ComposerEnvironment, StorageError> row_to_environment(const sql::Row& row) {
  return EnvironmentTable::read_row(row);
}

std::expected<StoredEnvironmentVariable, StorageError> row_to_stored_environment_variable(
    const sql::Row& row) {
  auto id = rule_table::read_id(row, "environment variable id");
  if (!id) return std::unexpected(id.error());
  auto environment_id = read_uuid(row, "environment_id", "environment id");
  if (!environment_id) return std::unexpected(environment_id.error());
  auto key = row_get_string(row, "key");
  if (!key) return std::unexpected(key.error());
  auto value = row_get_string(row, "value");
  if (!value) return std::unexpected(value.error());
  auto is_secret = rule_table::read_flag(row, "is_secret");
  if (!is_secret) return std::unexpected(is_secret.error());
  auto created_at = rule_table::read_time(row, "created_at");
  if (!created_at) return std::unexpected(created_at.error());
  return StoredEnvironmentVariable{*id,        *environment_id, std::move(*key), std::move(*value),
                                   *is_secret, *created_at};
}

// ---------------------------------------------------------------------------------------------
// Collections

std::expected<std::vector<Collection>, StorageError> Storage::list_collections() const {
  return rule_table::list<CollectionTable>(*this);
}

std::expected<Collection, StorageError> Storage::get_collection(const common::Uuid& id) const {
  return rule_table::get<CollectionTable>(*this, id);
}

std::expected<void, StorageError> Storage::save_collection(const Collection& collection) const {
  return rule_table::save<CollectionTable>(*this, collection);
}

std::expected<bool, StorageError> Storage::delete_collection(const common::Uuid& id) const {
  return rule_table::remove<CollectionTable>(*this, id);
}

// ---------------------------------------------------------------------------------------------
// Saved requests

std::expected<std::vector<SavedRequest>, StorageError> Storage::list_saved_requests(
    std::optional<common::Uuid> collection_id) const {
  if (!collection_id) return rule_table::list<SavedRequestTable>(*this);
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectSavedRequestsOfCollection);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = (*statement)->bind(1, collection_id->to_string()); !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(**statement, SavedRequestTable::read_row);
}

std::expected<SavedRequest, StorageError> Storage::get_saved_request(const common::Uuid& id) const {
  return rule_table::get<SavedRequestTable>(*this, id);
}

namespace {

// The saved request's rules, the collection looked up on `connection`.
std::expected<void, StorageError> check_saved_request_on(sql::Connection& connection,
                                                         const SavedRequest& saved) {
  if (auto valid = SavedRequestTable::validate(saved); !valid) {
    return std::unexpected(StorageError::invalid_data(std::move(valid.error())));
  }
  if (saved.collection_id) {
    auto lookup = connection.cached(kCollectionExists);
    if (!lookup) return std::unexpected(lookup.error());
    if (auto bound = (*lookup)->bind(1, saved.collection_id->to_string()); !bound) {
      return std::unexpected(bound.error());
    }
    auto found = (*lookup)->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      return std::unexpected(StorageError::invalid_data(fmt::format(
          "saved request references missing collection {}", saved.collection_id->to_string())));
    }
  }
  return {};
}

}  // namespace

std::expected<void, StorageError> check_saved_request(const Storage& storage,
                                                      const SavedRequest& saved) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  return check_saved_request_on(**connection, saved);
}

// The collection lookup and the upsert are two statements without a transaction between them;
// should the collection go in between, the foreign key refuses the upsert (a Database error).
std::expected<void, StorageError> Storage::save_saved_request(const SavedRequest& saved) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  if (auto checked = check_saved_request_on(**connection, saved); !checked) return checked;
  auto statement = (*connection)->cached(rule_table::statements<SavedRequestTable>().upsert);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = SavedRequestTable::bind(**statement, saved); !bound) return bound;
  return (*statement)->run();
}

std::expected<bool, StorageError> Storage::delete_saved_request(const common::Uuid& id) const {
  return rule_table::remove<SavedRequestTable>(*this, id);
}

// ---------------------------------------------------------------------------------------------
// Environments and their variables

std::expected<std::vector<ComposerEnvironment>, StorageError> Storage::list_environments() const {
  return rule_table::list<EnvironmentTable>(*this);
}

std::expected<ComposerEnvironment, StorageError> Storage::get_environment(
    const common::Uuid& id) const {
  return rule_table::get<EnvironmentTable>(*this, id);
}

std::expected<void, StorageError> Storage::save_environment(
    const ComposerEnvironment& environment) const {
  return rule_table::save<EnvironmentTable>(*this, environment);
}

std::expected<bool, StorageError> Storage::delete_environment(const common::Uuid& id) const {
  return rule_table::remove<EnvironmentTable>(*this, id);
}

std::expected<std::vector<StoredEnvironmentVariable>, StorageError>
Storage::list_environment_variables(const common::Uuid& environment_id) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectVariables);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = (*statement)->bind(1, environment_id.to_string()); !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(**statement, row_to_stored_environment_variable);
}

// One transaction on one connection, so readers elsewhere see all old or all new variables;
// any failure rolls the whole replacement back.
std::expected<void, StorageError> Storage::replace_environment_variables(
    const common::Uuid& environment_id,
    std::span<const StoredEnvironmentVariable> variables) const {
  if (auto valid = check_variables(environment_id, variables); !valid) {
    return std::unexpected(StorageError::invalid_data(std::move(valid.error())));
  }
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = sql::Transaction::begin(**connection);
  if (!transaction) return std::unexpected(transaction.error());
  {
    auto remove = (*connection)->cached(kDeleteVariables);
    if (!remove) return std::unexpected(remove.error());
    if (auto bound = (*remove)->bind(1, environment_id.to_string()); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto ran = (*remove)->run(); !ran) return ran;
  }
  for (const StoredEnvironmentVariable& variable : variables) {
    if (auto inserted = insert_variable(**connection, variable); !inserted) return inserted;
  }
  return transaction->commit();
}

}  // namespace tamberlow::traffic_storage
