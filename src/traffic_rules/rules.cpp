#include "tamberlow/traffic_rules/rules.hpp"

#include <limits>
#include <string_view>
#include <variant>

namespace tamberlow::traffic_rules {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Stored rows are not validated again, so a delay may be anything up to 2^64-1 ms; every wait
// is capped anyway, the sum only has to stay large.
std::chrono::milliseconds add_saturating(std::chrono::milliseconds sum, std::uint64_t ms) {
  using Rep = std::chrono::milliseconds::rep;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  const auto have = static_cast<std::uint64_t>(sum.count());
  return std::chrono::milliseconds(static_cast<Rep>(ms >= kMax - have ? kMax : have + ms));
}

// mapRemote keeps the request's path and query: from the first "/" after "://", else "/".
std::string rest_of_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  const auto slash = url.find('/', scheme_end + 3);
  if (slash == std::string_view::npos) return "/";
  return std::string(url.substr(slash));
}

}  // namespace

RequestRulePlan plan_request(const RuleMatch& applying, const MatchContext& request) {
  RequestRulePlan plan;
  for (const ProxyRule* rule : applying.request_rules()) {
    for (const RuleAction& action : rule->actions) {
      const bool complete = std::visit(
          Overloaded{
              [&](const MapLocal& a) {
                plan.map_local = MapLocalLoad{rule->name, rule->id, a, plan.delay};
                return true;
              },
              [&](const MockResponse& a) {
                MockPlan mock{rule->name, rule->id,  a.status, a.headers, std::string(kTextPlain),
                              a.body,     plan.delay};
                if (a.content_type) {
                  mock.content_type = *a.content_type;
                } else if (auto named = header_value(a.headers, "content-type")) {
                  mock.content_type = std::move(*named);
                }
                plan.mock = std::move(mock);
                return true;
              },
              [&](const Block&) {
                plan.blocked_by = rule->name;
                return true;
              },
              [&](const MapRemote& a) {
                if (!plan.target_url) {
                  plan.target_url = a.scheme + "://" + a.host + ":" + std::to_string(a.port) +
                                    rest_of_url(request.url);
                }
                return false;
              },
              [&](const RewriteUrl& a) {
                if (!plan.target_url) plan.target_url = a.value;
                return false;
              },
              [&](const RewriteRequestHeader& a) {
                plan.request_header_ops.push_back({a.name, a.value});
                return false;
              },
              [&](const RewriteResponseHeader& a) {
                plan.response_header_ops.push_back({a.name, a.value});
                return false;
              },
              [&](const RewriteBody& a) {
                if (!plan.rewrite_body) plan.rewrite_body = BodyRewrite{a.find, a.replace};
                return false;
              },
              [&](const Delay& a) {
                plan.delay = add_saturating(plan.delay, a.milliseconds);
                return false;
              },
              [&](const Breakpoint&) {
                if (!plan.breakpoint_rule) plan.breakpoint_rule = rule->name;
                return false;
              },
          },
          action);
      if (complete) return plan;
    }
  }
  return plan;
}

ResponsePlan plan_response(const RuleMatch& applying, std::uint16_t status) {
  ResponsePlan plan;
  for (const ProxyRule* rule : applying.response_rules(status)) {
    for (const RuleAction& action : rule->actions) {
      if (const auto* header = std::get_if<RewriteResponseHeader>(&action)) {
        plan.header_ops.push_back({header->name, header->value});
      } else if (const auto* body = std::get_if<RewriteBody>(&action)) {
        if (!plan.body_rewrite) plan.body_rewrite = BodyRewrite{body->find, body->replace};
      }
    }
  }
  return plan;
}

MockPlan block_mock(const std::string& rule, std::chrono::milliseconds delay) {
  return MockPlan{rule,
                  std::nullopt,
                  403,
                  {{"content-type", std::string(kTextPlain)}},
                  std::string(kTextPlain),
                  "Blocked by Tamberlow rule: " + rule,
                  delay};
}

MockPlan rule_error_mock(const std::string& error, std::chrono::milliseconds delay) {
  return MockPlan{"Rule error",
                  std::nullopt,
                  500,
                  {},
                  std::string(kTextPlain),
                  "Tamberlow rule error: " + error,
                  delay};
}

}  // namespace tamberlow::traffic_rules
