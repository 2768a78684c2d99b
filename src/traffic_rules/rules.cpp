#include "tamberlow/traffic_rules/rules.hpp"

namespace tamberlow::traffic_rules {

RequestRulePlan plan_request(const RuleMatch& /*applying*/, const MatchContext& /*request*/) {
  return {};
}

ResponseRulePlan plan_response(const RuleMatch& /*applying*/, std::uint16_t /*status*/) {
  return {};
}

}  // namespace tamberlow::traffic_rules
