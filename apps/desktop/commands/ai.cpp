#include "tamberlow/commands/ai.hpp"

#include "tamberlow/ai_debugger/provider.hpp"
#include "tamberlow/ai_debugger/storage.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/commands/store_call.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/desktop/app_state.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
using ai_debugger::AiSettings;
using ai_debugger::redaction::RedactionPreview;
using desktop::AppState;

CommandError key_error(const composer::ComposerError& error) {
  return CommandError::with(code::kAiKey, error.to_string());
}

void remove_logged(composer::SecretStore& secrets, const std::string& account,
                   std::string_view message) {
  if (auto removed = secrets.remove(account); !removed) {
    common::log::warn(kAiLog, message, {{"error", removed.error().to_string()}});
  }
}

// Puts the keychain entry back as it was before this save: the replaced key, or no entry.
void restore_entry(composer::SecretStore& secrets, const std::string& account,
                   const std::optional<std::string>& previous) {
  auto restored = previous ? secrets.set(account, *previous) : secrets.remove(account);
  if (!restored) {
    common::log::warn(kAiLog, "failed to restore AI API key after a failed save",
                      {{"error", restored.error().to_string()}});
  }
}

// A copy taken under the read lock, which is held for nothing else.
asio::awaitable<AiSettings> copy_settings(AppState& state) {
  auto read = co_await state.ai_settings->read();
  co_return *read;
}

asio::awaitable<ipc::Result<AiSettingsView>> get_ai_settings(AppState& state) {
  const AiSettings current = co_await copy_settings(state);
  auto view = [current] { return ai_provider_view(current, *make_secret_store()); };
  co_return co_await state.blocking().run(std::move(view));
}

asio::awaitable<ipc::Result<AiSettingsView>> save_ai_settings(AppState& state,
                                                              SaveAiSettingsInput input) {
  if (auto valid = input.provider.validate(); !valid) {
    co_return std::unexpected(invalid_argument_from_message(valid.error().to_string()));
  }
  // One save at a time, so the stored row and the settings in memory come from the same save.
  auto serialized = co_await state.ai_settings_saves.acquire();
  const AiSettings current = co_await copy_settings(state);
  auto store = [storage = state.storage, current, input = std::move(input)]()
      -> std::expected<std::pair<AiSettings, AiSettingsView>, CommandError> {
    const auto secrets = make_secret_store();
    auto saved = store_ai_settings(storage, *secrets, current, input);
    if (!saved) return std::unexpected(std::move(saved.error()));
    AiSettingsView view = ai_provider_view(*saved, *secrets);
    return std::pair{std::move(*saved), std::move(view)};
  };
  auto stored = co_await state.blocking().run(std::move(store));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  {
    auto write = co_await state.ai_settings->write();
    *write = stored->first;
  }
  co_return std::move(stored->second);
}

// The key under the provider's credential id: none without an id or without an entry.
std::expected<std::optional<std::string>, CommandError> read_api_key(
    const ai_debugger::AiProviderConfig& provider) {
  if (!provider.credential_id) return std::nullopt;
  auto key = make_secret_store()->get(ai_debugger::api_key_account(*provider.credential_id));
  if (!key) return std::unexpected(key_error(key.error()));
  return std::move(*key);
}

asio::awaitable<ipc::Result<RedactionPreview>> preview_ai_redaction(ipc::Context& cx,
                                                                    AppState& state,
                                                                    std::string exchange_id) {
  auto id = parse_id(exchange_id, "invalid exchange id");
  if (!id) co_return std::unexpected(id.error());
  const AiSettings settings = co_await copy_settings(state);
  auto work = [storage = state.storage, id = *id, bodies = settings.analyze_bodies] {
    return load_ai_preview(storage, id, bodies);
  };
  co_return co_await cx.blocking().run(std::move(work));
}

asio::awaitable<ipc::Result<AiAnalysisResult>> analyze_ai_exchange(ipc::Context& cx,
                                                                   AppState& state,
                                                                   std::string exchange_id,
                                                                   bool consent_external) {
  auto id = parse_id(exchange_id, "invalid exchange id");
  if (!id) co_return std::unexpected(id.error());
  // Everything below works on this copy: a save meanwhile does not change a running analysis.
  const AiSettings settings = co_await copy_settings(state);
  if (auto valid = settings.provider.validate(); !valid) {
    co_return std::unexpected(invalid_argument_from_message(valid.error().to_string()));
  }
  if (!settings.provider.local_only && !(settings.external_consent && consent_external)) {
    co_return std::unexpected(map_ai(ai_debugger::DiagnosticError::consent_required()));
  }
  using Prepared = std::pair<std::optional<std::string>, RedactionPreview>;
  auto prepare = [storage = state.storage, id = *id,
                  settings]() -> std::expected<Prepared, CommandError> {
    auto key = read_api_key(settings.provider);
    if (!key) return std::unexpected(std::move(key.error()));
    auto preview = load_ai_preview(storage, id, settings.analyze_bodies);
    if (!preview) return std::unexpected(std::move(preview.error()));
    return Prepared{std::move(*key), std::move(*preview)};
  };
  auto prepared = co_await cx.blocking().run(std::move(prepare));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  ai_debugger::AiProviderConfig provider = settings.provider;
  ai_debugger::redaction::RedactedExchange input = prepared->second.input;
  std::optional<std::string> key = std::move(prepared->first);
  auto diagnosis = co_await ai_debugger::provider::request_diagnosis(
      cx.blocking(), std::move(provider), std::move(input), std::move(key));
  if (!diagnosis) co_return std::unexpected(map_ai(diagnosis.error()));

  auto insert = [storage = state.storage, id = *id, diagnosis = std::move(*diagnosis)] {
    return ai_debugger::storage::insert_ai_analysis(
        storage, id, diagnosis.provider, diagnosis.model, diagnosis.diagnostic, std::nullopt);
  };
  auto stored = co_await store_value(cx, std::move(insert));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return AiAnalysisResult{std::move(*stored), std::move(prepared->second)};
}

