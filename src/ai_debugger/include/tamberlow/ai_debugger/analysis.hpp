#pragma once

#include <string>

#include "tamberlow/ai_debugger/diagnostic.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::ai_debugger {

// One stored analysis of an exchange, as returned after an analysis and as listed.
struct AiAnalysis {
  common::Uuid id;
  common::Uuid exchange_id;
  // The provider's display name and the model at the time of the analysis.
  std::string provider;
  std::string model;
  AiDiagnostic diagnostic;
  common::Timestamp created_at{};

  friend bool operator==(const AiAnalysis&, const AiAnalysis&) = default;
};

inline constexpr auto json_record(common::json::Tag<AiAnalysis>) {
  namespace j = common::json;
  return j::record<AiAnalysis>("AiAnalysis", j::required("id", &AiAnalysis::id),
                               j::required("exchangeId", &AiAnalysis::exchange_id),
                               j::required("provider", &AiAnalysis::provider),
                               j::required("model", &AiAnalysis::model),
                               j::required("diagnostic", &AiAnalysis::diagnostic),
                               j::required("createdAt", &AiAnalysis::created_at));
}

}  // namespace tamberlow::ai_debugger
