#include "tamberlow/commands/errors.hpp"

#include <fmt/format.h>

#include <utility>

namespace tamberlow::commands {
namespace {

namespace code = shared_types::error_code;

std::string_view proxy_code(proxy_core::ProxyErrorKind kind) {
  using Kind = proxy_core::ProxyErrorKind;
  switch (kind) {
    case Kind::Bind:
    case Kind::InvalidRequest:
      return code::kConfiguration;
    case Kind::Tls:
      return code::kTls;
    case Kind::Storage:
      return code::kStorage;
    case Kind::Io:
    case Kind::Upstream:
    case Kind::UpstreamTimeout:
    case Kind::InvalidConnectTarget:
    case Kind::DestinationBlocked:
    case Kind::Capture:
    case Kind::ShuttingDown:
    case Kind::Internal:
      break;
  }
  return code::kProxy;
}

std::string_view composer_code(composer::ComposerErrorKind kind) {
  using Kind = composer::ComposerErrorKind;
  switch (kind) {
    case Kind::InvalidRequest:
    case Kind::InvalidUrl:
      return code::kInvalidArgument;
    case Kind::BlockedTarget:
      return code::kBlockedTarget;
    case Kind::VariableNotFound:
    case Kind::MissingSecret:
      return code::kEnvironment;
    case Kind::SecretStore:
      return code::kSecretStore;
    case Kind::Tls:
      return code::kTls;
    case Kind::Upstream:
      return code::kUpstream;
    case Kind::Timeout:
      return code::kTimeout;
    case Kind::Import:
      break;
  }
  return code::kImport;
}

std::string_view ai_code(ai_debugger::DiagnosticErrorKind kind) {
  using Kind = ai_debugger::DiagnosticErrorKind;
  switch (kind) {
    case Kind::EmptySummary:
    case Kind::InvalidConfidence:
      return code::kAiOutput;
    case Kind::InvalidConfiguration:
    case Kind::InvalidDiagnostics:
      return code::kAiConfiguration;
    case Kind::ConsentRequired:
      return code::kAiConsent;
    case Kind::RequestFailed:
      return code::kAiProvider;
    case Kind::TimedOut:
      return code::kTimeout;
    case Kind::MissingApiKey:
      break;
  }
  return code::kAiKey;
}

}  // namespace

CommandError map_proxy(const proxy_core::ProxyError& error) {
  return CommandError::with(proxy_code(error.kind()), error.to_string());
}

CommandError map_storage(const traffic_storage::StorageError& error) {
  return CommandError::from(traffic_storage::to_app_error(error));
}

CommandError map_composer(const composer::ComposerError& error) {
  return CommandError::with(composer_code(error.kind()), error.to_string());
}

CommandError map_ai(const ai_debugger::DiagnosticError& error) {
  return CommandError::with(ai_code(error.kind()), error.to_string());
}

CommandError interceptor_request_gone_error(const common::Uuid& request_id) {
  return CommandError::with(
      code::kInterceptor,
      fmt::format("interceptor request {} is no longer waiting", request_id.to_string()));
}

CommandError platform_error_to_tls_error(const platform::PlatformError& error) {
  return tls_error_from_message(error.to_string());
}

CommandError tls_error_from_message(std::string message) {
  return CommandError::with(code::kTls, std::move(message));
}

CommandError invalid_argument_error(std::string_view text) {
  return CommandError::with(code::kInvalidArgument, std::string(text));
}

CommandError invalid_argument_from_message(std::string message) {
  return CommandError::with(code::kInvalidArgument, std::move(message));
}

std::expected<common::Uuid, CommandError> invalid_environment_id_error(
    std::optional<common::Uuid> parsed) {
  if (!parsed) return std::unexpected(invalid_argument_error("invalid environment id"));
  return *parsed;
}

CommandError mcp_approval_error(std::string message) {
  return CommandError::with(code::kMcpApproval, std::move(message));
}

std::expected<common::Uuid, std::string> exchange_id_parse_error(
    std::optional<common::Uuid> parsed) {
  if (!parsed) return std::unexpected(std::string("exchangeId must be a valid UUID"));
  return *parsed;
}

std::expected<common::Uuid, std::string> session_id_parse_error(
    std::optional<common::Uuid> parsed) {
  if (!parsed) return std::unexpected(std::string("sessionId must be a valid UUID"));
  return *parsed;
}

std::expected<std::uint16_t, std::string> status_code_range_error(std::uint16_t status) {
  if (status < 100 || status > 599)
    return std::unexpected(std::string("status must be between 100 and 599"));
  return status;
}

std::string json_error_to_text(const common::json::JsonError& error) {
  const auto& position = error.position();
  if (!position || position->line == 0) return error.reason();
  return fmt::format("{} at line {} column {}", error.reason(), position->line, position->column);
}

std::optional<std::string> uppercase_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = *text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::string> non_null_setting_value(std::string text) {
  if (text.empty() || text == "null") return std::nullopt;
  return text;
}

}  // namespace tamberlow::commands
