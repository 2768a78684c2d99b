#include "tamberlow/breakpoints/broker.hpp"

#include <mutex>

#include "tamberlow/common/text.hpp"

namespace tamberlow::breakpoints {

void BreakpointBroker::set_rules(std::vector<BreakpointRule> rules) {
  std::unique_lock lock(mutex_);
  rules_ = std::move(rules);
}

bool BreakpointBroker::should_pause(BreakpointPhase phase, std::string_view method,
                                    std::string_view url) const {
  std::shared_lock lock(mutex_);
  for (const auto& rule : rules_) {
    if (!rule.enabled || rule.phase != phase) continue;
    if (url.find(rule.url_contains) == std::string_view::npos) continue;
    if (rule.method && common::ascii_lower(*rule.method) != common::ascii_lower(method)) continue;
    return true;
  }
  return false;
}

}  // namespace tamberlow::breakpoints
