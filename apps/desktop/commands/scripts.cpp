// The user script commands and the script console commands. The list and the shared state in
// memory are the running engine's own, so each change reaches the next exchange at once. Every
// writer of the list holds `AppState::script_writes` from its write to its refresh of memory.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "save_with_times.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/script_commands.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/scripting/chains.hpp"
#include "tamberlow/scripting/console.hpp"
#include "tamberlow/scripting/pool.hpp"
#include "tamberlow/traffic_storage/scripts.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
namespace storage = traffic_storage;
using desktop::AppState;
using scripting::UserScript;

constexpr std::string_view kInvalidScriptId = "invalid script id";
constexpr std::size_t kDefaultConsoleLimit = 200;

CommandError map_script(const scripting::ScriptError& error) {
  return CommandError::with(code::kScript, error.message());
}

// Replaces the entry with the script's id in place, or appends the script when `append`.
void patch_list(AppState& state, const UserScript& script, bool append) {
  state.scripts->update([&](std::vector<UserScript>& list) {
    for (UserScript& entry : list) {
      if (entry.id == script.id) {
        entry = script;
        return;
      }
    }
    if (append) list.push_back(script);
  });
}

asio::awaitable<ipc::Result<std::vector<UserScript>>> list_scripts(ipc::Context&, AppState& state) {
  co_return state.scripts->snapshot();
}

asio::awaitable<ipc::Result<UserScript>> save_script(ipc::Context&, AppState& state,
                                                     UserScript script) {
  if (auto valid = script.validate(); !valid)
    co_return std::unexpected(invalid_argument_from_message(valid.error().message()));
  auto held = co_await state.script_writes.acquire();
  const common::Timestamp now = state.clock().now();
  // The answer and the list take the row as stored (the name trimmed, the first creation time
  // kept), which is what the next start loads.
  auto task = [store = state.storage, script = std::move(script), now,
               hold = state.script_save_read_hold]() mutable
      -> std::expected<UserScript, storage::StorageError> {
    auto saved =
        save_with_times(store, std::move(script), now, &storage::get_script, &storage::save_script);
    if (!saved) return std::unexpected(std::move(saved.error()));
    auto stored = storage::get_script(store, saved->id);
    if (hold) hold();
    return stored;
  };
  auto stored = co_await state.blocking().run(std::move(task));
  if (!stored) co_return std::unexpected(map_storage(stored.error()));
  patch_list(state, *stored, true);
  co_return std::move(*stored);
}

