#pragma once

// The provider side of an analysis: reading the model's text out of a provider's reply and turning
// it into a checked diagnosis.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tamberlow/ai_debugger/diagnostic.hpp"
#include "tamberlow/ai_debugger/error.hpp"
#include "tamberlow/ai_debugger/settings.hpp"

namespace tamberlow::ai_debugger::provider {

// The model's text where the configured kind puts it (the reply is never inspected to guess the
// kind); InvalidDiagnostics when it is missing, or empty for the kinds made of blocks.
std::expected<std::string, DiagnosticError> extract_content(AiProviderKind kind,
                                                            const nlohmann::ordered_json& reply);

// The text as one JSON diagnosis, allowing only a surrounding code fence, any letter case of the
// words and "observed" as a string; then the record's rules.
std::expected<AiDiagnostic, DiagnosticError> parse_diagnostic(std::string_view text);

}  // namespace tamberlow::ai_debugger::provider
