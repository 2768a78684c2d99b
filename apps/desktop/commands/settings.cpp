#include "tamberlow/commands/settings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tamberlow/commands/capture.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
using desktop::AppState;
using shared_types::AppSettings;

// Stores the record, then hands its network section to the throttle the running engine reads,
// then replaces the in-memory record: the caller holds the settings-command lock and the engine
// slot, so nothing else writes either meanwhile.
asio::awaitable<std::expected<void, CommandError>> store_and_apply(AppState& state,
                                                                   const AppSettings& record) {
  auto store = [storage = state.storage, record] {
    return traffic_storage::save_settings(storage, record);
  };
  auto stored = co_await state.blocking().run(std::move(store));
  if (!stored) co_return std::unexpected(map_storage(stored.error()));
  state.network->store(record.network);
  auto current = co_await state.settings.write();
  *current = record;
  co_return std::expected<void, CommandError>{};
}

asio::awaitable<ipc::Result<AppSettings>> save_settings(ipc::Context& cx, AppState& state,
                                                        AppSettings settings) {
  if (auto valid = settings.validate(); !valid) {
    co_return std::unexpected(CommandError::from(valid.error()));
  }
  auto serialized = co_await state.settings_commands.acquire();
  AppSettings current;
  {
    auto read = co_await state.settings.read();
    current = *read;
  }
  const bool cleanup_due =
      current.capture.retention_days != settings.capture.retention_days ||
      current.capture.storage_limit_bytes != settings.capture.storage_limit_bytes;
  {
    // Kept until the record is in memory: a capture that starts meanwhile would run the old
    // listener under the new record.
    auto slot = co_await state.proxy_engine.lock();
    if (slot->has_value() && requires_restart(current, settings)) {
      co_return std::unexpected(
          CommandError::with(code::kConfiguration, std::string(kRestartRefusal)));
    }
    auto applied = co_await store_and_apply(state, settings);
    if (!applied) co_return std::unexpected(applied.error());
  }
  if (cleanup_due) spawn_cleanup(state, cx.executor());
  co_return settings;
}

asio::awaitable<ipc::Result<AppSettings>> reset_settings(ipc::Context& cx, AppState& state) {
  auto serialized = co_await state.settings_commands.acquire();
  const AppSettings defaults = AppSettings::defaults();
  {
    auto slot = co_await hold_capture_stopped(state, std::string(kResetRefusal));
    if (!slot) co_return std::unexpected(slot.error());
    auto applied = co_await store_and_apply(state, defaults);
    if (!applied) co_return std::unexpected(applied.error());
  }
  spawn_cleanup(state, cx.executor());
  co_return defaults;
}

asio::awaitable<void> settings_change_cleanup(AppState& state) {
  auto result = co_await state.run_retention_cleanup();
  if (!result) {
    common::log::warn(kSettingsLog, "retention cleanup after settings change failed",
                      {{"error", result.error().to_string()}});
    co_return;
  }
  (void)traffic_storage::emit_cleanup_event(state.events(), *result);
}

}  // namespace

bool requires_restart(const AppSettings& current, const AppSettings& proposed) {
  const auto& a = current;
  const auto& b = proposed;
  return a.proxy.listen_host != b.proxy.listen_host || a.proxy.listen_port != b.proxy.listen_port ||
         a.proxy.max_connections != b.proxy.max_connections ||
         a.proxy.idle_timeout_secs != b.proxy.idle_timeout_secs ||
         a.proxy.request_timeout_secs != b.proxy.request_timeout_secs ||
         a.proxy.upstream_connect_timeout_secs != b.proxy.upstream_connect_timeout_secs ||
         a.proxy.bypass_hosts != b.proxy.bypass_hosts ||
         a.tls.intercept_https != b.tls.intercept_https ||
         a.tls.excluded_hosts != b.tls.excluded_hosts ||
         a.capture.body_limit_bytes != b.capture.body_limit_bytes ||
         a.capture.metadata_only != b.capture.metadata_only ||
         a.capture.excluded_hosts != b.capture.excluded_hosts;
}

void spawn_cleanup(AppState& state, asio::any_io_executor executor) {
  asio::co_spawn(std::move(executor), settings_change_cleanup(state), asio::detached);
}

void register_settings_commands(ipc::CommandRegistry& registry) {
  registry.add_async("save_settings", ipc::arguments(ipc::record<AppSettings>("settings")),
                     [](ipc::Context& cx, AppState& state, AppSettings settings) {
                       return save_settings(cx, state, std::move(settings));
                     });
  registry.add_async("reset_settings", ipc::arguments(),
                     [](ipc::Context& cx, AppState& state) { return reset_settings(cx, state); });
}

}  // namespace tamberlow::commands
