#include "tamberlow/interceptor/rules.hpp"

#include <algorithm>
#include <utility>

#include "tamberlow/common/text.hpp"

namespace tamberlow::interceptor {

namespace {

using common::trim_unicode_whitespace;

constexpr std::size_t kMaxNameChars = 160;

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_label_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Every way a pattern can fail shares one message, so only the accepted shapes are spelled out:
// "*", or an optional leading "*." before dot-separated labels of letters, digits, '-' and '_'.
// White space, '/', ':' and any further '*' all fall outside the label characters.
bool is_valid_host_pattern(std::string_view pattern) {
  if (pattern == "*") return true;
  if (pattern.starts_with("*.")) pattern.remove_prefix(2);
  if (pattern.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = pattern.find('.', start);
    std::string_view label = pattern.substr(start, dot - start);
    if (label.empty() || !std::ranges::all_of(label, is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string normalize_host(std::string_view text) {
  text = trim_unicode_whitespace(text);
  while (text.ends_with('.')) text.remove_suffix(1);
  return common::ascii_lower(text);
}

}  // namespace

InterceptorError InterceptorError::invalid_rule(std::string reason) {
  return {InterceptorErrorKind::InvalidRule, std::move(reason)};
}
InterceptorError InterceptorError::not_waiting(const common::Uuid& id) {
  return {InterceptorErrorKind::NotWaiting, id.to_string()};
}
InterceptorError InterceptorError::decision_channel_closed() {
  return {InterceptorErrorKind::DecisionChannelClosed, {}};
}

std::string InterceptorError::message() const {
  switch (kind_) {
    case InterceptorErrorKind::InvalidRule:
      return "invalid interceptor rule: " + detail_;
    case InterceptorErrorKind::NotWaiting:
      return "interceptor request " + detail_ + " is no longer waiting";
    case InterceptorErrorKind::DecisionChannelClosed:
      return "interceptor decision channel closed";
  }
  return detail_;
}

std::expected<void, InterceptorError> InterceptorRule::validate() const {
  auto fail = [](const char* reason) {
    return std::unexpected(InterceptorError::invalid_rule(reason));
  };
  std::string_view trimmed_name = trim_unicode_whitespace(name);
  if (trimmed_name.empty()) return fail("rule name must not be empty");
  if (common::code_point_count(trimmed_name) > kMaxNameChars)
    return fail("rule name must be 160 characters or fewer");

  std::string_view pattern = trim_unicode_whitespace(host_pattern);
  if (pattern.empty()) return fail("host pattern must not be empty");
  if (!is_valid_host_pattern(pattern))
    return fail("host pattern must be a hostname such as api.example.com, *.example.com, or *");

  if (path_prefix) {
    std::string_view prefix = trim_unicode_whitespace(*path_prefix);
    if (!prefix.starts_with('/')) return fail("path prefix must be empty or start with '/'");
    // Looked for in the untrimmed text: trimming would hide a trailing line break.
    if (path_prefix->find_first_of("\r\n") != std::string::npos)
      return fail("path prefix must not contain newlines");
  }
  if (method) {
    std::string_view trimmed_method = trim_unicode_whitespace(*method);
    if (trimmed_method.empty() || !std::ranges::all_of(trimmed_method, is_ascii_letter))
      return fail("method must be empty or contain only letters");
  }
  return {};
}

bool host_matches(std::string_view pattern, std::string_view host) {
  const std::string p = normalize_host(pattern);
  const std::string h = normalize_host(host);
  if (p == "*") return true;
  if (p.starts_with("*.")) {
    std::string_view suffix = std::string_view(p).substr(2);
    return h.size() > suffix.size() && h.ends_with(suffix) &&
           h[h.size() - suffix.size() - 1] == '.';
  }
  return h == p;
}

bool InterceptorRule::matches(std::string_view request_method, std::string_view host,
                              std::string_view path) const {
  if (!enabled) return false;
  if (!host_matches(host_pattern, host)) return false;
  if (path_prefix && !path.starts_with(trim_unicode_whitespace(*path_prefix))) return false;
  if (method) {
    std::string_view wanted = trim_unicode_whitespace(*method);
    // An empty method matches nothing, not every method.
    if (wanted.empty() || !common::ascii_iequals(wanted, request_method)) return false;
  }
  return true;
}

std::vector<const InterceptorRule*> InterceptorRule::execution_order(
    std::span<const InterceptorRule> rules) {
  std::vector<const InterceptorRule*> order;
  order.reserve(rules.size());
  for (const InterceptorRule& rule : rules) {
    if (rule.enabled) order.push_back(&rule);
  }
  // std::string compares as unsigned bytes; Uuid orders by its 16 bytes.
  std::ranges::stable_sort(order, [](const InterceptorRule* a, const InterceptorRule* b) {
    if (int c = a->name.compare(b->name); c != 0) return c < 0;
    return a->id < b->id;
  });
  return order;
}

RuleVerdict decide(std::span<const InterceptorRule* const> ordered, std::string_view method,
                   std::string_view host, std::string_view path) {
  bool allowed = false;
  for (const InterceptorRule* rule : ordered) {
    if (!rule->matches(method, host, path)) continue;
    if (rule->action == InterceptorAction::Block) return {RuleVerdict::Kind::Block, rule->name};
    allowed = true;
  }
  return {allowed ? RuleVerdict::Kind::Allow : RuleVerdict::Kind::Hold, {}};
}

}  // namespace tamberlow::interceptor
