#pragma once

// The application core's error and the error body every failing IPC command returns.

#include <fmt/format.h>

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"

namespace tamberlow::shared_types {

// Every code a failing command can answer. The texts are typed only here.
namespace error_code {
inline constexpr std::string_view kConfiguration = "configuration";
inline constexpr std::string_view kStorage = "storage";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kInvalidArgument = "invalid_argument";
inline constexpr std::string_view kBlockedTarget = "blocked_target";
inline constexpr std::string_view kEnvironment = "environment";
inline constexpr std::string_view kSecretStore = "secret_store";
inline constexpr std::string_view kTls = "tls";
inline constexpr std::string_view kUpstream = "upstream";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kImport = "import";
inline constexpr std::string_view kAiOutput = "ai_output";
inline constexpr std::string_view kAiConfiguration = "ai_configuration";
inline constexpr std::string_view kAiConsent = "ai_consent";
inline constexpr std::string_view kAiProvider = "ai_provider";
inline constexpr std::string_view kAiKey = "ai_key";
inline constexpr std::string_view kProxy = "proxy";
inline constexpr std::string_view kSystemProxy = "system_proxy";
inline constexpr std::string_view kInterceptor = "interceptor";
inline constexpr std::string_view kMcpApproval = "mcp_approval";
inline constexpr std::string_view kMcpAction = "mcp_action";
inline constexpr std::string_view kBreakpoint = "breakpoint";
inline constexpr std::string_view kDevice = "device";
inline constexpr std::string_view kExport = "export";
inline constexpr std::string_view kScript = "script";
// A command that needs the application's state before start-up has built it.
inline constexpr std::string_view kStarting = "starting";
}  // namespace error_code

enum class AppErrorKind {
  Configuration,
  Storage,
  NotFound,
  PermissionDenied,
  Unsupported,
  Network,
  Internal,
};

// "configuration", "storage", "not_found", "permission_denied", "unsupported", "network",
// "internal": the only place where a kind reaches the web interface as a code.
std::string_view app_error_code(AppErrorKind kind);
// The start of the display text, e.g. "not found: ".
std::string_view app_error_prefix(AppErrorKind kind);
// The kind's name as written in the structural form, e.g. "NotFound".
std::string_view app_error_kind_name(AppErrorKind kind);

// One kind and its message, nothing else. The message is kept exactly as given.
class AppError {
 public:
  AppError(AppErrorKind kind, std::string message);

  static AppError configuration(std::string message);
  static AppError storage(std::string message);
  static AppError not_found(std::string message);
  static AppError permission_denied(std::string message);
  static AppError unsupported(std::string message);
  static AppError network(std::string message);
  static AppError internal(std::string message);

  AppErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string_view code() const { return app_error_code(kind_); }

  // The kind's prefix followed directly by the message ("not found: rule 1 was not found").
  std::string display() const;
  // For logs: the kind's name and the message quoted with escapes, e.g. NotFound("a\"b").
  std::string structural() const;

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppErrorKind kind_;
  std::string message_;
};

// Writes the display text.
std::ostream& operator<<(std::ostream& out, const AppError& error);

// The error body of a failed IPC command. Besides the AppError kinds, command code builds it with
// the other codes of error_code (with(error_code::kTls, ...)).
struct CommandError {
  std::string code;
  std::string message;

  // code = the kind's code; message = the full display text, prefix included.
  static CommandError from(AppError error);
  static CommandError with(std::string_view code, std::string message) {
    return CommandError{std::string(code), std::move(message)};
  }

  // {"code":...,"message":...}, in that order.
  std::string to_json_text() const;
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

inline constexpr auto json_record(common::json::Tag<CommandError>) {
  namespace j = common::json;
  return j::record<CommandError>("CommandError", j::required("code", &CommandError::code),
                                 j::required("message", &CommandError::message));
}

}  // namespace tamberlow::shared_types

template <>
struct fmt::formatter<tamberlow::shared_types::AppError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tamberlow::shared_types::AppError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.display(), ctx);
  }
};
