#pragma once

// The diagnosis record a provider returns for one exchange. Its compact JSON form is what the
// prompt asks the model for, what the analyses table stores and what the interface receives.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/ai_debugger/error.hpp"
#include "tamberlow/common/json.hpp"

namespace tamberlow::ai_debugger {

// Declaration order is part of the contract.
enum class DiagnosticSeverity { Info, Low, Medium, High, Critical };
enum class FindingBasis { Observation, Hypothesis };

std::string_view as_str(DiagnosticSeverity severity);

struct DiagnosticFinding {
  std::string statement;
  FindingBasis basis = FindingBasis::Observation;
  friend bool operator==(const DiagnosticFinding&, const DiagnosticFinding&) = default;
};

struct EvidenceItem {
  std::string label;
  std::string detail;
  bool observed = false;
  friend bool operator==(const EvidenceItem&, const EvidenceItem&) = default;
};

struct AiDiagnostic {
  // Kept exactly as received.
  std::string summary;
  DiagnosticSeverity severity = DiagnosticSeverity::Info;
  std::vector<DiagnosticFinding> findings;
  std::vector<EvidenceItem> evidence;
  std::vector<std::string> possible_causes;
  std::vector<std::string> recommended_actions;
  double confidence = 0.0;

  // EmptySummary when the summary is blank, else InvalidConfidence unless 0 <= confidence <= 1.
  std::expected<void, DiagnosticError> validate() const;

  friend bool operator==(const AiDiagnostic&, const AiDiagnostic&) = default;
};

// Compact, keys in declaration order, the confidence in its shortest round-trip form (1.0, 0.85).
std::string serialize_ai_diagnostic(const AiDiagnostic& diagnostic);

// The stored form, read strictly: every key required, exact words, a repeated key refused, no
// check of the record's rules.
std::expected<AiDiagnostic, common::json::JsonError> read_stored_diagnostic(std::string_view text);

// Every word and record is read either way a model may write it: a word also as {"word":null},
// a record also as an array of its values in declaration order.
inline constexpr auto json_enum(common::json::Tag<DiagnosticSeverity>) {
  namespace j = common::json;
  return j::enumeration("DiagnosticSeverity", j::unit(DiagnosticSeverity::Info, "info"),
                        j::unit(DiagnosticSeverity::Low, "low"),
                        j::unit(DiagnosticSeverity::Medium, "medium"),
                        j::unit(DiagnosticSeverity::High, "high"),
                        j::unit(DiagnosticSeverity::Critical, "critical"))
      .with_unit_object();
}

inline constexpr auto json_enum(common::json::Tag<FindingBasis>) {
  namespace j = common::json;
  return j::enumeration("FindingBasis", j::unit(FindingBasis::Observation, "observation"),
                        j::unit(FindingBasis::Hypothesis, "hypothesis"))
      .with_unit_object();
}

inline constexpr auto json_record(common::json::Tag<DiagnosticFinding>) {
  namespace j = common::json;
  return j::record<DiagnosticFinding>("DiagnosticFinding",
                                      j::required("statement", &DiagnosticFinding::statement),
                                      j::required("basis", &DiagnosticFinding::basis));
}

inline constexpr auto json_record(common::json::Tag<EvidenceItem>) {
  namespace j = common::json;
  return j::record<EvidenceItem>("EvidenceItem", j::required("label", &EvidenceItem::label),
                                 j::required("detail", &EvidenceItem::detail),
                                 j::required("observed", &EvidenceItem::observed));
}

inline constexpr auto json_record(common::json::Tag<AiDiagnostic>) {
  namespace j = common::json;
  return j::record<AiDiagnostic>(
      "AiDiagnostic", j::required("summary", &AiDiagnostic::summary),
      j::required("severity", &AiDiagnostic::severity),
      j::required("findings", &AiDiagnostic::findings),
      j::required("evidence", &AiDiagnostic::evidence),
      j::required("possibleCauses", &AiDiagnostic::possible_causes),
      j::required("recommendedActions", &AiDiagnostic::recommended_actions),
      j::required("confidence", &AiDiagnostic::confidence));
}

}  // namespace tamberlow::ai_debugger
