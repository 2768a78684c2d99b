#pragma once

// The provider side of an analysis: the one POST that sends a redacted exchange to the configured
// provider, reading the model's text out of the reply, and turning it into a checked diagnosis.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tamberlow/ai_debugger/diagnostic.hpp"
#include "tamberlow/ai_debugger/error.hpp"
#include "tamberlow/ai_debugger/redaction.hpp"
#include "tamberlow/ai_debugger/settings.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/http_client/client.hpp"

namespace tamberlow::ai_debugger::provider {

// The model's text where the configured kind puts it (the reply is never inspected to guess the
// kind); InvalidDiagnostics when it is missing, or empty for the kinds made of blocks.
std::expected<std::string, DiagnosticError> extract_content(AiProviderKind kind,
                                                            const nlohmann::ordered_json& reply);

// The text as one JSON diagnosis, allowing only a surrounding code fence, any letter case of the
// words and "observed" as a string; then the record's rules.
std::expected<AiDiagnostic, DiagnosticError> parse_diagnostic(std::string_view text);

// What the model is told, and the text that carries the exchange: the first line, then the record
// in the indented form.
extern const std::string_view kSystemPrompt;
std::string user_message(const redaction::RedactedExchange& input);

// Replies larger than this are not read on.
inline constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

struct RequestOptions {
  // Connecting, sending, the head and the whole body together.
  std::chrono::milliseconds timeout{60'000};
};

// The POST for the kind: URL, headers and compact body with its members sorted by key. The key
// goes only into the kind's header; MissingApiKey for anthropic and gemini without one, and
// RequestFailed for a key that is not a valid header value (a control character other than tab).
std::expected<http_client::Request, DiagnosticError> build_request(
    const AiProviderConfig& config, const redaction::RedactedExchange& input,
    const std::optional<std::string>& api_key);

// The reply's status and body text: a status outside 200 to 299 is RequestFailed with the status,
// its reason phrase and the body's first 500 characters; then the body as JSON, the kind's text
// and the diagnosis.
std::expected<AiDiagnostic, DiagnosticError> read_reply(AiProviderKind kind, unsigned status,
                                                        std::string_view body);

struct Diagnosis {
  AiDiagnostic diagnostic;
  // The configured display name and model.
  std::string provider;
  std::string model;
};

// Checks the provider, then sends exactly one request with a client of its own (trust roots from
// $SSL_CERT_FILE or the system bundle, loaded on `blocking`; no proxy, no redirects) and reads the
// diagnosis. TimedOut when no head arrived in time; a body cut short counts as empty. Destroying
// the awaiting task ends the transfer with the client. Nothing is logged.
boost::asio::awaitable<std::expected<Diagnosis, DiagnosticError>> request_diagnosis(
    common::BlockingPool& blocking, AiProviderConfig config, redaction::RedactedExchange input,
    std::optional<std::string> api_key, RequestOptions options = {});

}  // namespace tamberlow::ai_debugger::provider
