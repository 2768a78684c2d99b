#include "tamberlow/traffic_rules/rules.hpp"

namespace tamberlow::traffic_rules {

RequestRulePlan plan_request(std::span<const ProxyRule> /*rules*/,
                             const MatchContext& /*context*/) {
  return {};
}

ResponseRulePlan plan_response(std::span<const ProxyRule> /*rules*/,
                               const MatchContext& /*context*/, std::uint16_t /*status*/) {
  return {};
}

}  // namespace tamberlow::traffic_rules
