#pragma once

// The AI debugger's commands: the provider settings, with the API key kept in the keychain only,
// and the analyses of captured exchanges with the preview of what is sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tamberlow/ai_debugger/analysis.hpp"
#include "tamberlow/ai_debugger/redaction.hpp"
#include "tamberlow/ai_debugger/settings.hpp"
#include "tamberlow/composer/secrets.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::commands {

inline constexpr std::string_view kAiLog = "tamberlow_desktop_lib::commands::ai";

// The settings as the interface sees them: never the key, only whether one is stored.
struct AiSettingsView {
  ai_debugger::AiProviderConfig provider;
  bool external_consent = false;
  bool analyze_bodies = false;
  bool has_api_key = false;
  bool requires_api_key = false;

  friend bool operator==(const AiSettingsView&, const AiSettingsView&) = default;
};

inline constexpr auto json_record(common::json::Tag<AiSettingsView>) {
  namespace j = common::json;
  using R = AiSettingsView;
  return j::record<R>("AiSettingsView", j::required("provider", &R::provider),
                      j::required("externalConsent", &R::external_consent),
                      j::required("analyzeBodies", &R::analyze_bodies),
                      j::required("hasApiKey", &R::has_api_key),
                      j::required("requiresApiKey", &R::requires_api_key));
}

// The argument of save_ai_settings. An absent or null key leaves the stored key alone; the
// provider's credential id is never taken from here.
struct SaveAiSettingsInput {
  ai_debugger::AiProviderConfig provider;
  bool external_consent = false;
  bool analyze_bodies = false;
  std::optional<std::string> api_key;
};

inline constexpr auto json_record(common::json::Tag<SaveAiSettingsInput>) {
  namespace j = common::json;
  using R = SaveAiSettingsInput;
  return j::record<R>("SaveAiSettingsInput", j::required("provider", &R::provider),
                      j::required("externalConsent", &R::external_consent),
                      j::required("analyzeBodies", &R::analyze_bodies),
                      j::optional("apiKey", &R::api_key));
}

// One keychain read when the provider has a credential id; a missing entry and a failing
// keychain both read as no key. Blocks.
AiSettingsView ai_provider_view(const ai_debugger::AiSettings& settings,
                                composer::SecretStore& secrets);
std::string serialize_ai_settings_view(const AiSettingsView& view);

// The keychain and row work of a save, after the input's provider passed its check: the new
// settings as stored, or the command error. Nothing is deleted from the keychain before the row
// is stored, and a failed row write takes back this save's own keychain change, so a failed
// save leaves the keychain as it found it. Blocks.
std::expected<ai_debugger::AiSettings, shared_types::CommandError> store_ai_settings(
    const traffic_storage::Storage& storage, composer::SecretStore& secrets,
    const ai_debugger::AiSettings& current, const SaveAiSettingsInput& input);

// The stored analyses list_ai_analyses shows of one exchange.
inline constexpr std::int64_t kListedAnalyses = 10;

// The answer of analyze_ai_exchange: the stored analysis and the preview whose input was sent.
struct AiAnalysisResult {
  ai_debugger::AiAnalysis analysis;
  ai_debugger::redaction::RedactionPreview preview;
};

inline constexpr auto json_record(common::json::Tag<AiAnalysisResult>) {
  namespace j = common::json;
  using R = AiAnalysisResult;
  return j::record<R>("AiAnalysisResult", j::required("analysis", &R::analysis),
                      j::required("preview", &R::preview));
}

// The exchange redacted as an analysis would send it: its bodies are read only when they may be
// sent. Loading failures are the storage command errors. Blocks.
std::expected<ai_debugger::redaction::RedactionPreview, shared_types::CommandError> load_ai_preview(
    const traffic_storage::Storage& storage, const common::Uuid& exchange_id, bool include_bodies);

// get_ai_settings, save_ai_settings, preview_ai_redaction, analyze_ai_exchange and
// list_ai_analyses.
void register_ai_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
