#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_rules/rule.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"

namespace tamberlow::traffic_rules {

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
  std::vector<HeaderOp> request_header_ops;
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
  std::vector<HeaderOp> header_ops;
  std::optional<std::pair<std::string, std::string>> rewrite_body;
};

// The plans of the rules a request matched (`RuleSet::match`), in execution order; empty until
// the pipeline carries the rules out.
RequestRulePlan plan_request(const RuleMatch& applying, const MatchContext& request);
ResponseRulePlan plan_response(const RuleMatch& applying, std::uint16_t status);

}  // namespace tamberlow::traffic_rules
