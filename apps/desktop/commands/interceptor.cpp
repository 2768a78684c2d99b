// The interceptor commands: its flag, its remembered rules and the held requests. The rules in
// the broker are replaced by the whole stored list after each change; the flag is written to
// the store before the broker.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "save_with_times.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/rule_commands.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/interceptor_rules.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
namespace storage = traffic_storage;
using desktop::AppState;
using interceptor::InterceptorAction;
using interceptor::InterceptorDecision;
using interceptor::InterceptorRule;

constexpr std::string_view kInvalidRuleId = "invalid interceptor rule id";

CommandError map_interceptor(const interceptor::InterceptorError& error) {
  return CommandError::with(code::kInterceptor, error.message());
}

// Reads the stored rules into the broker. Called with the interceptor write lock held.
asio::awaitable<ipc::Result<void>> refresh_interceptor_rules(AppState& state) {
  auto task = [store = state.storage] { return storage::list_interceptor_rules(store); };
  auto listed = co_await state.blocking().run(std::move(task));
  if (!listed) co_return std::unexpected(map_storage(listed.error()));
  state.interceptor->set_rules(std::move(*listed));
  co_return ipc::Result<void>{};
}

asio::awaitable<ipc::Result<InterceptorStateView>> get_interceptor_state(ipc::Context&,
                                                                         AppState& state) {
  InterceptorStateView view;
  view.enabled = state.interceptor->enabled();
  view.rules = state.interceptor->rules();
  view.pending = state.interceptor->list_paused();
  co_return view;
}

asio::awaitable<ipc::Result<bool>> set_interceptor_enabled(ipc::Context&, AppState& state,
                                                           bool enabled) {
  {
    auto held = co_await state.interceptor_writes.acquire();
    auto task = [store = state.storage, enabled] {
      return storage::set_interceptor_enabled(store, enabled);
    };
    auto stored = co_await state.blocking().run(std::move(task));
    if (!stored) co_return std::unexpected(map_storage(stored.error()));
    state.interceptor->set_enabled(enabled);
  }
  if (!enabled) state.interceptor->release_all(InterceptorDecision::Allow);
  co_return enabled;
}

asio::awaitable<ipc::Result<InterceptorRule>> save_rule(ipc::Context&, AppState& state,
                                                        InterceptorRule rule) {
  co_return co_await save_interceptor_rule(state, std::move(rule));
}

