// The composer's saved material: collections, saved requests and environments. Rows live in the
// store; the secret of a saved request's credentials and the values of secret variables live only
// in the secret store, and every command keeps the two in step.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/commands/store_call.hpp"
#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/composer/variables.hpp"
#include "tamberlow/composer/workspace.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/traffic_storage/composer_tables.hpp"

namespace tamberlow::commands {

namespace tm = traffic_model;
using boost::asio::awaitable;
using desktop::AppState;

// One saved environment as the interface sends it; `variables` is read as
// deserialize_environment_variable_inputs reads it.
struct SaveComposerEnvironmentInput {
  std::optional<std::string> id;
  std::string name;
  std::vector<ComposerEnvironmentVariableInput> variables;
};

inline constexpr auto json_record(common::json::Tag<SaveComposerEnvironmentInput>) {
  namespace j = common::json;
  using R = SaveComposerEnvironmentInput;
  return j::record<R>("SaveComposerEnvironmentInput", j::optional("id", &R::id),
                      j::required("name", &R::name), j::required("variables", &R::variables));
}

namespace {

constexpr std::size_t kMaxEnvironmentName = 120;
constexpr std::size_t kMaxVariableKey = 128;

// The store keeps timestamps to the millisecond; a result stamped with more would differ from
// what a later read gives.
common::Timestamp now_ms(const AppState& state) {
  return std::chrono::floor<std::chrono::milliseconds>(state.clock().now());
}

// Held by each environment save and delete: two saves of one environment never mix their rows
// and items.
common::AsyncMutex& environment_writes() {
  static common::AsyncMutex mutex;
  return mutex;
}

void warn_with_error(std::string_view message, const composer::ComposerError& error) {
  common::log::warn(desktop::kLogTarget, message, {{"error", error.to_string()}});
}

// ---------------------------------------------------------------------------------------------
// Collections

awaitable<ipc::Result<tm::Collection>> save_composer_collection(ipc::Context& cx, AppState& state,
                                                                tm::Collection collection) {
  collection.updated_at = now_ms(state);
  auto work = [storage = state.storage, collection = std::move(collection)]()
      -> std::expected<tm::Collection, traffic_storage::StorageError> {
    tm::Collection out = collection;
    // A failed lookup only makes this the first save.
    auto stored = storage.get_collection(out.id);
    out.created_at = stored ? stored->created_at : out.updated_at;
    if (auto saved = storage.save_collection(out); !saved) return std::unexpected(saved.error());
    return out;
  };
  co_return co_await store_value(cx, std::move(work));
}

awaitable<ipc::Result<bool>> delete_composer_collection(ipc::Context& cx, AppState& state,
                                                        std::string collection_id) {
  auto id = parse_id(collection_id, "invalid collection id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto work = [storage = state.storage, id = *id] { return storage.delete_collection(id); };
  co_return co_await store_value(cx, std::move(work));
}

awaitable<ipc::Result<std::vector<tm::Collection>>> list_composer_collections(ipc::Context& cx,
                                                                              AppState& state) {
  auto work = [storage = state.storage] { return storage.list_collections(); };
  co_return co_await store_value(cx, std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Saved requests

// The secret of the credentials back from the secret store; a missing item is the empty text.
std::expected<void, CommandError> fill_request_secret(composer::SecretStore& secrets,
                                                      tm::SavedRequest& saved) {
  if (!composer::workspace::auth_secret(saved.request.auth)) return {};
  auto value = secrets.get(composer::workspace::saved_request_account(saved.id));
  if (!value) return std::unexpected(map_composer(value.error()));
  composer::workspace::set_auth_secret(saved.request.auth, value->value_or(std::string()));
  return {};
}

// The store's checks, then the secret, then the row without it; a failed row write puts the
// secret store's item back as it was.
std::expected<tm::SavedRequest, CommandError> store_saved_request(
    const traffic_storage::Storage& storage, composer::SecretStore& secrets,
    tm::SavedRequest saved) {
  auto stored = storage.get_saved_request(saved.id);
  saved.created_at = stored ? stored->created_at : saved.updated_at;
  tm::SavedRequest row = saved;
  composer::workspace::blank_auth_secret(row.request.auth);
  if (auto checked = traffic_storage::check_saved_request(storage, row); !checked) {
    return std::unexpected(map_storage(checked.error()));
  }
  const auto secret = composer::workspace::auth_secret(saved.request.auth);
  // Credentials without a secret, before and now, leave the secret store alone: a request
  // without a password is saved where no keyring runs. A stored row that cannot be read may hold
  // one, so that case still asks.
  const bool had_secret =
      stored ? composer::workspace::auth_secret(stored->request.auth).has_value()
             : stored.error().kind() != traffic_storage::StorageErrorKind::NotFound;
  if (!had_secret && !(secret && !secret->empty())) {
    if (auto upserted = storage.save_saved_request(row); !upserted) {
      return std::unexpected(map_storage(upserted.error()));
    }
    return saved;
  }
  const std::string account = composer::workspace::saved_request_account(saved.id);
  auto previous = secrets.get(account);
  if (!previous) return std::unexpected(map_composer(previous.error()));
  auto written =
      secret && !secret->empty() ? secrets.set(account, *secret) : secrets.remove(account);
  if (!written) return std::unexpected(map_composer(written.error()));
  if (auto upserted = storage.save_saved_request(row); !upserted) {
    auto restored = *previous ? secrets.set(account, **previous) : secrets.remove(account);
    if (!restored) warn_with_error("failed to restore saved request secret", restored.error());
    return std::unexpected(map_storage(upserted.error()));
  }
  return saved;
}

awaitable<ipc::Result<tm::SavedRequest>> save_saved_request(ipc::Context& cx, AppState& state,
                                                            tm::SavedRequest request) {
  request.updated_at = now_ms(state);
  auto work = [storage = state.storage, request = std::move(request)] {
    return store_saved_request(storage, *make_secret_store(), request);
  };
  co_return co_await cx.blocking().run(std::move(work));
}

awaitable<ipc::Result<tm::SavedRequest>> get_saved_request(ipc::Context& cx, AppState& state,
                                                           std::string request_id) {
  auto id = parse_id(request_id, "invalid request id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto work = [storage = state.storage, id = *id]() -> ipc::Result<tm::SavedRequest> {
    auto saved = storage.get_saved_request(id);
    if (!saved) return std::unexpected(map_storage(saved.error()));
    if (auto filled = fill_request_secret(*make_secret_store(), *saved); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
    return std::move(*saved);
  };
  co_return co_await cx.blocking().run(std::move(work));
}

awaitable<ipc::Result<bool>> delete_saved_request(ipc::Context& cx, AppState& state,
                                                  std::string request_id) {
  auto id = parse_id(request_id, "invalid request id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto work = [storage = state.storage, id = *id]() -> ipc::Result<bool> {
    auto deleted = storage.delete_saved_request(id);
    if (!deleted) return std::unexpected(map_storage(deleted.error()));
    if (*deleted) {
      auto removed = make_secret_store()->remove(composer::workspace::saved_request_account(id));
      if (!removed) warn_with_error("failed to remove saved request secret", removed.error());
    }
    return *deleted;
  };
  co_return co_await cx.blocking().run(std::move(work));
}

awaitable<ipc::Result<std::vector<tm::SavedRequest>>> list_saved_requests(
    ipc::Context& cx, AppState& state, std::optional<std::string> collection_id) {
  std::optional<common::Uuid> collection;
  if (collection_id) {
    auto id = parse_id(*collection_id, "invalid collection id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    collection = *id;
  }
  auto work = [storage = state.storage,
               collection]() -> ipc::Result<std::vector<tm::SavedRequest>> {
    auto listed = storage.list_saved_requests(collection);
    if (!listed) return std::unexpected(map_storage(listed.error()));
    const auto secrets = make_secret_store();
    for (auto& saved : *listed) {
      if (auto filled = fill_request_secret(*secrets, saved); !filled) {
        return std::unexpected(std::move(filled.error()));
      }
    }
    return std::move(*listed);
  };
  co_return co_await cx.blocking().run(std::move(work));
}

// ---------------------------------------------------------------------------------------------
// Environments

// An input variable once every check passed.
struct PlannedVariable {
  const ComposerEnvironmentVariableInput* input;
  std::string key;
  std::optional<common::Uuid> id;
};

template <class Key>
const tm::StoredEnvironmentVariable* find_in(
    const std::vector<std::pair<Key, std::size_t>>& table, const Key& key,
    const std::vector<tm::StoredEnvironmentVariable>& current) {
  auto at = std::lower_bound(table.begin(), table.end(), key,
                             [](const auto& entry, const Key& k) { return entry.first < k; });
  if (at == table.end() || at->first != key) return nullptr;
  return &current[at->second];
}

// Every check of every input variable, before anything is written anywhere.
std::expected<std::vector<PlannedVariable>, CommandError> check_variables(
    const std::vector<ComposerEnvironmentVariableInput>& inputs) {
  std::vector<PlannedVariable> planned;
  planned.reserve(inputs.size());
  std::set<std::string> seen;
  for (const auto& input : inputs) {
    std::string key(common::trim_unicode_whitespace(input.key));
    const std::size_t chars = common::code_point_count(key);
    if (chars == 0) {
      return std::unexpected(invalid_argument_error("environment variable key must not be empty"));
    }
    if (chars > kMaxVariableKey) {
      return std::unexpected(
          invalid_argument_error("environment variable key is limited to 128 characters"));
    }
    for (std::size_t pos = 0; pos < key.size();) {
      const auto unit = common::utf8_unit_at(key, pos);
      pos += unit.length;
      if (unit.code_point && (common::is_unicode_white_space(*unit.code_point) ||
                              *unit.code_point == '{' || *unit.code_point == '}')) {
        return std::unexpected(invalid_argument_from_message(
            "environment variable key '" + key + "' must not contain whitespace, braces"));
      }
    }
    if (!seen.insert(key).second) {
      return std::unexpected(
          invalid_argument_from_message("duplicate environment variable key '" + key + "'"));
    }
    std::optional<common::Uuid> id;
    if (input.id) {
      id = common::Uuid::parse(*input.id);
      if (!id) return std::unexpected(invalid_argument_error("invalid environment variable id"));
    }
    planned.push_back({&input, std::move(key), id});
  }
  return planned;
}

std::expected<tm::EnvironmentWithVariables, CommandError> store_environment(
    const traffic_storage::Storage& storage, composer::SecretStore& secrets,
    const SaveComposerEnvironmentInput& input, common::Timestamp now) {
  const std::string name(common::trim_unicode_whitespace(input.name));
  const std::size_t name_chars = common::code_point_count(name);
  if (name_chars == 0) {
    return std::unexpected(invalid_argument_error("environment name must not be empty"));
  }
  if (name_chars > kMaxEnvironmentName) {
    return std::unexpected(invalid_argument_error("environment name is limited to 120 characters"));
  }
  auto id = input.id ? invalid_environment_id_error(common::Uuid::parse(*input.id))
                     : std::expected<common::Uuid, CommandError>(common::Uuid::v7());
  if (!id) return std::unexpected(std::move(id.error()));
  tm::ComposerEnvironment environment{*id, name, now, now};
  std::vector<tm::StoredEnvironmentVariable> current;
  if (input.id) {
    auto existing = storage.get_environment(*id);
    if (!existing) return std::unexpected(map_storage(existing.error()));
    environment.created_at = existing->created_at;
    auto rows = storage.list_environment_variables(*id);
    if (!rows) return std::unexpected(map_storage(rows.error()));
    current = std::move(*rows);
  }
  std::vector<std::pair<common::Uuid, std::size_t>> by_id;
  std::vector<std::pair<std::string, std::size_t>> by_key;
  for (std::size_t i = 0; i < current.size(); ++i) {
    by_id.emplace_back(current[i].id, i);
    by_key.emplace_back(current[i].key, i);
  }
  insertion_sort_by_uuid(by_id);
  insertion_sort_by_text(by_key);

  auto planned = check_variables(input.variables);
  if (!planned) return std::unexpected(std::move(planned.error()));

  // Items this call wrote under ids no stored variable had: no row names them unless the save
  // goes through.
  std::vector<std::string> fresh_items;
  auto forget_fresh_items = [&] {
    for (const auto& account : fresh_items) {
      if (auto removed = secrets.remove(account); !removed) {
        warn_with_error("failed to remove environment secret", removed.error());
      }
    }
  };
  std::vector<tm::StoredEnvironmentVariable> rows;
  rows.reserve(planned->size());
  std::set<common::Uuid> kept_secrets;
  std::set<std::string> removals;
  for (const auto& variable : *planned) {
    const tm::StoredEnvironmentVariable* match = nullptr;
    if (variable.id) match = find_in(by_id, *variable.id, current);
    if (match == nullptr) match = find_in(by_key, variable.key, current);
    const common::Uuid variable_id =
        variable.id ? *variable.id : (match ? match->id : common::Uuid::v7());
    const std::string account = composer::secret_account(variable_id);
    std::string value;
    if (variable.input->is_secret) {
      const auto& sent = variable.input->value;
      if (sent && !sent->empty()) {
        if (auto set = secrets.set(account, *sent); !set) {
          forget_fresh_items();
          return std::unexpected(map_composer(set.error()));
        }
        if (find_in(by_id, variable_id, current) == nullptr) fresh_items.push_back(account);
      }
      kept_secrets.insert(variable_id);
    } else {
      value = variable.input->value.value_or(std::string());
      if (match && match->is_secret) removals.insert(account);
    }
    rows.push_back({variable_id, *id, variable.key, std::move(value), variable.input->is_secret,
                    match ? match->created_at : now});
  }
  for (const auto& stored : current) {
    if (stored.is_secret && !kept_secrets.contains(stored.id)) {
      removals.insert(composer::secret_account(stored.id));
    }
  }
  if (auto saved = storage.save_environment(environment); !saved) {
    forget_fresh_items();
    return std::unexpected(map_storage(saved.error()));
  }
  if (auto replaced = storage.replace_environment_variables(*id, rows); !replaced) {
    forget_fresh_items();
    return std::unexpected(map_storage(replaced.error()));
  }
  for (const auto& account : removals) {
    if (auto removed = secrets.remove(account); !removed) {
      warn_with_error("failed to remove environment secret", removed.error());
    }
  }
  return list_environment_variable_views(storage, secrets, std::move(environment));
}

awaitable<ipc::Result<tm::EnvironmentWithVariables>> save_composer_environment(
    ipc::Context& cx, AppState& state, SaveComposerEnvironmentInput environment) {
  auto serialized = co_await environment_writes().acquire();
  auto work = [storage = state.storage, input = std::move(environment), now = now_ms(state)] {
    return store_environment(storage, *make_secret_store(), input, now);
  };
  co_return co_await cx.blocking().run(std::move(work));
}

awaitable<ipc::Result<std::vector<tm::EnvironmentWithVariables>>> list_composer_environments(
    ipc::Context& cx, AppState& state) {
  auto work = [storage =
                   state.storage]() -> ipc::Result<std::vector<tm::EnvironmentWithVariables>> {
    auto environments = storage.list_environments();
    if (!environments) return std::unexpected(map_storage(environments.error()));
    const auto secrets = make_secret_store();
    std::vector<tm::EnvironmentWithVariables> out;
    out.reserve(environments->size());
    for (auto& environment : *environments) {
      auto view = list_environment_variable_views(storage, *secrets, std::move(environment));
      if (!view) return std::unexpected(std::move(view.error()));
      out.push_back(std::move(*view));
    }
    return out;
  };
  co_return co_await cx.blocking().run(std::move(work));
}

awaitable<ipc::Result<bool>> delete_composer_environment(ipc::Context& cx, AppState& state,
                                                         std::string environment_id) {
  auto id = invalid_environment_id_error(common::Uuid::parse(environment_id));
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto serialized = co_await environment_writes().acquire();
  auto work = [storage = state.storage, id = *id]() -> ipc::Result<bool> {
    auto variables = storage.list_environment_variables(id);
    if (!variables) return std::unexpected(map_storage(variables.error()));
    auto deleted = storage.delete_environment(id);
    if (!deleted) return std::unexpected(map_storage(deleted.error()));
    if (!*deleted) return false;
    const auto secrets = make_secret_store();
    for (const auto& variable : *variables) {
      if (!variable.is_secret) continue;
      if (auto removed = secrets->remove(composer::secret_account(variable.id)); !removed) {
        warn_with_error("failed to remove environment secret on delete", removed.error());
      }
    }
    return true;
  };
  co_return co_await cx.blocking().run(std::move(work));
}

}  // namespace

void register_composer_library_commands(ipc::CommandRegistry& registry) {
  registry.add_async("save_composer_collection",
                     ipc::arguments(ipc::record<tm::Collection>("collection")),
                     save_composer_collection);
  registry.add_async("delete_composer_collection", ipc::arguments(ipc::text("collectionId")),
                     delete_composer_collection);
  registry.add_async("list_composer_collections", ipc::arguments(), list_composer_collections);
  registry.add_async("save_saved_request", ipc::arguments(ipc::record<tm::SavedRequest>("request")),
                     save_saved_request);
  registry.add_async("get_saved_request", ipc::arguments(ipc::text("requestId")),
                     get_saved_request);
  registry.add_async("delete_saved_request", ipc::arguments(ipc::text("requestId")),
                     delete_saved_request);
  registry.add_async("list_saved_requests", ipc::arguments(ipc::optional_text("collectionId")),
                     list_saved_requests);
  registry.add_async("save_composer_environment",
                     ipc::arguments(ipc::record<SaveComposerEnvironmentInput>("environment")),
                     save_composer_environment);
  registry.add_async("list_composer_environments", ipc::arguments(), list_composer_environments);
  registry.add_async("delete_composer_environment", ipc::arguments(ipc::text("environmentId")),
                     delete_composer_environment);
}

}  // namespace tamberlow::commands
