#pragma once

#include <string>

// The one error of every platform operation: tool runs, the system proxy and the CA trust.
namespace tamberlow::platform {

// Declaration order is part of the contract.
enum class PlatformErrorKind {
  Unsupported,
  InvalidConfiguration,
  PermissionDenied,
  CommandFailed,
  // Carries nothing.
  ExternalChange,
  // Carries nothing.
  NoSnapshot,
};

class PlatformError {
 public:
  static PlatformError unsupported(std::string message);
  static PlatformError invalid_configuration(std::string message);
  static PlatformError permission_denied(std::string message);
  static PlatformError command_failed(std::string message);
  static PlatformError external_change();
  static PlatformError no_snapshot();

  PlatformErrorKind kind() const { return kind_; }
  // The carried text; empty for ExternalChange and NoSnapshot.
  const std::string& message() const { return message_; }
  // "unsupported operation: ...", "system command failed: ...", ...
  std::string to_string() const;

  friend bool operator==(const PlatformError&, const PlatformError&) = default;

 private:
  PlatformError(PlatformErrorKind kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}

  PlatformErrorKind kind_;
  std::string message_;
};

}  // namespace tamberlow::platform
