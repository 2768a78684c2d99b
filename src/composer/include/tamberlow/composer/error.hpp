#pragma once

#include <string>
#include <string_view>

// The one error of every composer operation: substitution, environments, the keychain store,
// request preparation, execution, and the HAR, cURL and workspace import and export.
namespace tamberlow::composer {

// Declaration order is part of the contract.
enum class ComposerErrorKind {
  InvalidRequest,
  InvalidUrl,
  // Carries the destination guard's display text.
  BlockedTarget,
  // Carries the variable's name.
  VariableNotFound,
  // Carries the variable's key.
  MissingSecret,
  // Carries the keychain layer's text.
  SecretStore,
  Tls,
  Upstream,
  // Carries nothing.
  Timeout,
  Import,
};

class ComposerError {
 public:
  static ComposerError invalid_request(std::string message);
  static ComposerError invalid_url(std::string message);
  static ComposerError blocked_target(std::string guard_message);
  static ComposerError variable_not_found(std::string name);
  static ComposerError missing_secret(std::string key);
  static ComposerError secret_store(std::string message);
  static ComposerError tls(std::string message);
  static ComposerError upstream(std::string message);
  static ComposerError timeout();
  static ComposerError import(std::string message);

  ComposerErrorKind kind() const { return kind_; }
  // The carried text; empty for Timeout.
  const std::string& detail() const { return detail_; }

  // "invalid request: ...", "missing variable 'x'", "request timed out", ...
  std::string to_string() const;
  // The variant name with the carried text quoted and escaped: InvalidUrl("a \"b\""); Timeout
  // bare.
  std::string debug_string() const;

  friend bool operator==(const ComposerError&, const ComposerError&) = default;

 private:
  ComposerError(ComposerErrorKind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  ComposerErrorKind kind_;
  std::string detail_;
};

// "InvalidRequest", "InvalidUrl", ...
std::string_view kind_name(ComposerErrorKind kind);

}  // namespace tamberlow::composer
