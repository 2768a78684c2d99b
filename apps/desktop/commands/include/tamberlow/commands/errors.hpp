#pragma once

// Component errors turned into command errors, the small constructors command bodies use, and
// the conversions that only produce texts or pass values through.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/ai_debugger/error.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/error.hpp"
#include "tamberlow/platform/error.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/traffic_storage/error.hpp"

namespace tamberlow::commands {

using shared_types::CommandError;

// code by the engine error's kind, message its display text.
CommandError map_proxy(const proxy_core::ProxyError& error);
// Through the application error: "not_found" with "not found: ...", else "storage" with
// "storage error: ..." (or the carried application error's own code).
CommandError map_storage(const traffic_storage::StorageError& error);
// code by the composer error's kind ("invalid_argument", "blocked_target", "environment", ...),
// message its display text.
CommandError map_composer(const composer::ComposerError& error);
// code by the AI debugger error's kind ("ai_output", "ai_configuration", "ai_consent", ...),
// message its display text.
CommandError map_ai(const ai_debugger::DiagnosticError& error);

// {interceptor, "interceptor request {id} is no longer waiting"}.
CommandError interceptor_request_gone_error(const common::Uuid& request_id);
CommandError tls_error_from_message(std::string message);
// {tls, the platform error's display text}.
CommandError platform_error_to_tls_error(const platform::PlatformError& error);
CommandError invalid_argument_error(std::string_view text);
CommandError invalid_argument_from_message(std::string message);
// A parsed environment id, or {invalid_argument, "invalid environment id"}.
std::expected<common::Uuid, CommandError> invalid_environment_id_error(
    std::optional<common::Uuid> parsed);
CommandError mcp_approval_error(std::string message);

// A parsed id, or "exchangeId must be a valid UUID" / "sessionId must be a valid UUID".
std::expected<common::Uuid, std::string> exchange_id_parse_error(
    std::optional<common::Uuid> parsed);
std::expected<common::Uuid, std::string> session_id_parse_error(std::optional<common::Uuid> parsed);
// A status from 100 to 599, or "status must be between 100 and 599".
std::expected<std::uint16_t, std::string> status_code_range_error(std::uint16_t status);
// The reason, then " at line L column C" when the error has a line.
std::string json_error_to_text(const common::json::JsonError& error);
// ASCII a-z raised, other bytes unchanged; none stays none.
std::optional<std::string> uppercase_optional_text(const std::optional<std::string>& text);
// An emulator prints an unset setting as "null" (or nothing): both count as absent.
std::optional<std::string> non_null_setting_value(std::string text);

}  // namespace tamberlow::commands
