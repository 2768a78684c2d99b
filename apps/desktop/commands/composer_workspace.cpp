// The workspace document: every collection, saved request and environment out as one document
// with no secret in it, and a document in as new records.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/composer/workspace.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"

namespace tamberlow::commands {

// What an import added.
struct WorkspaceImportCounts {
  std::uint64_t collections = 0;
  std::uint64_t requests = 0;
  std::uint64_t environments = 0;
};

inline constexpr auto json_record(common::json::Tag<WorkspaceImportCounts>) {
  namespace j = common::json;
  using R = WorkspaceImportCounts;
  return j::record<R>("WorkspaceImportCounts", j::required("collections", &R::collections),
                      j::required("requests", &R::requests),
                      j::required("environments", &R::environments));
}

namespace {

namespace ws = composer::workspace;
using boost::asio::awaitable;
using desktop::AppState;

// The stored rows hold no credential secret; the blanking still runs, so no secret can leave
// through a document whatever a row holds.
std::expected<ws::WorkspaceExport, CommandError> load_workspace(
    const traffic_storage::Storage& storage, const common::Clock& clock) {
  ws::WorkspaceExport document;
  auto collections = storage.list_collections();
  if (!collections) return std::unexpected(map_storage(collections.error()));
  document.collections = std::move(*collections);
  auto requests = storage.list_saved_requests();
  if (!requests) return std::unexpected(map_storage(requests.error()));
  document.requests = std::move(*requests);
  for (auto& saved : document.requests) ws::blank_auth_secret(saved.request.auth);
  auto environments = storage.list_environments();
  if (!environments) return std::unexpected(map_storage(environments.error()));
  for (const auto& environment : *environments) {
    auto variables = storage.list_environment_variables(environment.id);
    if (!variables) return std::unexpected(map_storage(variables.error()));
    ws::EnvironmentExport exported{environment.id, environment.name, {}};
    for (const auto& variable : *variables) {
      exported.variables.push_back(
          {variable.key, variable.is_secret ? std::nullopt : std::optional(variable.value),
           variable.is_secret});
    }
    document.environments.push_back(std::move(exported));
  }
  document.exported_at = clock.now();
  return document;
}

awaitable<ipc::Result<std::string>> export_composer_workspace(ipc::Context& cx, AppState& state) {
  auto work = [storage = state.storage,
               clock = state.clock_handle()]() -> ipc::Result<std::string> {
    auto document = load_workspace(storage, *clock);
    if (!document) return std::unexpected(std::move(document.error()));
    return ws::write_workspace(*document);
  };
  co_return co_await cx.blocking().run(std::move(work));
}

// Writes the records one by one; the first failure ends it and what was written stays. A saved
// request's secret goes to the secret store under its new id, its row holds the blanked auth.
std::expected<WorkspaceImportCounts, CommandError> write_import(
    const traffic_storage::Storage& storage, composer::SecretStore& secrets,
    ws::PreparedImport prepared) {
  for (const auto& collection : prepared.collections) {
    if (auto saved = storage.save_collection(collection); !saved) {
      return std::unexpected(map_storage(saved.error()));
    }
  }
  for (auto& request : prepared.requests) {
    const auto secret = ws::auth_secret(request.request.auth);
    ws::blank_auth_secret(request.request.auth);
    const std::string account = ws::saved_request_account(request.id);
    const bool has_secret = secret && !secret->empty();
    if (has_secret) {
      if (auto set = secrets.set(account, *secret); !set) {
        return std::unexpected(map_composer(set.error()));
      }
    }
    if (auto saved = storage.save_saved_request(request); !saved) {
      if (has_secret) {
        if (auto removed = secrets.remove(account); !removed) {
          common::log::warn(desktop::kLogTarget, "failed to remove saved request secret",
                            {{"error", removed.error().to_string()}});
        }
      }
      return std::unexpected(map_storage(saved.error()));
    }
  }
  for (const auto& imported : prepared.environments) {
    if (auto saved = storage.save_environment(imported.environment); !saved) {
      return std::unexpected(map_storage(saved.error()));
    }
    if (auto replaced =
            storage.replace_environment_variables(imported.environment.id, imported.variables);
        !replaced) {
      return std::unexpected(map_storage(replaced.error()));
    }
  }
  return WorkspaceImportCounts{prepared.collections.size(), prepared.requests.size(),
                               prepared.environments.size()};
}

awaitable<ipc::Result<WorkspaceImportCounts>> import_composer_workspace(ipc::Context& cx,
                                                                        AppState& state,
                                                                        std::string payload) {
  auto work = [storage = state.storage, clock = state.clock_handle(),
               payload = std::move(payload)]() -> ipc::Result<WorkspaceImportCounts> {
    auto document = common::json::from_text<ws::WorkspaceExport>(payload);
    if (!document) {
      return std::unexpected(
          CommandError::with(shared_types::error_code::kImport,
                             "invalid JSON: " + json_error_to_text(document.error())));
    }
    const auto now = std::chrono::floor<std::chrono::milliseconds>(clock->now());
    auto prepared = ws::prepare_import(*document, now);
    if (!prepared) return std::unexpected(map_composer(prepared.error()));
    return write_import(storage, *make_secret_store(), std::move(*prepared));
  };
  co_return co_await cx.blocking().run(std::move(work));
}

}  // namespace

void register_composer_workspace_commands(ipc::CommandRegistry& registry) {
  registry.add_async("export_composer_workspace", ipc::arguments(), export_composer_workspace);
  registry.add_async("import_composer_workspace", ipc::arguments(ipc::text("payload")),
                     import_composer_workspace);
}

}  // namespace tamberlow::commands