asio::awaitable<ipc::Result<bool>> delete_interceptor_rule(ipc::Context&, AppState& state,
                                                           std::string rule_id) {
  auto id = parse_id(rule_id, kInvalidRuleId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.interceptor_writes.acquire();
  auto task = [store = state.storage, id = *id] {
    return storage::delete_interceptor_rule(store, id);
  };
  auto deleted = co_await state.blocking().run(std::move(task));
  if (!deleted) co_return std::unexpected(map_storage(deleted.error()));
  if (!*deleted) co_return false;
  if (auto refreshed = co_await refresh_interceptor_rules(state); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  co_return true;
}

asio::awaitable<ipc::Result<InterceptorRule>> set_interceptor_rule_enabled(ipc::Context&,
                                                                           AppState& state,
                                                                           std::string rule_id,
                                                                           bool enabled) {
  auto id = parse_id(rule_id, kInvalidRuleId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.interceptor_writes.acquire();
  auto task = [store = state.storage, id = *id, enabled] {
    return storage::set_interceptor_rule_enabled(store, id, enabled);
  };
  auto stored = co_await state.blocking().run(std::move(task));
  if (!stored) co_return std::unexpected(map_storage(stored.error()));
  if (auto refreshed = co_await refresh_interceptor_rules(state); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  co_return std::move(*stored);
}

// An enabled rule with this action for exactly this host, narrowed by nothing, already decides
// every later request to it.
bool already_remembered(const std::vector<InterceptorRule>& rules, InterceptorAction action,
                        std::string_view host) {
  for (const InterceptorRule& rule : rules) {
    if (rule.enabled && rule.action == action && common::ascii_iequals(rule.host_pattern, host) &&
        !rule.path_prefix && !rule.method)
      return true;
  }
  return false;
}

// Stores a rule of `action` for the held request's host unless one already decides it.
asio::awaitable<ipc::Result<void>> remember_decision(AppState& state, const common::Uuid& id,
                                                     InterceptorAction action) {
  auto request = state.interceptor->pending(id);
  if (!request) co_return std::unexpected(interceptor_request_gone_error(id));
  auto held = co_await state.interceptor_writes.acquire();
  auto list_task = [store = state.storage] { return storage::list_interceptor_rules(store); };
  auto listed = co_await state.blocking().run(std::move(list_task));
  if (!listed) co_return std::unexpected(map_storage(listed.error()));
  if (already_remembered(*listed, action, request->host)) co_return ipc::Result<void>{};

  const common::Timestamp now = state.clock().now();
  InterceptorRule rule;
  rule.id = common::Uuid::v7();
  rule.name =
      fmt::format("{} {}", action == InterceptorAction::Allow ? "Allow" : "Block", request->host);
  rule.enabled = true;
  rule.action = action;
  rule.host_pattern = request->host;
  rule.created_at = now;
  rule.updated_at = now;
  auto normalized = normalize_interceptor_rule(std::move(rule));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  auto save_task = [store = state.storage, rule = std::move(*normalized)] {
    return storage::save_interceptor_rule(store, rule);
  };
  if (auto saved = co_await state.blocking().run(std::move(save_task)); !saved)
    co_return std::unexpected(map_storage(saved.error()));
  co_return co_await refresh_interceptor_rules(state);
}

asio::awaitable<ipc::Result<ipc::Null>> resolve_interceptor(ipc::Context&, AppState& state,
                                                            std::string interceptor_id,
                                                            ResolveInterceptorDecision decision) {
  auto id = parse_id(interceptor_id, "invalid interceptor request id");
  if (!id) co_return std::unexpected(id.error());
  if (decision.remember) {
    const auto expected = decision.allow ? InterceptorAction::Allow : InterceptorAction::Block;
    if (*decision.remember != expected)
      co_return std::unexpected(
          invalid_argument_error("remember action must match the allow/block decision"));
    if (auto remembered = co_await remember_decision(state, *id, expected); !remembered)
      co_return std::unexpected(std::move(remembered.error()));
  }
  const auto verdict = decision.allow ? InterceptorDecision::Allow : InterceptorDecision::Block;
  if (auto resolved = state.interceptor->resolve(*id, verdict); !resolved)
    co_return std::unexpected(map_interceptor(resolved.error()));
  co_return ipc::Null{};
}

}  // namespace

asio::awaitable<ipc::Result<InterceptorRule>> save_interceptor_rule(AppState& state,
                                                                    InterceptorRule rule) {
  auto normalized = normalize_interceptor_rule(std::move(rule));
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  const common::Timestamp now = state.clock().now();
  auto held = co_await state.interceptor_writes.acquire();
  auto task = [store = state.storage, rule = std::move(*normalized), now]() mutable {
    return save_with_times(store, std::move(rule), now, &storage::get_interceptor_rule,
                           &storage::save_interceptor_rule);
  };
  auto saved = co_await state.blocking().run(std::move(task));
  if (!saved) co_return std::unexpected(map_storage(saved.error()));
  if (auto refreshed = co_await refresh_interceptor_rules(state); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  co_return std::move(*saved);
}

void register_interceptor_commands(ipc::CommandRegistry& registry) {
  registry.add_async("get_interceptor_state", ipc::arguments(), &get_interceptor_state);
  registry.add_async("set_interceptor_enabled", ipc::arguments(ipc::boolean("enabled")),
                     &set_interceptor_enabled);
  registry.add_async("save_interceptor_rule", ipc::arguments(ipc::record<InterceptorRule>("rule")),
                     &save_rule);
  registry.add_async("delete_interceptor_rule", ipc::arguments(ipc::text("interceptorRuleId")),
                     &delete_interceptor_rule);
  registry.add_async("set_interceptor_rule_enabled",
                     ipc::arguments(ipc::text("interceptorRuleId"), ipc::boolean("enabled")),
                     &set_interceptor_rule_enabled);
  registry.add_async("resolve_interceptor",
                     ipc::arguments(ipc::text("interceptorId"),
                                    ipc::record<ResolveInterceptorDecision>("decision")),
                     &resolve_interceptor);
}

}  // namespace tamberlow::commands
