#pragma once

// The AI provider settings, one record per installation: which provider the debugger talks to,
// whether captured traffic may leave the machine, whether bodies may be sent. The API key is never
// part of them: it lives in the keychain under "ai:" followed by the credential id.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/ai_debugger/error.hpp"
#include "tamberlow/common/json.hpp"

namespace tamberlow::ai_debugger {

// Declaration order is part of the contract.
enum class AiProviderKind { OpenAiCompatible, OpenRouter, Gemini, Anthropic, Ollama };

struct AiProviderConfig {
  AiProviderKind kind = AiProviderKind::Ollama;
  std::string display_name;
  std::string base_url;
  std::string model;
  // Set only by a save that stored a key; an incoming value is never taken.
  std::optional<std::string> credential_id;
  // The provider runs on this machine: its base URL must name a loopback host.
  bool local_only = false;

  // InvalidConfiguration with the first rule that fails: names and model not blank, the base URL
  // an absolute http(s) URL with a host, loopback when local-only.
  std::expected<void, DiagnosticError> validate() const;

  friend bool operator==(const AiProviderConfig&, const AiProviderConfig&) = default;
};

// The local Ollama server on its usual port.
AiProviderConfig default_ai_provider();

struct AiSettings {
  AiProviderConfig provider = default_ai_provider();
  // Captured exchanges may go to a provider that is not local-only.
  bool external_consent = false;
  // Request and response bodies may be part of what is sent.
  bool analyze_bodies = false;

  friend bool operator==(const AiSettings&, const AiSettings&) = default;
};

// Whether the URL's host is localhost, an IPv4 address in 127.0.0.0/8 or ::1. No name is resolved;
// a text that does not parse as an absolute or authority-form target is not loopback.
bool url_host_is_loopback(std::string_view url);

// Whether the provider's API needs a key: every hosted kind, an OpenAI-compatible server unless it
// is local-only, never Ollama.
bool requires_api_key(const AiProviderConfig& provider);

// The keychain account of a credential id.
std::string api_key_account(std::string_view credential_id);

inline constexpr auto json_enum(common::json::Tag<AiProviderKind>) {
  namespace j = common::json;
  return j::enumeration(
      "AiProviderKind", j::unit(AiProviderKind::OpenAiCompatible, "openAiCompatible"),
      j::unit(AiProviderKind::OpenRouter, "openRouter"), j::unit(AiProviderKind::Gemini, "gemini"),
      j::unit(AiProviderKind::Anthropic, "anthropic"), j::unit(AiProviderKind::Ollama, "ollama"));
}

inline constexpr auto json_record(common::json::Tag<AiProviderConfig>) {
  namespace j = common::json;
  return j::record<AiProviderConfig>("AiProviderConfig",
                                     j::required("kind", &AiProviderConfig::kind),
                                     j::required("displayName", &AiProviderConfig::display_name),
                                     j::required("baseUrl", &AiProviderConfig::base_url),
                                     j::required("model", &AiProviderConfig::model),
                                     j::optional("credentialId", &AiProviderConfig::credential_id),
                                     j::required("localOnly", &AiProviderConfig::local_only));
}

// The stored form: the two flags default to false when missing.
inline constexpr auto json_record(common::json::Tag<AiSettings>) {
  namespace j = common::json;
  return j::record<AiSettings>("AiSettings", j::required("provider", &AiSettings::provider),
                               j::defaulted("externalConsent", &AiSettings::external_consent),
                               j::defaulted("analyzeBodies", &AiSettings::analyze_bodies));
}

}  // namespace tamberlow::ai_debugger
