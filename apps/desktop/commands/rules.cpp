// The proxy rule commands. The shared list is patched after each write rather than read back,
// so it keeps the order the interface shows (new rules at the end) until the next start.

#include <string>
#include <utility>
#include <vector>

#include "save_with_times.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/rule_commands.hpp"
#include "tamberlow/traffic_rules/rule_json.hpp"
#include "tamberlow/traffic_storage/proxy_rules.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace storage = traffic_storage;
using desktop::AppState;
using traffic_rules::ProxyRule;

constexpr std::string_view kInvalidRuleId = "invalid rule id";

asio::awaitable<ipc::Result<std::vector<ProxyRule>>> list_rules(ipc::Context&, AppState& state) {
  co_return state.rules->list();
}

asio::awaitable<ipc::Result<ProxyRule>> save_rule(ipc::Context&, AppState& state, ProxyRule rule) {
  co_return co_await save_proxy_rule(state, std::move(rule));
}

asio::awaitable<ipc::Result<bool>> delete_rule(ipc::Context&, AppState& state,
                                               std::string rule_id) {
  auto id = parse_id(rule_id, kInvalidRuleId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.rule_writes.acquire();
  auto task = [store = state.storage, id = *id] { return storage::delete_rule(store, id); };
  auto deleted = co_await state.blocking().run(std::move(task));
  if (!deleted) co_return std::unexpected(map_storage(deleted.error()));
  if (*deleted) state.rules->remove(*id);
  co_return *deleted;
}

asio::awaitable<ipc::Result<ProxyRule>> set_rule_enabled(ipc::Context&, AppState& state,
                                                         std::string rule_id, bool enabled) {
  auto id = parse_id(rule_id, kInvalidRuleId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.rule_writes.acquire();
  auto task = [store = state.storage, id = *id, enabled] {
    return storage::set_rule_enabled(store, id, enabled);
  };
  auto stored = co_await state.blocking().run(std::move(task));
  if (!stored) co_return std::unexpected(map_storage(stored.error()));
  state.rules->update(*stored);
  co_return std::move(*stored);
}

}  // namespace

asio::awaitable<ipc::Result<ProxyRule>> save_proxy_rule(AppState& state, ProxyRule rule) {
  if (auto valid = rule.validate(); !valid)
    co_return std::unexpected(invalid_argument_from_message(std::move(valid.error())));
  const common::Timestamp now = state.clock().now();
  auto held = co_await state.rule_writes.acquire();
  auto task = [store = state.storage, rule = std::move(rule), now]() mutable {
    return save_with_times(store, std::move(rule), now, &storage::get_rule, &storage::save_rule);
  };
  auto saved = co_await state.blocking().run(std::move(task));
  if (!saved) co_return std::unexpected(map_storage(saved.error()));
  state.rules->upsert(*saved);
  co_return std::move(*saved);
}

void register_rule_commands(ipc::CommandRegistry& registry) {
  registry.add_async("list_rules", ipc::arguments(), &list_rules);
  registry.add_async("save_rule", ipc::arguments(ipc::record<ProxyRule>("rule")), &save_rule);
  registry.add_async("delete_rule", ipc::arguments(ipc::text("ruleId")), &delete_rule);
  registry.add_async("set_rule_enabled",
                     ipc::arguments(ipc::text("ruleId"), ipc::boolean("enabled")),
                     &set_rule_enabled);
}

}  // namespace tamberlow::commands
