#include "tamberlow/traffic_storage/breakpoint_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "rule_table_internal.hpp"
#include "tamberlow/common/json.hpp"

namespace tamberlow::traffic_storage {

using breakpoints::BreakpointPhase;
using breakpoints::BreakpointRule;

namespace {

// {"method":...,"urlContains":...}, method first; both texts as the rule holds them.
std::string match_json(const BreakpointRule& rule) {
  nlohmann::ordered_json match = nlohmann::ordered_json::object();
  match["method"] = rule.method ? nlohmann::ordered_json(*rule.method) : nlohmann::ordered_json();
  match["urlContains"] = rule.url_contains;
  return common::json::write_dynamic(match);
}

struct BreakpointTable {
  using Record = BreakpointRule;
  static constexpr std::string_view table = "breakpoints";
  static constexpr std::array<std::string_view, 7> columns = {
      "id", "name", "enabled", "phase", "match_json", "created_at", "updated_at"};
  static constexpr std::string_view order_by = "enabled DESC, name ASC, id ASC";
  static constexpr std::string_view not_found = "breakpoint {} was not found";

  static std::expected<void, std::string> validate(const Record& rule) {
    if (auto valid = rule.validate(); !valid) return std::unexpected(valid.error().to_string());
    return {};
  }

  static std::expected<void, StorageError> bind(sql::Statement& s, const Record& rule) {
    if (auto b = s.bind(1, rule.id.to_string()); !b) return b;
    if (auto b = s.bind(2, rule_table::trimmed(rule.name)); !b) return b;
    if (auto b = s.bind(3, rule_table::flag_value(rule.enabled)); !b) return b;
    if (auto b = s.bind(4, breakpoints::phase_name(rule.phase)); !b) return b;
    if (auto b = s.bind(5, match_json(rule)); !b) return b;
    if (auto b = s.bind(6, format_time(rule.created_at)); !b) return b;
    return s.bind(7, format_time(rule.updated_at));
  }

  static std::expected<Record, StorageError> read_row(const sql::Row& row) {
    BreakpointRule rule;
    auto phase = row_get_string(row, "phase");
    if (!phase) return std::unexpected(phase.error());
    if (*phase == "request") {
      rule.phase = BreakpointPhase::Request;
    } else if (*phase == "response") {
      rule.phase = BreakpointPhase::Response;
    } else {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("invalid breakpoint phase '{}'", *phase)));
    }
    auto match_text = row_get_string(row, "match_json");
    if (!match_text) return std::unexpected(match_text.error());
    auto match = common::json::parse_dynamic(*match_text);
    if (!match) return std::unexpected(serialization_error(match.error()));
    // Written by other versions or by hand: members of another type read as absent.
    if (match->is_object()) {
      if (auto it = match->find("urlContains"); it != match->end() && it->is_string()) {
        rule.url_contains = it->get<std::string>();
      }
      if (auto it = match->find("method"); it != match->end() && it->is_string()) {
        rule.method = it->get<std::string>();
      }
    }
    if (auto common = rule_table::read_common_columns(row, "breakpoint id", rule); !common) {
      return std::unexpected(common.error());
    }
    return rule;
  }
};

}  // namespace

std::expected<std::vector<BreakpointRule>, StorageError> list_breakpoint_rules(
    const Storage& storage) {
  return rule_table::list<BreakpointTable>(storage);
}

std::expected<BreakpointRule, StorageError> get_breakpoint_rule(const Storage& storage,
                                                                const common::Uuid& id) {
  return rule_table::get<BreakpointTable>(storage, id);
}

std::expected<void, StorageError> save_breakpoint_rule(const Storage& storage,
                                                       const BreakpointRule& rule) {
  return rule_table::save<BreakpointTable>(storage, rule);
}

std::expected<bool, StorageError> delete_breakpoint_rule(const Storage& storage,
                                                         const common::Uuid& id) {
  return rule_table::remove<BreakpointTable>(storage, id);
}

std::expected<BreakpointRule, StorageError> set_breakpoint_enabled(const Storage& storage,
                                                                   const common::Uuid& id,
                                                                   bool enabled) {
  return rule_table::set_enabled<BreakpointTable>(storage, id, enabled);
}

std::expected<BreakpointRule, StorageError> row_to_breakpoint_rule(const sql::Row& row) {
  return BreakpointTable::read_row(row);
}

}  // namespace tamberlow::traffic_storage
