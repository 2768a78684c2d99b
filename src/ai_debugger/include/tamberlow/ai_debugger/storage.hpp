#pragma once

// The AI debugger's rows of the traffic database, run on the store handle's pool: the settings
// row (id 1 of ai_provider_settings) and the reading of stored analyses. Operations block; callers
// on the runtime run them on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tamberlow/ai_debugger/analysis.hpp"
#include "tamberlow/ai_debugger/settings.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::ai_debugger::storage {

using traffic_storage::StorageError;

// The defaults while no row is stored (nothing is written). A stored text that does not read is
// kind Serialization.
std::expected<AiSettings, StorageError> get_ai_settings(const traffic_storage::Storage& storage);

// Checks the provider once more (kind InvalidData with the check's text, nothing written), then
// inserts or replaces the row as compact JSON with the current time.
std::expected<void, StorageError> save_ai_settings(const traffic_storage::Storage& storage,
                                                   const AiSettings& settings);

// One row with the columns id, exchange_id, provider, model, analysis_json and created_at. The
// diagnosis is read in its strict stored form (kind Serialization); a bad id or time is kind
// InvalidData.
std::expected<AiAnalysis, StorageError> row_to_ai_analysis(const traffic_storage::sql::Row& row);

// Checks the diagnosis once more (kind InvalidData with the check's text, nothing written), then
// inserts one row with a new version 7 id and the current time, stored to the millisecond. The
// record returned carries the time as taken.
std::expected<AiAnalysis, StorageError> insert_ai_analysis(
    const traffic_storage::Storage& storage, const common::Uuid& exchange_id, std::string provider,
    std::string model, AiDiagnostic diagnostic,
    const std::optional<std::string>& redaction_profile_id);

// The exchange's analyses, newest first (then by id, descending); `limit` is held to 1 to 100.
// One row that does not read fails the whole list.
std::expected<std::vector<AiAnalysis>, StorageError> list_ai_analyses(
    const traffic_storage::Storage& storage, const common::Uuid& exchange_id, std::int64_t limit);

}  // namespace tamberlow::ai_debugger::storage
