#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::traffic_rules {

// The request facts that rules match, taken once per request before any rule changes it.
struct MatchContext {
  std::string method;
  std::string url;
  std::string host;
  // Without the query.
  std::string path;
  std::vector<traffic_model::HeaderEntry> headers;
};

// One condition of a rule. The condition kinds arrive with the rule editor; until then a rule
// carries none and so never applies.
struct MatchCondition {
  friend bool operator==(const MatchCondition&, const MatchCondition&) = default;
};

struct RuleAction {
  friend bool operator==(const RuleAction&, const RuleAction&) = default;
};

// A user rule.
struct ProxyRule {
  common::Uuid id;
  std::string name;
  std::string description;
  bool enabled = true;
  std::int32_t priority = 0;
  std::vector<MatchCondition> matchers;
  std::vector<RuleAction> actions;
  common::Timestamp created_at{};
  common::Timestamp updated_at{};

  friend bool operator==(const ProxyRule&, const ProxyRule&) = default;
};

// A header edit of a rule: a value means set, no value means remove.
struct RuleHeaderOp {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const RuleHeaderOp&, const RuleHeaderOp&) = default;
};

// A response a rule serves itself (a mock, a local file or a block).
struct RuleMock {
  std::string rule;
  std::optional<common::Uuid> rule_id;
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// What the request rules ask of one request.
struct RequestRulePlan {
  std::optional<std::string> target_url;
  std::vector<RuleHeaderOp> request_header_ops;
  // Find and replace.
  std::optional<std::pair<std::string, std::string>> rewrite_body;
  // The summed delay of the applying rules.
  std::chrono::milliseconds delay{0};
  // The name of the blocking rule.
  std::optional<std::string> blocked_by;
  // A rule mock, or the text of the rule error that kept it from being built.
  std::optional<std::expected<RuleMock, std::string>> mock;
  // The name of a rule that asks for a request breakpoint.
  std::optional<std::string> breakpoint_rule;

  // Nothing to do: the request passes untouched.
  bool empty() const {
    return !target_url && request_header_ops.empty() && !rewrite_body && delay.count() == 0 &&
           !blocked_by && !mock && !breakpoint_rule;
  }
};

// What the response rules ask of one response.
struct ResponseRulePlan {
  std::vector<RuleHeaderOp> header_ops;
  std::optional<std::pair<std::string, std::string>> rewrite_body;
};

// Rules without conditions never apply, so a list of them gives the empty plan.
RequestRulePlan plan_request(std::span<const ProxyRule> rules, const MatchContext& context);
ResponseRulePlan plan_response(std::span<const ProxyRule> rules, const MatchContext& context,
                               std::uint16_t status);

}  // namespace tamberlow::traffic_rules