asio::awaitable<ipc::Result<bool>> delete_script(ipc::Context&, AppState& state,
                                                 std::string script_id) {
  auto id = parse_id(script_id, kInvalidScriptId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.script_writes.acquire();
  auto task = [store = state.storage, id = *id] { return storage::delete_script(store, id); };
  auto deleted = co_await state.blocking().run(std::move(task));
  if (!deleted) co_return std::unexpected(map_storage(deleted.error()));
  if (*deleted) {
    state.scripts->update([&](std::vector<UserScript>& list) {
      std::erase_if(list, [&](const UserScript& s) { return s.id == *id; });
    });
  }
  co_return *deleted;
}

asio::awaitable<ipc::Result<UserScript>> set_script_enabled(ipc::Context&, AppState& state,
                                                            std::string script_id, bool enabled) {
  auto id = parse_id(script_id, kInvalidScriptId);
  if (!id) co_return std::unexpected(id.error());
  auto held = co_await state.script_writes.acquire();
  auto task = [store = state.storage, id = *id, enabled] {
    return storage::set_script_enabled(store, id, enabled);
  };
  auto stored = co_await state.blocking().run(std::move(task));
  if (!stored) co_return std::unexpected(map_storage(stored.error()));
  patch_list(state, *stored, false);
  co_return std::move(*stored);
}

asio::awaitable<ipc::Result<scripting::SharedState>> get_script_shared_state(ipc::Context&,
                                                                             AppState& state) {
  co_return state.script_shared_state->snapshot();
}

asio::awaitable<ipc::Result<scripting::SharedState>> reset_script_shared_state(ipc::Context&,
                                                                               AppState& state) {
  // Stored first and replaced in memory only once stored, under the value's write lock (held on
  // the blocking pool, never on a runtime thread): a failure changes neither.
  auto task = [store = state.storage, shared = state.script_shared_state] {
    return shared->update([&](scripting::SharedState& value) {
      const scripting::SharedState empty = scripting::SharedState::object();
      auto saved = storage::save_script_shared_state(store, empty);
      if (saved) value = empty;
      return saved;
    });
  };
  auto reset = co_await state.blocking().run(std::move(task));
  if (!reset) co_return std::unexpected(map_storage(reset.error()));
  co_return scripting::SharedState::object();
}

asio::awaitable<ipc::Result<scripting::ScriptTestResult>> test_script(
    ipc::Context&, AppState& state, UserScript script, scripting::ScriptRequest request,
    scripting::ScriptResponse response, nlohmann::ordered_json shared) {
  // The state outlives every command, and so its clock.
  const common::Clock& clock = state.clock();
  auto task = [&clock, script = std::move(script), request = std::move(request),
               response = std::move(response), shared = scripting::SharedState(std::move(shared))](
                  scripting::ScriptEngine& engine) mutable {
    return scripting::run_script_test(engine, clock, script, std::move(request),
                                      std::move(response), std::move(shared));
  };
  std::expected<scripting::ScriptTestResult, scripting::ScriptError> result =
      std::unexpected(scripting::ScriptError::execution_failed({}));
  std::string task_failure;
  try {
    result = co_await state.script_pool->run(std::move(task));
  } catch (const std::exception& error) {
    task_failure = error.what();
  }
  if (!task_failure.empty())
    co_return std::unexpected(CommandError::with(
        code::kScript, fmt::format("script test task failed: {}", task_failure)));
  if (!result) co_return std::unexpected(map_script(result.error()));
  co_return std::move(*result);
}

ipc::Result<std::vector<scripting::ScriptLogEntry>> list_script_console(
    ipc::Context&, AppState& state, std::optional<ipc::Usize> limit) {
  const std::size_t wanted = limit ? limit->value : kDefaultConsoleLimit;
  return state.script_console->recent(
      std::clamp<std::size_t>(wanted, 1, scripting::ScriptConsole::kDefaultCapacity));
}

ipc::Result<ipc::Null> clear_script_console(ipc::Context&, AppState& state) {
  state.script_console->clear();
  return ipc::Null{};
}

}  // namespace

void register_script_commands(ipc::CommandRegistry& registry) {
  registry.add_async("list_scripts", ipc::arguments(), &list_scripts);
  registry.add_async("save_script", ipc::arguments(ipc::record<UserScript>("script")),
                     &save_script);
  registry.add_async("delete_script", ipc::arguments(ipc::text("scriptId")), &delete_script);
  registry.add_async("set_script_enabled",
                     ipc::arguments(ipc::text("scriptId"), ipc::boolean("enabled")),
                     &set_script_enabled);
  registry.add_async("get_script_shared_state", ipc::arguments(), &get_script_shared_state);
  registry.add_async("reset_script_shared_state", ipc::arguments(), &reset_script_shared_state);
  registry.add_async(
      "test_script",
      ipc::arguments(ipc::record<UserScript>("script"),
                     ipc::record<scripting::ScriptRequest>("request"),
                     ipc::record<scripting::ScriptResponse>("response"), ipc::json_value("shared")),
      &test_script);
  registry.add_sync("list_script_console", ipc::arguments(ipc::optional_size("limit")),
                    &list_script_console);
  registry.add_sync("clear_script_console", ipc::arguments(), &clear_script_console);
}

}  // namespace tamberlow::commands