asio::awaitable<ipc::Result<std::vector<ai_debugger::AiAnalysis>>> list_ai_analyses(
    ipc::Context& cx, AppState& state, std::string exchange_id) {
  auto id = parse_id(exchange_id, "invalid exchange id");
  if (!id) co_return std::unexpected(id.error());
  auto work = [storage = state.storage, id = *id] {
    return ai_debugger::storage::list_ai_analyses(storage, id, kListedAnalyses);
  };
  co_return co_await store_value(cx, std::move(work));
}

}  // namespace

std::expected<RedactionPreview, CommandError> load_ai_preview(
    const traffic_storage::Storage& storage, const common::Uuid& exchange_id, bool include_bodies) {
  namespace tm = traffic_model;
  if (!include_bodies) {
    auto exchange = storage.get_exchange(exchange_id);
    if (!exchange) return std::unexpected(map_storage(exchange.error()));
    return ai_debugger::redaction::redact_exchange(*exchange, std::nullopt, std::nullopt, false);
  }
  auto request = load_exchange_with_bodies(storage, exchange_id, tm::BodyKind::Request);
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = load_exchange_with_bodies(storage, exchange_id, tm::BodyKind::Response);
  if (!response) return std::unexpected(std::move(response.error()));
  const auto text = [](const std::optional<std::vector<std::uint8_t>>& bytes) {
    return bytes ? std::optional<std::string_view>(std::string_view(
                       reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                 : std::nullopt;
  };
  return ai_debugger::redaction::redact_exchange(request->exchange, text(request->body),
                                                 text(response->body), true);
}

AiSettingsView ai_provider_view(const AiSettings& settings, composer::SecretStore& secrets) {
  bool has_key = false;
  if (settings.provider.credential_id) {
    auto key = secrets.get(ai_debugger::api_key_account(*settings.provider.credential_id));
    has_key = key.has_value() && key->has_value();
  }
  return AiSettingsView{
      .provider = settings.provider,
      .external_consent = settings.external_consent,
      .analyze_bodies = settings.analyze_bodies,
      .has_api_key = has_key,
      .requires_api_key = ai_debugger::requires_api_key(settings.provider),
  };
}

std::string serialize_ai_settings_view(const AiSettingsView& view) {
  return common::json::to_text(view);
}

std::expected<AiSettings, CommandError> store_ai_settings(const traffic_storage::Storage& storage,
                                                          composer::SecretStore& secrets,
                                                          const AiSettings& current,
                                                          const SaveAiSettingsInput& input) {
  AiSettings next{
      .provider = input.provider,
      .external_consent = input.external_consent,
      .analyze_bodies = input.analyze_bodies,
  };
  const bool same_kind = input.provider.kind == current.provider.kind;
  next.provider.credential_id = same_kind ? current.provider.credential_id : std::nullopt;

  // Removed only once the new row is stored.
  std::vector<std::pair<std::string, std::string_view>> removals;
  if (!same_kind && current.provider.credential_id) {
    removals.emplace_back(ai_debugger::api_key_account(*current.provider.credential_id),
                          "failed to remove old AI API key");
  }
  // This save's own entry and what it held before, for taking it back.
  struct Written {
    std::string account;
    std::optional<std::string> previous;
  };
  std::optional<Written> written;
  if (input.api_key) {
    const auto key = common::trim_unicode_whitespace(*input.api_key);
    if (key.empty()) {
      if (next.provider.credential_id) {
        removals.emplace_back(ai_debugger::api_key_account(*next.provider.credential_id),
                              "failed to remove AI API key");
        next.provider.credential_id.reset();
      }
    } else {
      std::optional<std::string> previous;
      if (next.provider.credential_id) {
        auto read = secrets.get(ai_debugger::api_key_account(*next.provider.credential_id));
        if (!read) return std::unexpected(key_error(read.error()));
        previous = std::move(*read);
      } else {
        next.provider.credential_id = common::Uuid::v7().to_string();
      }
      std::string account = ai_debugger::api_key_account(*next.provider.credential_id);
      if (auto set = secrets.set(account, key); !set) {
        return std::unexpected(key_error(set.error()));
      }
      written = Written{std::move(account), std::move(previous)};
    }
  }

  if (auto saved = ai_debugger::storage::save_ai_settings(storage, next); !saved) {
    if (written) restore_entry(secrets, written->account, written->previous);
    return std::unexpected(map_storage(saved.error()));
  }
  for (const auto& [account, message] : removals) remove_logged(secrets, account, message);
  return next;
}

void register_ai_commands(ipc::CommandRegistry& registry) {
  registry.add_async("get_ai_settings", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return get_ai_settings(state); });
  registry.add_async("save_ai_settings", ipc::arguments(ipc::record<SaveAiSettingsInput>("input")),
                     [](ipc::Context&, AppState& state, SaveAiSettingsInput input) {
                       return save_ai_settings(state, std::move(input));
                     });
  registry.add_async("preview_ai_redaction", ipc::arguments(ipc::text("exchangeId")),
                     preview_ai_redaction);
  registry.add_async("analyze_ai_exchange",
                     ipc::arguments(ipc::text("exchangeId"), ipc::boolean("consentExternal")),
                     analyze_ai_exchange);
  registry.add_async("list_ai_analyses", ipc::arguments(ipc::text("exchangeId")), list_ai_analyses);
}

}  // namespace tamberlow::commands
