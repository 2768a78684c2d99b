#include "tamberlow/commands/status.hpp"

#include <chrono>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace ts = traffic_storage;
using desktop::AppState;

constexpr std::uint32_t kBootstrapSessions = 100;

asio::awaitable<shared_types::AppSettings> settings_copy(AppState& state) {
  auto current = co_await state.settings.read();
  co_return *current;
}

asio::awaitable<proxy_core::ProxyStatus> current_proxy_status(AppState& state) {
  const shared_types::AppSettings copy = co_await settings_copy(state);
  co_return co_await state.proxy_status(copy);
}

template <class Work>
asio::awaitable<std::expected<typename std::invoke_result_t<Work>::value_type, CommandError>>
on_store(AppState& state, Work work) {
  auto outcome = co_await state.blocking().run(std::move(work));
  if (!outcome) co_return std::unexpected(map_storage(outcome.error()));
  co_return std::move(*outcome);
}

asio::awaitable<ipc::Result<ipc::RawJson>> get_bootstrap(AppState& state) {
  BootstrapPayload payload{.app = state.app_info};
  payload.settings = co_await settings_copy(state);
  payload.proxy = co_await state.proxy_status(payload.settings);
  auto totals = [storage = state.storage] { return ts::stats(storage); };
  auto storage = co_await on_store(state, std::move(totals));
  if (!storage) co_return std::unexpected(storage.error());
  payload.storage = std::move(*storage);
  auto recent = [storage = state.storage] { return storage.list_sessions(kBootstrapSessions); };
  auto sessions = co_await on_store(state, std::move(recent));
  if (!sessions) co_return std::unexpected(sessions.error());
  payload.sessions = std::move(*sessions);
  payload.system_proxy = co_await state.system_proxy->status();
  auto certificate = co_await load_certificate_status(state);
  if (!certificate) co_return std::unexpected(certificate.error());
  payload.certificate_authority = std::move(*certificate);
  common::log::debug(kStatusLog, "bootstrap payload served to webview",
                     {{"exchanges", payload.storage.exchanges},
                      {"sessions", static_cast<std::uint64_t>(payload.sessions.size())}});
  co_return ipc::RawJson{to_json(payload)};
}

asio::awaitable<ipc::Result<RuntimeHealth>> get_runtime_health(AppState& state) {
  const auto status = co_await current_proxy_status(state);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(state.clock().now() - state.started_at);
  co_return RuntimeHealth{
      .proxy_state = std::string(proxy_core::state_text(status.state)),
      .implemented = status.implemented,
      .uptime_seconds = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0};
}

asio::awaitable<ipc::Result<ipc::RawJson>> get_proxy_status(AppState& state) {
  const auto status = co_await current_proxy_status(state);
  co_return ipc::RawJson{proxy_core::to_json(status)};
}

}  // namespace

std::string to_json(const BootstrapPayload& payload) {
  std::string text = R"({"app":)";
  text += common::json::to_text(payload.app);
  text += R"(,"settings":)";
  text += common::json::to_text(payload.settings);
  text += R"(,"proxy":)";
  text += proxy_core::to_json(payload.proxy);
  text += R"(,"storage":)";
  text += ts::serialize_storage_stats(payload.storage);
  text += R"(,"sessions":)";
  text += ts::serialize_session_list(payload.sessions);
  text += R"(,"certificateAuthority":)";
  text += to_json(payload.certificate_authority);
  text += R"(,"systemProxy":)";
  text += system_proxy::to_json(payload.system_proxy).dump();
  text += '}';
  return text;
}

void register_status_commands(ipc::CommandRegistry& registry) {
  registry.add_async("get_bootstrap", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return get_bootstrap(state); });
  registry.add_async("get_runtime_health", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return get_runtime_health(state); });
  registry.add_async("get_proxy_status", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return get_proxy_status(state); });
}

}  // namespace tamberlow::commands
