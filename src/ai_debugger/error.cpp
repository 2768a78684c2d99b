#include "tamberlow/ai_debugger/error.hpp"

namespace tamberlow::ai_debugger {

DiagnosticError DiagnosticError::empty_summary() {
  return {DiagnosticErrorKind::EmptySummary, {}};
}
DiagnosticError DiagnosticError::invalid_confidence() {
  return {DiagnosticErrorKind::InvalidConfidence, {}};
}
DiagnosticError DiagnosticError::consent_required() {
  return {DiagnosticErrorKind::ConsentRequired, {}};
}
DiagnosticError DiagnosticError::invalid_configuration(std::string reason) {
  return {DiagnosticErrorKind::InvalidConfiguration, std::move(reason)};
}
DiagnosticError DiagnosticError::request_failed(std::string message) {
  return {DiagnosticErrorKind::RequestFailed, std::move(message)};
}
DiagnosticError DiagnosticError::timed_out() {
  return {DiagnosticErrorKind::TimedOut, {}};
}
DiagnosticError DiagnosticError::missing_api_key() {
  return {DiagnosticErrorKind::MissingApiKey, {}};
}
DiagnosticError DiagnosticError::invalid_diagnostics(std::string message) {
  return {DiagnosticErrorKind::InvalidDiagnostics, std::move(message)};
}

std::string DiagnosticError::to_string() const {
  using Kind = DiagnosticErrorKind;
  switch (kind_) {
    case Kind::EmptySummary:
      return "diagnostic summary must not be empty";
    case Kind::InvalidConfidence:
      return "confidence must be between 0.0 and 1.0";
    case Kind::ConsentRequired:
      return "external analysis requires explicit user consent";
    case Kind::InvalidConfiguration:
      return "invalid AI provider configuration: " + detail_;
    case Kind::RequestFailed:
      return "AI provider request failed: " + detail_;
    case Kind::TimedOut:
      return "AI provider request timed out";
    case Kind::MissingApiKey:
      return "AI provider requires an API key";
    case Kind::InvalidDiagnostics:
      break;
  }
  return "AI provider returned invalid diagnostics: " + detail_;
}

}  // namespace tamberlow::ai_debugger
