#include "tamberlow/traffic_storage/proxy_rules.hpp"

#include <array>
#include <string_view>

#include "rule_table_internal.hpp"
#include "tamberlow/traffic_rules/rule_json.hpp"

namespace tamberlow::traffic_storage {

using traffic_rules::ProxyRule;

namespace {

struct ProxyRuleTable {
  using Record = ProxyRule;
  static constexpr std::string_view table = "proxy_rules";
  static constexpr std::array<std::string_view, 9> columns = {
      "id",         "name",         "description", "enabled",   "priority",
      "match_json", "actions_json", "created_at",  "updated_at"};
  static constexpr std::string_view order_by = "enabled DESC, priority ASC, name ASC, id ASC";
  static constexpr std::string_view not_found = "rule {} was not found";

  static std::expected<void, std::string> validate(const Record& rule) { return rule.validate(); }

  static std::expected<void, StorageError> bind(sql::Statement& s, const Record& rule) {
    // The writer cannot fail: it makes invalid UTF-8 lossy and knows every variant.
    const std::string matchers = traffic_rules::serialize_match_condition(rule.matchers);
    const std::string actions = traffic_rules::serialize_rule_action(rule.actions);
    if (auto b = s.bind(1, rule.id.to_string()); !b) return b;
    if (auto b = s.bind(2, rule_table::trimmed(rule.name)); !b) return b;
    if (auto b = s.bind(3, rule.description); !b) return b;
    if (auto b = s.bind(4, rule_table::flag_value(rule.enabled)); !b) return b;
    if (auto b = s.bind(5, static_cast<std::int64_t>(rule.priority)); !b) return b;
    if (auto b = s.bind(6, matchers); !b) return b;
    if (auto b = s.bind(7, actions); !b) return b;
    if (auto b = s.bind(8, format_time(rule.created_at)); !b) return b;
    return s.bind(9, format_time(rule.updated_at));
  }

  static std::expected<Record, StorageError> read_row(const sql::Row& row) {
    auto match_json = row_get_string(row, "match_json");
    if (!match_json) return std::unexpected(match_json.error());
    auto actions_json = row_get_string(row, "actions_json");
    if (!actions_json) return std::unexpected(actions_json.error());
    auto matchers = traffic_rules::match_conditions_from_json(*match_json);
    if (!matchers) return std::unexpected(serialization_error(matchers.error()));
    auto actions = traffic_rules::rule_actions_from_json(*actions_json);
    if (!actions) return std::unexpected(serialization_error(actions.error()));
    auto id = rule_table::read_id(row, "rule id");
    if (!id) return std::unexpected(id.error());
    auto name = row_get_string(row, "name");
    if (!name) return std::unexpected(name.error());
    auto description = row_get_optional_string(row, "description");
    if (!description) return std::unexpected(description.error());
    auto enabled = rule_table::read_flag(row, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto priority = rule_table::read_priority(row, "priority", "invalid rule priority");
    if (!priority) return std::unexpected(priority.error());
    auto created_at = rule_table::read_time(row, "created_at");
    if (!created_at) return std::unexpected(created_at.error());
    auto updated_at = rule_table::read_time(row, "updated_at");
    if (!updated_at) return std::unexpected(updated_at.error());
    return ProxyRule{*id,        std::move(*name),     std::move(*description), *enabled,
                     *priority,  std::move(*matchers), std::move(*actions),     *created_at,
                     *updated_at};
  }
};

}  // namespace

std::expected<std::vector<ProxyRule>, StorageError> list_rules(const Storage& storage) {
  return rule_table::list<ProxyRuleTable>(storage);
}

std::expected<ProxyRule, StorageError> get_rule(const Storage& storage, const common::Uuid& id) {
  return rule_table::get<ProxyRuleTable>(storage, id);
}

std::expected<void, StorageError> save_rule(const Storage& storage, const ProxyRule& rule) {
  return rule_table::save<ProxyRuleTable>(storage, rule);
}

std::expected<bool, StorageError> delete_rule(const Storage& storage, const common::Uuid& id) {
  return rule_table::remove<ProxyRuleTable>(storage, id);
}

std::expected<ProxyRule, StorageError> set_rule_enabled(const Storage& storage,
                                                        const common::Uuid& id, bool enabled) {
  return rule_table::set_enabled<ProxyRuleTable>(storage, id, enabled);
}

std::expected<ProxyRule, StorageError> row_to_rule(const sql::Row& row) {
  return ProxyRuleTable::read_row(row);
}

}  // namespace tamberlow::traffic_storage
