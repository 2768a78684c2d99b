#pragma once

// The one JSON form of the rule records, used by the commands, the store's columns and the MCP
// server. Conditions and actions are objects tagged by `type`; a rule and a header also read as
// an array of their members in order.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/traffic_rules/rule.hpp"

namespace tamberlow::traffic_rules {

namespace rule_json_detail {
namespace j = common::json;

template <class R>
constexpr auto value_only(std::string_view name) {
  return j::record<R>(name, j::required("value", &R::value));
}
}  // namespace rule_json_detail

inline constexpr auto json_record(common::json::Tag<HostEquals>) {
  return rule_json_detail::value_only<HostEquals>("MatchCondition::HostEquals");
}
inline constexpr auto json_record(common::json::Tag<HostContains>) {
  return rule_json_detail::value_only<HostContains>("MatchCondition::HostContains");
}
inline constexpr auto json_record(common::json::Tag<PathStartsWith>) {
  return rule_json_detail::value_only<PathStartsWith>("MatchCondition::PathStartsWith");
}
inline constexpr auto json_record(common::json::Tag<MethodEquals>) {
  return rule_json_detail::value_only<MethodEquals>("MatchCondition::MethodEquals");
}
inline constexpr auto json_record(common::json::Tag<HeaderEquals>) {
  namespace j = common::json;
  return j::record<HeaderEquals>("MatchCondition::HeaderEquals",
                                 j::required("name", &HeaderEquals::name),
                                 j::required("value", &HeaderEquals::value));
}
inline constexpr auto json_record(common::json::Tag<StatusEquals>) {
  return rule_json_detail::value_only<StatusEquals>("MatchCondition::StatusEquals");
}
inline constexpr auto json_record(common::json::Tag<UrlContains>) {
  return rule_json_detail::value_only<UrlContains>("MatchCondition::UrlContains");
}

inline constexpr auto json_union(common::json::Tag<MatchCondition>) {
  namespace j = common::json;
  return j::tagged_union<MatchCondition>(
      "MatchCondition", "type", j::alternative<HostEquals>("hostEquals"),
      j::alternative<HostContains>("hostContains"),
      j::alternative<PathStartsWith>("pathStartsWith"),
      j::alternative<MethodEquals>("methodEquals"), j::alternative<HeaderEquals>("headerEquals"),
      j::alternative<StatusEquals>("statusEquals"), j::alternative<UrlContains>("urlContains"));
}

inline constexpr auto json_record(common::json::Tag<RuleHeader>) {
  namespace j = common::json;
  return j::record<RuleHeader>("RuleHeader", j::required("name", &RuleHeader::name),
                               j::required("value", &RuleHeader::value));
}

inline constexpr auto json_record(common::json::Tag<MapLocal>) {
  namespace j = common::json;
  return j::record<MapLocal>("RuleAction::MapLocal", j::required("path", &MapLocal::path),
                             j::defaulted("status", &MapLocal::status),
                             j::defaulted("headers", &MapLocal::headers),
                             j::optional("contentType", &MapLocal::content_type));
}
inline constexpr auto json_record(common::json::Tag<MockResponse>) {
  namespace j = common::json;
  return j::record<MockResponse>(
      "RuleAction::MockResponse", j::required("status", &MockResponse::status),
      j::defaulted("headers", &MockResponse::headers), j::defaulted("body", &MockResponse::body),
      j::optional("contentType", &MockResponse::content_type));
}
inline constexpr auto json_record(common::json::Tag<MapRemote>) {
  namespace j = common::json;
  return j::record<MapRemote>("RuleAction::MapRemote", j::required("scheme", &MapRemote::scheme),
                              j::required("host", &MapRemote::host),
                              j::required("port", &MapRemote::port));
}
inline constexpr auto json_record(common::json::Tag<RewriteUrl>) {
  return rule_json_detail::value_only<RewriteUrl>("RuleAction::RewriteUrl");
}
inline constexpr auto json_record(common::json::Tag<RewriteRequestHeader>) {
  namespace j = common::json;
  using R = RewriteRequestHeader;
  return j::record<R>("RuleAction::RewriteRequestHeader", j::required("name", &R::name),
                      j::optional("value", &R::value));
}
inline constexpr auto json_record(common::json::Tag<RewriteResponseHeader>) {
  namespace j = common::json;
  using R = RewriteResponseHeader;
  return j::record<R>("RuleAction::RewriteResponseHeader", j::required("name", &R::name),
                      j::optional("value", &R::value));
}
inline constexpr auto json_record(common::json::Tag<RewriteBody>) {
  namespace j = common::json;
  return j::record<RewriteBody>("RuleAction::RewriteBody", j::required("find", &RewriteBody::find),
                                j::required("replace", &RewriteBody::replace));
}
inline constexpr auto json_record(common::json::Tag<Block>) {
  return common::json::record<Block>("RuleAction::Block");
}
inline constexpr auto json_record(common::json::Tag<Delay>) {
  namespace j = common::json;
  return j::record<Delay>("RuleAction::Delay", j::required("milliseconds", &Delay::milliseconds));
}
inline constexpr auto json_record(common::json::Tag<Breakpoint>) {
  return common::json::record<Breakpoint>("RuleAction::Breakpoint");
}

inline constexpr auto json_union(common::json::Tag<RuleAction>) {
  namespace j = common::json;
  return j::tagged_union<RuleAction>(
      "RuleAction", "type", j::alternative<MapLocal>("mapLocal"),
      j::alternative<MockResponse>("mockResponse"), j::alternative<MapRemote>("mapRemote"),
      j::alternative<RewriteUrl>("rewriteUrl"),
      j::alternative<RewriteRequestHeader>("rewriteRequestHeader"),
      j::alternative<RewriteResponseHeader>("rewriteResponseHeader"),
      j::alternative<RewriteBody>("rewriteBody"), j::alternative<Block>("block"),
      j::alternative<Delay>("delay"), j::alternative<Breakpoint>("breakpoint"));
}

inline constexpr auto json_record(common::json::Tag<ProxyRule>) {
  namespace j = common::json;
  using R = ProxyRule;
  return j::record<R>("ProxyRule", j::required("id", &R::id), j::required("name", &R::name),
                      j::optional("description", &R::description),
                      j::required("enabled", &R::enabled), j::required("priority", &R::priority),
                      j::required("matchers", &R::matchers), j::required("actions", &R::actions),
                      j::required("createdAt", &R::created_at),
                      j::required("updatedAt", &R::updated_at));
}

// Compact text: members in declaration order, `type` first, absent optionals as null.
std::string serialize_proxy_rule(const ProxyRule& rule);
std::string serialize_match_condition(std::span<const MatchCondition> conditions);
std::string serialize_rule_action(std::span<const RuleAction> actions);

std::expected<ProxyRule, common::json::JsonError> proxy_rule_from_json(std::string_view text);
std::expected<ProxyRule, common::json::JsonError> proxy_rule_from_value(
    const nlohmann::ordered_json& value);
// The store's `match_json` and `actions_json` columns.
std::expected<std::vector<MatchCondition>, common::json::JsonError> match_conditions_from_json(
    std::string_view text);
std::expected<std::vector<RuleAction>, common::json::JsonError> rule_actions_from_json(
    std::string_view text);

std::expected<std::vector<MatchCondition>, common::json::JsonError> match_conditions_from_value(
    const nlohmann::ordered_json& value);
std::expected<std::vector<RuleAction>, common::json::JsonError> rule_actions_from_value(
    const nlohmann::ordered_json& value);
std::expected<MatchCondition, common::json::JsonError> match_condition_from_value(
    const nlohmann::ordered_json& value);
std::expected<RuleAction, common::json::JsonError> rule_action_from_value(
    const nlohmann::ordered_json& value);
std::expected<RuleHeader, common::json::JsonError> rule_header_from_json(
    const nlohmann::ordered_json& value);

// The same members as values whose objects keep their members ordered by key.
nlohmann::json match_condition_to_value(std::span<const MatchCondition> conditions);
nlohmann::json rule_action_to_value(std::span<const RuleAction> actions);
nlohmann::json rule_headers_to_value(std::span<const RuleHeader> headers);

}  // namespace tamberlow::traffic_rules
