#include <boost/asio/awaitable.hpp>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/composer/client.hpp"
#include "tamberlow/composer/curl.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::commands {
namespace {

// The environment's rows and their secrets; store and keychain calls block.
ipc::Result<composer::VariableMap> load_variables(const traffic_storage::Storage& storage,
                                                  const common::Uuid& environment_id) {
  if (auto environment = storage.get_environment(environment_id); !environment) {
    return std::unexpected(map_storage(environment.error()));
  }
  auto rows = storage.list_environment_variables(environment_id);
  if (!rows) return std::unexpected(map_storage(rows.error()));
  const auto store = make_secret_store();
  auto variables = composer::resolve_environment(*rows, *store);
  if (!variables) return std::unexpected(map_composer(variables.error()));
  return std::move(*variables);
}

boost::asio::awaitable<ipc::Result<composer::ComposerResponse>> execute_composer_request(
    ipc::Context& cx, desktop::AppState& state, traffic_model::ComposerRequest request,
    std::optional<std::string> environment_id) {
  composer::VariableMap variables;
  if (environment_id) {
    auto id = invalid_environment_id_error(common::Uuid::parse(*environment_id));
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto load = [storage = state.storage, id = *id] { return load_variables(storage, id); };
    auto loaded = co_await cx.blocking().run(std::move(load));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    variables = std::move(*loaded);
  }
  // Sent straight to the destination and never recorded: nothing here reaches the store.
  auto response = co_await state.composer->execute(std::move(request), std::move(variables));
  if (!response) co_return std::unexpected(map_composer(response.error()));
  co_return std::move(*response);
}

ipc::Result<traffic_model::ComposerRequest> parse_curl_command(ipc::Context&, std::string command) {
  auto parsed = composer::curl::parse_curl(command);
  if (!parsed) return std::unexpected(map_composer(parsed.error()));
  return std::move(*parsed);
}

boost::asio::awaitable<ipc::Result<traffic_model::ComposerRequest>> get_replay_request(
    ipc::Context& cx, desktop::AppState& state, std::string exchange_id) {
  co_return co_await load_replay_request(cx.blocking(), state.storage, std::move(exchange_id));
}

boost::asio::awaitable<ipc::Result<std::string>> exchange_to_curl(ipc::Context& cx,
                                                                  desktop::AppState& state,
                                                                  std::string exchange_id) {
  auto request = co_await load_replay_request(cx.blocking(), state.storage, std::move(exchange_id));
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return composer::curl::to_curl(*request);
}

}  // namespace

void register_composer_commands(ipc::CommandRegistry& registry) {
  registry.add_sync("parse_curl_command", ipc::arguments(ipc::text("command")), parse_curl_command);
  registry.add_async("get_replay_request", ipc::arguments(ipc::text("exchangeId")),
                     get_replay_request);
  registry.add_async("exchange_to_curl", ipc::arguments(ipc::text("exchangeId")), exchange_to_curl);
  registry.add_async("execute_composer_request",
                     ipc::arguments(ipc::record<traffic_model::ComposerRequest>("request"),
                                    ipc::optional_text("environmentId")),
                     execute_composer_request);
}

}  // namespace tamberlow::commands
