#include "tamberlow/commands/maintenance.hpp"

#include <fmt/format.h>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/clear.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
using desktop::AppState;

asio::awaitable<ipc::Result<ipc::RawJson>> clear_traffic(AppState& state) {
  // Both held for the whole clearing: a capture started meanwhile would have its new session
  // deleted under it, and a cleanup run would delete and sweep the same rows and folders.
  auto slot = co_await hold_capture_stopped(state, std::string(kClearRefusal));
  if (!slot) co_return std::unexpected(slot.error());
  auto cleanup = co_await state.cleanup->hold();
  common::log::warn(kMaintenanceLog, "clearing all captured traffic at user request");
  auto clear = [storage = state.storage] { return traffic_storage::clear_all_traffic(storage); };
  auto cleared = co_await state.blocking().run(std::move(clear));
  if (!cleared) co_return std::unexpected(map_storage(cleared.error()));
  co_return ipc::RawJson{fmt::format(R"({{"clearedExchanges":{}}})", *cleared)};
}

asio::awaitable<ipc::Result<ipc::RawJson>> run_retention_cleanup(AppState& state) {
  auto result = co_await state.run_retention_cleanup();
  if (!result) co_return std::unexpected(map_storage(result.error()));
  // The interface not hearing of it changes nothing about the run.
  (void)traffic_storage::emit_cleanup_event(state.events(), *result);
  std::string text;
  traffic_storage::serialize_cleanup_result(*result, text);
  co_return ipc::RawJson{std::move(text)};
}

asio::awaitable<ipc::Result<ipc::RawJson>> get_cleanup_status(AppState& state) {
  const auto last = state.cleanup->last_result();
  std::string text;
  if (last) {
    traffic_storage::serialize_cleanup_result(*last, text);
  } else {
    text = "null";
  }
  co_return ipc::RawJson{std::move(text)};
}

}  // namespace

asio::awaitable<std::expected<EngineSlot, CommandError>> ensure_capture_stopped_for_ca(
    AppState& state, std::string_view verb) {
  co_return co_await hold_capture_stopped(
      state, fmt::format("Stop capture before {} the local CA.", verb));
}

void register_maintenance_commands(ipc::CommandRegistry& registry) {
  registry.add_async("clear_traffic", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return clear_traffic(state); });
  registry.add_async("run_retention_cleanup", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return run_retention_cleanup(state); });
  registry.add_async("get_cleanup_status", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return get_cleanup_status(state); });
}

}  // namespace tamberlow::commands
