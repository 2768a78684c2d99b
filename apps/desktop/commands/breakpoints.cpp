// The breakpoint commands. After each change the broker gets the whole stored list, in the
// store's order, so it never drifts from the table.

#include <string>
#include <utility>
#include <vector>

#include "save_with_times.hpp"
#include "tamberlow/breakpoints/broker.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/rule_commands.hpp"
#include "tamberlow/traffic_storage/breakpoint_rules.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
namespace storage = traffic_storage;
using breakpoints::BreakpointDecision;
using breakpoints::BreakpointRule;
using breakpoints::PausedBreakpoint;
using desktop::AppState;

constexpr std::string_view kInvalidBreakpointId = "invalid breakpoint id";

// Reads the stored list into the broker. Called with the breakpoint write lock held.
asio::awaitable<ipc::Result<void>> refresh_breakpoints(AppState& state) {
  auto task = [store = state.storage] { return storage::list_breakpoint_rules(store); };
  auto listed = co_await state.blocking().run(std::move(task));
  if (!listed) co_return std::unexpected(map_storage(listed.error()));
  state.breakpoints->set_rules(std::move(*listed));
  co_return ipc::Result<void>{};
}

asio::awaitable<ipc::Result<std::vector<BreakpointRule>>> list_breakpoint_rules(ipc::Context&,
                                                                                AppState& state) {
  co_return state.breakpoints->rules();
}

asio::awaitable<ipc::Result<BreakpointRule>> save_breakpoint(ipc::Context&, AppState& state,
                                                             BreakpointRule rule) {
  co_return co_await save_breakpoint_rule(state, std::move(rule));
}

asio::awaitable<ipc::Result<bool>> delete_breakpoint_rule(ipc::Context&, AppState& state,
                                                          std::string breakpoint_id) {
  auto id = parse_id(breakpoint_id, kInvalidBreakpointId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.breakpoint_writes.acquire();
  auto task = [store = state.storage, id = *id] {
    return storage::delete_breakpoint_rule(store, id);
  };
  auto deleted = co_await state.blocking().run(std::move(task));
  if (!deleted) co_return std::unexpected(map_storage(deleted.error()));
  if (!*deleted) co_return false;
  if (auto refreshed = co_await refresh_breakpoints(state); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  co_return true;
}

asio::awaitable<ipc::Result<BreakpointRule>> set_breakpoint_enabled(ipc::Context&, AppState& state,
                                                                    std::string breakpoint_id,
                                                                    bool enabled) {
  auto id = parse_id(breakpoint_id, kInvalidBreakpointId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.breakpoint_writes.acquire();
  auto task = [store = state.storage, id = *id, enabled] {
    return storage::set_breakpoint_enabled(store, id, enabled);
  };
  auto stored = co_await state.blocking().run(std::move(task));
  if (!stored) co_return std::unexpected(map_storage(stored.error()));
  if (auto refreshed = co_await refresh_breakpoints(state); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  co_return std::move(*stored);
}

asio::awaitable<ipc::Result<std::vector<PausedBreakpoint>>> list_paused_breakpoints(
    ipc::Context&, AppState& state) {
  co_return state.breakpoints->list_paused();
}

asio::awaitable<ipc::Result<ipc::Null>> resolve_breakpoint(ipc::Context&, AppState& state,
                                                           std::string breakpoint_id,
                                                           BreakpointDecision decision) {
  auto id = parse_id(breakpoint_id, kInvalidBreakpointId);
  if (!id) co_return std::unexpected(id.error());
  if (auto resolved = state.breakpoints->resolve(*id, std::move(decision)); !resolved)
    co_return std::unexpected(CommandError::with(code::kBreakpoint, resolved.error().to_string()));
  co_return ipc::Null{};
}

}  // namespace

asio::awaitable<ipc::Result<BreakpointRule>> save_breakpoint_rule(AppState& state,
                                                                  BreakpointRule rule) {
  if (auto valid = rule.validate(); !valid)
    co_return std::unexpected(invalid_argument_from_message(valid.error().to_string()));
  const common::Timestamp now = state.clock().now();
  auto held = co_await state.breakpoint_writes.acquire();
  auto task = [store = state.storage, rule = std::move(rule), now]() mutable {
    return save_with_times(store, std::move(rule), now, &storage::get_breakpoint_rule,
                           &storage::save_breakpoint_rule);
  };
  auto saved = co_await state.blocking().run(std::move(task));
  if (!saved) co_return std::unexpected(map_storage(saved.error()));
  if (auto refreshed = co_await refresh_breakpoints(state); !refreshed)
    co_return std::unexpected(std::move(refreshed.error()));
  co_return std::move(*saved);
}

void register_breakpoint_commands(ipc::CommandRegistry& registry) {
  registry.add_async("list_breakpoint_rules", ipc::arguments(), &list_breakpoint_rules);
  registry.add_async("save_breakpoint_rule", ipc::arguments(ipc::record<BreakpointRule>("rule")),
                     &save_breakpoint);
  registry.add_async("delete_breakpoint_rule", ipc::arguments(ipc::text("breakpointId")),
                     &delete_breakpoint_rule);
  registry.add_async("set_breakpoint_enabled",
                     ipc::arguments(ipc::text("breakpointId"), ipc::boolean("enabled")),
                     &set_breakpoint_enabled);
  registry.add_async("list_paused_breakpoints", ipc::arguments(), &list_paused_breakpoints);
  registry.add_async(
      "resolve_breakpoint",
      ipc::arguments(ipc::text("breakpointId"), ipc::record<BreakpointDecision>("decision")),
      &resolve_breakpoint);
}

}  // namespace tamberlow::commands
