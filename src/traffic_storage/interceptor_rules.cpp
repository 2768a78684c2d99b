#include "tamberlow/traffic_storage/interceptor_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "rule_table_internal.hpp"

namespace tamberlow::traffic_storage {

using interceptor::InterceptorAction;
using interceptor::InterceptorRule;

namespace {

constexpr std::string_view kSelectEnabled = "SELECT enabled FROM interceptor_state WHERE id = 1";
constexpr std::string_view kUpsertEnabled =
    "INSERT INTO interceptor_state (id, enabled, updated_at) VALUES (1, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, updated_at = excluded.updated_at";

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return rule_table::trimmed(*text);
}

struct InterceptorRuleTable {
  using Record = InterceptorRule;
  static constexpr std::string_view table = "interceptor_rules";
  static constexpr std::array<std::string_view, 9> columns = {
      "id",          "name",   "enabled",    "action",    "host_pattern",
      "path_prefix", "method", "created_at", "updated_at"};
  static constexpr std::string_view order_by = "enabled DESC, name ASC, id ASC";
  static constexpr std::string_view not_found = "interceptor rule {} was not found";

  static std::expected<void, std::string> validate(const Record& rule) {
    if (auto valid = rule.validate(); !valid) return std::unexpected(valid.error().message());
    return {};
  }

  static std::expected<void, StorageError> bind(sql::Statement& s, const Record& rule) {
    const std::string_view action = rule.action == InterceptorAction::Block ? "block" : "allow";
    if (auto b = s.bind(1, rule.id.to_string()); !b) return b;
    if (auto b = s.bind(2, rule_table::trimmed(rule.name)); !b) return b;
    if (auto b = s.bind(3, rule_table::flag_value(rule.enabled)); !b) return b;
    if (auto b = s.bind(4, action); !b) return b;
    if (auto b = s.bind(5, rule_table::trimmed(rule.host_pattern)); !b) return b;
    if (auto b = s.bind(6, trimmed(rule.path_prefix)); !b) return b;
    if (auto b = s.bind(7, trimmed(rule.method)); !b) return b;
    if (auto b = s.bind(8, format_time(rule.created_at)); !b) return b;
    return s.bind(9, format_time(rule.updated_at));
  }

  static std::expected<Record, StorageError> read_row(const sql::Row& row) {
    InterceptorRule rule;
    auto action = row_get_string(row, "action");
    if (!action) return std::unexpected(action.error());
    if (*action == "allow") {
      rule.action = InterceptorAction::Allow;
    } else if (*action == "block") {
      rule.action = InterceptorAction::Block;
    } else {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("invalid interceptor action '{}'", *action)));
    }
    if (auto common = rule_table::read_common_columns(row, "interceptor rule id", rule); !common) {
      return std::unexpected(common.error());
    }
    auto host_pattern = row_get_string(row, "host_pattern");
    if (!host_pattern) return std::unexpected(host_pattern.error());
    rule.host_pattern = std::move(*host_pattern);
    auto path_prefix = row_get_optional_string(row, "path_prefix");
    if (!path_prefix) return std::unexpected(path_prefix.error());
    rule.path_prefix = std::move(*path_prefix);
    auto method = row_get_optional_string(row, "method");
    if (!method) return std::unexpected(method.error());
    rule.method = std::move(*method);
    return rule;
  }
};

}  // namespace

std::expected<std::vector<InterceptorRule>, StorageError> list_interceptor_rules(
    const Storage& storage) {
  return rule_table::list<InterceptorRuleTable>(storage);
}

std::expected<InterceptorRule, StorageError> get_interceptor_rule(const Storage& storage,
                                                                  const common::Uuid& id) {
  return rule_table::get<InterceptorRuleTable>(storage, id);
}

std::expected<void, StorageError> save_interceptor_rule(const Storage& storage,
                                                        const InterceptorRule& rule) {
  return rule_table::save<InterceptorRuleTable>(storage, rule);
}

std::expected<bool, StorageError> delete_interceptor_rule(const Storage& storage,
                                                          const common::Uuid& id) {
  return rule_table::remove<InterceptorRuleTable>(storage, id);
}

std::expected<InterceptorRule, StorageError> set_interceptor_rule_enabled(const Storage& storage,
                                                                          const common::Uuid& id,
                                                                          bool enabled) {
  return rule_table::set_enabled<InterceptorRuleTable>(storage, id, enabled);
}

std::expected<InterceptorRule, StorageError> row_to_interceptor_rule(const sql::Row& row) {
  return InterceptorRuleTable::read_row(row);
}

std::expected<bool, StorageError> interceptor_enabled(const Storage& storage) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectEnabled);
  if (!statement) return std::unexpected(statement.error());
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  // A fresh database has no row: the gate starts off.
  if (!*stepped) return false;
  return rule_table::read_flag((*statement)->row(), "enabled");
}

std::expected<void, StorageError> set_interceptor_enabled(const Storage& storage, bool enabled) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kUpsertEnabled);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto b = s.bind(1, rule_table::flag_value(enabled)); !b) return b;
  if (auto b = s.bind(2, format_time(storage.now())); !b) return b;
  return s.run();
}

}  // namespace tamberlow::traffic_storage
