#include "tamberlow/ai_debugger/diagnostic.hpp"

#include <cmath>

#include "tamberlow/common/text.hpp"

namespace tamberlow::ai_debugger {

std::string_view as_str(DiagnosticSeverity severity) {
  switch (severity) {
    case DiagnosticSeverity::Info:
      return "info";
    case DiagnosticSeverity::Low:
      return "low";
    case DiagnosticSeverity::Medium:
      return "medium";
    case DiagnosticSeverity::High:
      return "high";
    case DiagnosticSeverity::Critical:
      break;
  }
  return "critical";
}

std::expected<void, DiagnosticError> AiDiagnostic::validate() const {
  if (common::trim_unicode_whitespace(summary).empty()) {
    return std::unexpected(DiagnosticError::empty_summary());
  }
  if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) {
    return std::unexpected(DiagnosticError::invalid_confidence());
  }
  return {};
}

std::string serialize_ai_diagnostic(const AiDiagnostic& diagnostic) {
  return common::json::to_text(diagnostic);
}

std::expected<AiDiagnostic, common::json::JsonError> read_stored_diagnostic(std::string_view text) {
  return common::json::from_text<AiDiagnostic>(text);
}

}  // namespace tamberlow::ai_debugger
