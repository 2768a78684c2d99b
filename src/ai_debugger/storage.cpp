#include "tamberlow/ai_debugger/storage.hpp"

#include <algorithm>

#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::ai_debugger::storage {
namespace {

namespace ts = traffic_storage;

constexpr std::string_view kSelectSettings =
    "SELECT settings_json FROM ai_provider_settings WHERE id = 1";
constexpr std::string_view kUpsertSettings =
    "INSERT INTO ai_provider_settings (id, settings_json, updated_at) VALUES (1, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET settings_json = excluded.settings_json, "
    "updated_at = excluded.updated_at";
constexpr std::string_view kInsertAnalysis =
    "INSERT INTO ai_analyses (\n"
    "  id, exchange_id, provider, model, severity, confidence,\n"
    "  analysis_json, redaction_profile_id, created_at\n"
    ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kListAnalyses =
    "SELECT id, exchange_id, provider, model, analysis_json, created_at\n"
    "FROM ai_analyses WHERE exchange_id = ?\n"
    "ORDER BY created_at DESC, id DESC LIMIT ?";

}  // namespace

std::expected<AiSettings, StorageError> get_ai_settings(const ts::Storage& storage) {
  std::optional<std::string> stored;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto statement = (*connection)->cached(kSelectSettings);
    if (!statement) return std::unexpected(statement.error());
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped) {
      auto text = ts::row_get_string((*statement)->row(), "settings_json");
      if (!text) return std::unexpected(text.error());
      stored = std::move(*text);
    }
  }
  if (!stored) return AiSettings{};
  auto settings = common::json::from_text<AiSettings>(*stored);
  if (!settings) return std::unexpected(ts::serialization_error(settings.error()));
  return std::move(*settings);
}

std::expected<void, StorageError> save_ai_settings(const ts::Storage& storage,
                                                   const AiSettings& settings) {
  if (auto valid = settings.provider.validate(); !valid) {
    return std::unexpected(StorageError::invalid_data(valid.error().to_string()));
  }
  const std::string text = common::json::to_text(settings);
  const std::string updated_at = ts::format_time(storage.now());
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kUpsertSettings);
  if (!statement) return std::unexpected(statement.error());
  ts::sql::Statement& s = **statement;
  if (auto bound = s.bind(1, text); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(2, updated_at); !bound) return std::unexpected(bound.error());
  return s.run();
}

std::expected<AiAnalysis, StorageError> row_to_ai_analysis(const ts::sql::Row& row) {
  auto analysis_json = ts::row_get_string(row, "analysis_json");
  if (!analysis_json) return std::unexpected(analysis_json.error());
  auto id_text = ts::row_get_string(row, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = ts::parse_uuid(*id_text, "analysis id");
  if (!id) return std::unexpected(id.error());
  auto exchange_text = ts::row_get_string(row, "exchange_id");
  if (!exchange_text) return std::unexpected(exchange_text.error());
  auto exchange_id = ts::parse_uuid(*exchange_text, "exchange id");
  if (!exchange_id) return std::unexpected(exchange_id.error());
  auto provider = ts::row_get_string(row, "provider");
  if (!provider) return std::unexpected(provider.error());
  auto model = ts::row_get_string(row, "model");
  if (!model) return std::unexpected(model.error());
  auto diagnostic = read_stored_diagnostic(*analysis_json);
  if (!diagnostic) return std::unexpected(ts::serialization_error(diagnostic.error()));
  auto created_text = ts::row_get_string(row, "created_at");
  if (!created_text) return std::unexpected(created_text.error());
  auto created_at = ts::parse_time(*created_text);
  if (!created_at) return std::unexpected(created_at.error());
  return AiAnalysis{
      .id = *id,
      .exchange_id = *exchange_id,
      .provider = std::move(*provider),
      .model = std::move(*model),
      .diagnostic = std::move(*diagnostic),
      .created_at = *created_at,
  };
}

}  // namespace tamberlow::ai_debugger::storage

namespace tamberlow::ai_debugger::storage {

std::expected<AiAnalysis, StorageError> insert_ai_analysis(
    const ts::Storage& storage, const common::Uuid& exchange_id, std::string provider,
    std::string model, AiDiagnostic diagnostic,
    const std::optional<std::string>& redaction_profile_id) {
  if (auto valid = diagnostic.validate(); !valid) {
    return std::unexpected(StorageError::invalid_data(valid.error().to_string()));
  }
  AiAnalysis analysis{
      .id = common::Uuid::v7(),
      .exchange_id = exchange_id,
      .provider = std::move(provider),
      .model = std::move(model),
      .diagnostic = std::move(diagnostic),
      .created_at = storage.now(),
  };
  const std::string id = analysis.id.to_string();
  const std::string exchange = exchange_id.to_string();
  const std::string json = serialize_ai_diagnostic(analysis.diagnostic);
  const std::string created_at = ts::format_time(analysis.created_at);
  // The shortest text that reads back as the same number; the column's REAL affinity stores it
  // as that float.
  const std::string confidence = common::json::format_f64(analysis.diagnostic.confidence);
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kInsertAnalysis);
  if (!statement) return std::unexpected(statement.error());
  ts::sql::Statement& s = **statement;
  for (auto bound :
       {s.bind(1, id), s.bind(2, exchange), s.bind(3, analysis.provider), s.bind(4, analysis.model),
        s.bind(5, as_str(analysis.diagnostic.severity)), s.bind(6, confidence), s.bind(7, json),
        s.bind(8, redaction_profile_id), s.bind(9, created_at)}) {
    if (!bound) return std::unexpected(bound.error());
  }
  if (auto ran = s.run(); !ran) return std::unexpected(ran.error());
  return analysis;
}

std::expected<std::vector<AiAnalysis>, StorageError> list_ai_analyses(
    const ts::Storage& storage, const common::Uuid& exchange_id, std::int64_t limit) {
  const std::string exchange = exchange_id.to_string();
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kListAnalyses);
  if (!statement) return std::unexpected(statement.error());
  ts::sql::Statement& s = **statement;
  if (auto bound = s.bind(1, exchange); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(2, std::clamp<std::int64_t>(limit, 1, 100)); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<AiAnalysis> out;
  for (;;) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    auto analysis = row_to_ai_analysis(s.row());
    if (!analysis) return std::unexpected(analysis.error());
    out.push_back(std::move(*analysis));
  }
  return out;
}

}  // namespace tamberlow::ai_debugger::storage
