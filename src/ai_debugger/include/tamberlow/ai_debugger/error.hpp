#pragma once

#include <string>
#include <string_view>

// The one error of the AI debugger: the provider check, the provider call, the reply parsing and
// the record check, and the analysis commands.
namespace tamberlow::ai_debugger {

// Declaration order is part of the contract.
enum class DiagnosticErrorKind {
  EmptySummary,
  InvalidConfidence,
  ConsentRequired,
  // Carries the reason.
  InvalidConfiguration,
  // Carries the transport's or the provider's text.
  RequestFailed,
  TimedOut,
  MissingApiKey,
  // Carries the reader's text.
  InvalidDiagnostics,
};

class DiagnosticError {
 public:
  static DiagnosticError empty_summary();
  static DiagnosticError invalid_confidence();
  static DiagnosticError consent_required();
  static DiagnosticError invalid_configuration(std::string reason);
  static DiagnosticError request_failed(std::string message);
  static DiagnosticError timed_out();
  static DiagnosticError missing_api_key();
  static DiagnosticError invalid_diagnostics(std::string message);

  DiagnosticErrorKind kind() const { return kind_; }
  // The carried text; empty for the kinds that carry none.
  const std::string& detail() const { return detail_; }

  // "invalid AI provider configuration: ...", "AI provider request timed out", ...
  std::string to_string() const;

  friend bool operator==(const DiagnosticError&, const DiagnosticError&) = default;

 private:
  DiagnosticError(DiagnosticErrorKind kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)) {}

  DiagnosticErrorKind kind_;
  std::string detail_;
};

}  // namespace tamberlow::ai_debugger
