#include "tamberlow/breakpoints/records.hpp"

#include <algorithm>

#include "tamberlow/common/text.hpp"

namespace tamberlow::breakpoints {

std::string_view phase_name(BreakpointPhase phase) {
  return phase == BreakpointPhase::Response ? "response" : "request";
}

std::expected<void, BreakpointError> BreakpointRule::validate() const {
  if (common::trim_unicode_whitespace(name).empty()) {
    return std::unexpected(BreakpointError::invalid("breakpoint name must not be empty"));
  }
  if (common::trim_unicode_whitespace(url_contains).empty()) {
    return std::unexpected(BreakpointError::invalid("URL contains must not be empty"));
  }
  if (method && common::trim_unicode_whitespace(*method).empty()) {
    return std::unexpected(BreakpointError::invalid("method must be empty or a valid HTTP method"));
  }
  return {};
}

bool BreakpointRule::matches(BreakpointPhase wanted, std::string_view request_method,
                             std::string_view url) const {
  if (!enabled || phase != wanted) return false;
  const auto fragment = common::trim_unicode_whitespace(url_contains);
  if (!fragment.empty() && url.find(fragment) == std::string_view::npos) return false;
  return !method || common::ascii_iequals(common::trim_unicode_whitespace(*method), request_method);
}

std::vector<const BreakpointRule*> BreakpointRule::execution_order(
    const std::vector<BreakpointRule>& rules) {
  std::vector<const BreakpointRule*> order;
  for (const auto& rule : rules) {
    if (rule.enabled) order.push_back(&rule);
  }
  // std::string compares as unsigned bytes, and a UUID's order is that of its bytes.
  std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    if (a->name != b->name) return a->name < b->name;
    return a->id < b->id;
  });
  return order;
}

}  // namespace tamberlow::breakpoints
