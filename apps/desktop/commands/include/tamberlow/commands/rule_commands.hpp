#pragma once

// The commands that manage what changes traffic: proxy rules, breakpoints and the interceptor.
// Each change is written to the store first and then reaches the engine's copy at once.
//
// The save paths are open to other callers (the MCP actions): every writer of a table goes
// through its kind's write lock in AppState, which keeps the copy in memory in step with the
// table when writes race.

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "tamberlow/breakpoints/records.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/interceptor/broker.hpp"
#include "tamberlow/interceptor/rules.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_rules/rule.hpp"

namespace tamberlow::commands {

void register_rule_commands(ipc::CommandRegistry& registry);
void register_breakpoint_commands(ipc::CommandRegistry& registry);
void register_interceptor_commands(ipc::CommandRegistry& registry);

// Validates, stores (creation time kept for a stored id, both times now for a new one) and
// patches the shared list in place or at its end. Answers the rule as built.
boost::asio::awaitable<ipc::Result<traffic_rules::ProxyRule>> save_proxy_rule(
    desktop::AppState& state, traffic_rules::ProxyRule rule);
// Validates, stores with the times as above and gives the broker the stored list.
boost::asio::awaitable<ipc::Result<breakpoints::BreakpointRule>> save_breakpoint_rule(
    desktop::AppState& state, breakpoints::BreakpointRule rule);
// Normalizes, validates, stores with the times as above and gives the broker the stored list.
boost::asio::awaitable<ipc::Result<interceptor::InterceptorRule>> save_interceptor_rule(
    desktop::AppState& state, interceptor::InterceptorRule rule);

// What get_interceptor_state answers.
struct InterceptorStateView {
  bool enabled = false;
  std::vector<interceptor::InterceptorRule> rules;
  std::vector<interceptor::PendingRequest> pending;
};

// The user's answer for one held request; `remember` also stores a rule for its host.
struct ResolveInterceptorDecision {
  bool allow = false;
  std::optional<interceptor::InterceptorAction> remember;
};

inline constexpr auto json_record(common::json::Tag<InterceptorStateView>) {
  namespace j = common::json;
  using R = InterceptorStateView;
  return j::record<R>("InterceptorStateView", j::required("enabled", &R::enabled),
                      j::required("rules", &R::rules), j::required("pending", &R::pending));
}

inline constexpr auto json_record(common::json::Tag<ResolveInterceptorDecision>) {
  namespace j = common::json;
  using R = ResolveInterceptorDecision;
  return j::record<R>("ResolveInterceptorDecision", j::required("allow", &R::allow),
                      j::optional("remember", &R::remember));
}

}  // namespace tamberlow::commands
