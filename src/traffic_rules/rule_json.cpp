#include "tamberlow/traffic_rules/rule_json.hpp"

namespace tamberlow::traffic_rules {

namespace j = common::json;

std::string serialize_proxy_rule(const ProxyRule& rule) {
  return j::to_text(rule);
}

std::string serialize_match_condition(std::span<const MatchCondition> conditions) {
  return j::list_to_text(conditions);
}

std::string serialize_rule_action(std::span<const RuleAction> actions) {
  return j::list_to_text(actions);
}

std::expected<ProxyRule, j::JsonError> proxy_rule_from_json(std::string_view text) {
  return j::from_text<ProxyRule>(text);
}

std::expected<ProxyRule, j::JsonError> proxy_rule_from_value(const nlohmann::ordered_json& value) {
  return j::from_value<ProxyRule>(value);
}

std::expected<std::vector<MatchCondition>, j::JsonError> match_conditions_from_json(
    std::string_view text) {
  return j::from_text<std::vector<MatchCondition>>(text);
}

std::expected<std::vector<RuleAction>, j::JsonError> rule_actions_from_json(std::string_view text) {
  return j::from_text<std::vector<RuleAction>>(text);
}

std::expected<std::vector<MatchCondition>, j::JsonError> match_conditions_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<std::vector<MatchCondition>>(value);
}

std::expected<std::vector<RuleAction>, j::JsonError> rule_actions_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<std::vector<RuleAction>>(value);
}

std::expected<MatchCondition, j::JsonError> match_condition_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<MatchCondition>(value);
}

std::expected<RuleAction, j::JsonError> rule_action_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<RuleAction>(value);
}

std::expected<RuleHeader, j::JsonError> rule_header_from_json(const nlohmann::ordered_json& value) {
  return j::from_value<RuleHeader>(value);
}

// The writer's text always parses: it makes invalid UTF-8 lossy and writes no NaN.
nlohmann::json match_condition_to_value(std::span<const MatchCondition> conditions) {
  return nlohmann::json::parse(serialize_match_condition(conditions));
}

nlohmann::json rule_action_to_value(std::span<const RuleAction> actions) {
  return nlohmann::json::parse(serialize_rule_action(actions));
}

nlohmann::json rule_headers_to_value(std::span<const RuleHeader> headers) {
  return nlohmann::json::parse(j::list_to_text(headers));
}

}  // namespace tamberlow::traffic_rules
