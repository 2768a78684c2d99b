#include "tamberlow/traffic_rules/rule.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tamberlow/common/text.hpp"

namespace tamberlow::traffic_rules {

namespace {

constexpr std::size_t kMaxNameChars = 160;
constexpr std::size_t kMaxMockBodyBytes = 52428800;
constexpr std::uint64_t kMaxDelayMs = 60000;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (the fuzz build) does not deduce an aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

bool blank(std::string_view text) {
  return common::trim_unicode_whitespace(text).empty();
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool valid_status(std::uint16_t status) {
  return status >= 100 && status <= 599;
}

using Check = std::expected<void, std::string>;

Check fail(std::string message) {
  return std::unexpected(std::move(message));
}

Check check_condition(const MatchCondition& condition) {
  return std::visit(Overloaded{
                        [](const HeaderEquals& c) -> Check {
                          if (blank(c.name) || blank(c.value))
                            return fail("header matchers need a name and value");
                          return {};
                        },
                        [](const StatusEquals& c) -> Check {
                          if (!valid_status(c.value))
                            return fail("status matcher must be between 100 and 599");
                          return {};
                        },
                        [](const auto& c) -> Check {
                          if (blank(c.value)) return fail("matcher values must not be empty");
                          return {};
                        },
                    },
                    condition);
}

// Status, headers and content type, shared by the two answers a rule serves itself.
Check check_answer(std::uint16_t status, std::span<const RuleHeader> headers,
                   const std::optional<std::string>& content_type) {
  if (!valid_status(status)) return fail("mock status must be between 100 and 599");
  for (const RuleHeader& header : headers) {
    if (blank(header.name) || has_line_break(header.name) || has_line_break(header.value)) {
      return fail(fmt::format("header '{}' is invalid", header.name));
    }
  }
  if (content_type && has_line_break(*content_type)) {
    return fail("content type must not contain newlines");
  }
  return {};
}

Check check_header_rewrite(std::string_view name) {
  if (blank(name) || has_line_break(name)) return fail("rewrite header name is invalid");
  return {};
}

Check check_action(const RuleAction& action) {
  return std::visit(
      Overloaded{
          [](const MapLocal& a) -> Check {
            if (blank(a.path)) return fail("Map Local needs a file path");
            return check_answer(a.status, a.headers, a.content_type);
          },
          [](const MockResponse& a) -> Check {
            if (auto checked = check_answer(a.status, a.headers, a.content_type); !checked) {
              return checked;
            }
            if (a.body.size() > kMaxMockBodyBytes) {
              return fail("mock response body is limited to 50 MiB");
            }
            return {};
          },
          [](const MapRemote& a) -> Check {
            if ((a.scheme != "http" && a.scheme != "https") || blank(a.host) || a.port == 0) {
              return fail("Map Remote needs http/https, host, and port");
            }
            return {};
          },
          [](const RewriteUrl& a) -> Check {
            if (blank(a.value)) return fail("rewrite values must not be empty");
            return {};
          },
          [](const RewriteRequestHeader& a) { return check_header_rewrite(a.name); },
          [](const RewriteResponseHeader& a) { return check_header_rewrite(a.name); },
          [](const RewriteBody& a) -> Check {
            if (blank(a.find)) return fail("rewrite values must not be empty");
            return {};
          },
          [](const Delay& a) -> Check {
            if (a.milliseconds > kMaxDelayMs) return fail("delay is limited to 60 seconds");
            return {};
          },
          [](const Block&) -> Check { return {}; },
          [](const Breakpoint&) -> Check { return {}; },
      },
      action);
}

bool is_status_condition(const MatchCondition& condition) {
  return std::holds_alternative<StatusEquals>(condition);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

std::expected<void, std::string> ProxyRule::validate() const {
  if (blank(name)) return fail("rule name must not be empty");
  if (common::code_point_count(name) > kMaxNameChars) {
    return fail("rule name must be 160 characters or fewer");
  }
  if (matchers.empty()) return fail("at least one matcher is required");
  if (actions.empty()) return fail("at least one action is required");
  for (const MatchCondition& condition : matchers) {
    if (auto checked = check_condition(condition); !checked) return checked;
  }
  for (const RuleAction& action : actions) {
    if (auto checked = check_action(action); !checked) return checked;
  }
  const bool on_status = std::any_of(matchers.begin(), matchers.end(), is_status_condition);
  const bool response_only = std::all_of(actions.begin(), actions.end(), [](const RuleAction& a) {
    return std::holds_alternative<RewriteResponseHeader>(a) ||
           std::holds_alternative<RewriteBody>(a);
  });
  if (on_status && !response_only) {
    return fail(
        "rules with a status matcher only support rewriteResponseHeader and rewriteBody "
        "actions");
  }
  return {};
}

std::vector<const ProxyRule*> ProxyRule::execution_order(std::span<const ProxyRule> rules) {
  std::vector<const ProxyRule*> order;
  for (const ProxyRule& rule : rules) {
    if (rule.enabled) order.push_back(&rule);
  }
  // std::string compares by char_traits<char>, which orders bytes as unsigned.
  std::stable_sort(order.begin(), order.end(), [](const ProxyRule* a, const ProxyRule* b) {
    if (a->priority != b->priority) return a->priority < b->priority;
    if (a->name != b->name) return a->name < b->name;
    return a->id < b->id;
  });
  return order;
}

bool matches(const MatchCondition& condition, const MatchContext& request) {
  const auto trimmed = [](std::string_view value) {
    return common::trim_unicode_whitespace(value);
  };
  return std::visit(
      Overloaded{
          [&](const HostEquals& c) {
            return common::ascii_iequals(trimmed(c.value), request.host);
          },
          [&](const HostContains& c) {
            return contains(common::ascii_lower(request.host),
                            common::ascii_lower(trimmed(c.value)));
          },
          [&](const PathStartsWith& c) { return request.path.starts_with(trimmed(c.value)); },
          [&](const MethodEquals& c) {
            return common::ascii_iequals(trimmed(c.value), request.method);
          },
          [&](const HeaderEquals& c) {
            for (const traffic_model::HeaderEntry& header : request.headers) {
              if (common::ascii_iequals(header.name, c.name))
                return header.value == trimmed(c.value);
            }
            return false;
          },
          [](const StatusEquals&) { return false; },
          [&](const UrlContains& c) { return contains(request.url, trimmed(c.value)); },
      },
      condition);
}

bool applies_to_request(const ProxyRule& rule, const MatchContext& request) {
  return std::all_of(rule.matchers.begin(), rule.matchers.end(), [&](const MatchCondition& c) {
    return !is_status_condition(c) && matches(c, request);
  });
}

bool applies_to_response(const ProxyRule& rule, const MatchContext& request, std::uint16_t status) {
  return std::all_of(rule.matchers.begin(), rule.matchers.end(), [&](const MatchCondition& c) {
    if (const auto* on_status = std::get_if<StatusEquals>(&c)) return on_status->value == status;
    return matches(c, request);
  });
}

std::optional<std::string> header_value(std::span<const RuleHeader> headers,
                                        std::string_view name) {
  for (const RuleHeader& header : headers) {
    if (common::ascii_iequals(header.name, name)) return header.value;
  }
  return std::nullopt;
}

}  // namespace tamberlow::traffic_rules
