#include "tamberlow/ai_debugger/storage.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "temp_root.hpp"

namespace tamberlow::ai_debugger::storage {
namespace {

namespace ts = traffic_storage;

// What the sqlite3 program prints for one query, without the last line break.
std::string sqlite3_output(const std::filesystem::path& database, std::string_view query) {
  const std::string command =
      "sqlite3 -readonly '" + database.string() + "' \"" + std::string(query) + "\"";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  while (const auto read = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, read);
  ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class AiSettingsRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ts::Storage::open(ts::DataPaths::make(temp_.path() / "root"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  void put_row(std::string_view json) {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto statement = (*connection)
                         ->prepare(
                             "INSERT INTO ai_provider_settings (id, settings_json, updated_at) "
                             "VALUES (1, ?, 'x')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, json));
    ASSERT_TRUE(statement->run());
  }

  std::filesystem::path database() const { return storage_->paths().database_file(); }

  traffic_storage::testing::TempRoot temp_;
  std::optional<ts::Storage> storage_;
};

TEST_F(AiSettingsRowTest, WithoutARowTheDefaultsHoldAndNothingIsWritten) {
  const auto settings = get_ai_settings(*storage_);
  ASSERT_TRUE(settings) << settings.error().to_string();
  EXPECT_EQ(*settings, AiSettings{});
  EXPECT_EQ(settings->provider.kind, AiProviderKind::Ollama);
  EXPECT_EQ(settings->provider.display_name, "Ollama (local)");
  EXPECT_EQ(settings->provider.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(settings->provider.model, "qwen2.5-coder");
  EXPECT_TRUE(settings->provider.local_only);
  EXPECT_FALSE(settings->external_consent || settings->analyze_bodies);
  EXPECT_EQ(sqlite3_output(database(), "SELECT COUNT(*) FROM ai_provider_settings"), "0");
}

TEST_F(AiSettingsRowTest, SavedAsCompactJsonInTheRecordOrderAndReadBack) {
  AiSettings settings;
  settings.provider = AiProviderConfig{
      .kind = AiProviderKind::OpenRouter,
      .display_name = " Router ",
      .base_url = "https://openrouter.example/api",
      .model = "m/x",
      .credential_id = "0190b5a4-0000-7000-8000-000000000001",
      .local_only = false,
  };
  settings.external_consent = true;
  ASSERT_TRUE(save_ai_settings(*storage_, settings));
  EXPECT_EQ(
      sqlite3_output(database(), "SELECT settings_json FROM ai_provider_settings WHERE id = 1"),
      R"({"provider":{"kind":"openRouter","displayName":" Router ","baseUrl":"https://openrouter.example/api","model":"m/x","credentialId":"0190b5a4-0000-7000-8000-000000000001","localOnly":false},"externalConsent":true,"analyzeBodies":false})");
  EXPECT_EQ(get_ai_settings(*storage_), settings);

  // A second save replaces the one row.
  settings.provider.credential_id.reset();
  settings.analyze_bodies = true;
  ASSERT_TRUE(save_ai_settings(*storage_, settings));
  EXPECT_EQ(sqlite3_output(database(),
                           "SELECT COUNT(*), json_type(settings_json, '$.provider.credentialId'), "
                           "length(updated_at) FROM ai_provider_settings"),
            "1|null|24");
  EXPECT_EQ(get_ai_settings(*storage_), settings);
}

TEST_F(AiSettingsRowTest, ARecordThatFailsItsCheckIsNotWritten) {
  AiSettings settings;
  settings.provider.model = " ";
  const auto saved = save_ai_settings(*storage_, settings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), ts::StorageErrorKind::InvalidData);
  EXPECT_EQ(saved.error().detail(), "invalid AI provider configuration: model must not be empty");
  EXPECT_EQ(sqlite3_output(database(), "SELECT COUNT(*) FROM ai_provider_settings"), "0");
}

TEST_F(AiSettingsRowTest, StoredRowsAreReadByTheRecordRules) {
  struct Case {
    std::string_view json;
    // Empty: reads, with both flags false and the provider below.
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"provider":{"kind":"gemini","displayName":"G","baseUrl":"https://g","model":"m","localOnly":false},"other":[1]})",
       ""},
      {R"({"externalConsent":true})",
       "stored data could not be decoded: missing field `provider` at line 1 column 24"},
      {R"({"provider":{"kind":"gemini","displayName":"G","baseUrl":"https://g","model":"m","localOnly":false},"analyzeBodies":true,"analyzeBodies":false})",
       "stored data could not be decoded: duplicate field `analyzeBodies` at line 1 column 137"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    {
      auto connection = storage_->connection();
      ASSERT_TRUE(connection);
      ASSERT_TRUE((*connection)->exec("DELETE FROM ai_provider_settings"));
    }
    put_row(c.json);
    const auto read = get_ai_settings(*storage_);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->provider.kind, AiProviderKind::Gemini);
      EXPECT_FALSE(read->external_consent || read->analyze_bodies);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ts::StorageErrorKind::Serialization);
      EXPECT_EQ(ts::to_app_error(read.error()).message(), c.error);
    }
  }
}

class AnalysisRowTest : public AiSettingsRowTest {
 protected:
  // One row of the given values under the analyses table's column names.
  std::expected<AiAnalysis, StorageError> read(std::string_view id, std::string_view analysis_json,
                                               std::string_view created_at) {
    auto connection = storage_->connection();
    EXPECT_TRUE(connection);
    auto statement = (*connection)
                         ->prepare(
                             "SELECT ? AS id, '0190b5a4-0000-7000-8000-0000000000aa' AS "
                             "exchange_id, 'P' AS provider, "
                             "'M' AS model, ? AS analysis_json, ? AS created_at");
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->bind(1, id));
    EXPECT_TRUE(statement->bind(2, analysis_json));
    EXPECT_TRUE(statement->bind(3, created_at));
    EXPECT_TRUE(statement->step().value_or(false));
    return row_to_ai_analysis(statement->row());
  }
};

TEST_F(AnalysisRowTest, ReadsTheRowAndRefusesOneThatDoesNotDecode) {
  constexpr std::string_view kId = "0190b5a4-0000-7000-8000-000000000001";
  constexpr std::string_view kDiagnostic =
      R"({"summary":"s","severity":"low","findings":[],"evidence":[],"possibleCauses":[],"recommendedActions":[],"confidence":0.85})";
  const auto read_back = read(kId, kDiagnostic, "2026-01-31T08:05:09.120Z");
  ASSERT_TRUE(read_back) << read_back.error().to_string();
  EXPECT_EQ(read_back->id.to_string(), kId);
  EXPECT_EQ(read_back->provider, "P");
  EXPECT_EQ(read_back->diagnostic.confidence, 0.85);
  EXPECT_EQ(
      common::json::to_text(*read_back),
      R"({"id":"0190b5a4-0000-7000-8000-000000000001","exchangeId":"0190b5a4-0000-7000-8000-0000000000aa","provider":"P","model":"M","diagnostic":{"summary":"s","severity":"low","findings":[],"evidence":[],"possibleCauses":[],"recommendedActions":[],"confidence":0.85},"createdAt":"2026-01-31T08:05:09.120Z"})");

  const auto no_confidence = read(
      kId,
      R"({"summary":"s","severity":"low","findings":[],"evidence":[],"possibleCauses":[],"recommendedActions":[]})",
      "2026-01-31T08:05:09.120Z");
  ASSERT_FALSE(no_confidence);
  EXPECT_EQ(no_confidence.error().kind(), ts::StorageErrorKind::Serialization);
  EXPECT_EQ(no_confidence.error().detail(), "missing field `confidence` at line 1 column 104");

  const auto bad_id = read("nope", kDiagnostic, "2026-01-31T08:05:09.120Z");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().kind(), ts::StorageErrorKind::InvalidData);
  const auto bad_time = read(kId, kDiagnostic, "yesterday");
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().kind(), ts::StorageErrorKind::InvalidData);
}

}  // namespace
}  // namespace tamberlow::ai_debugger::storage

namespace tamberlow::ai_debugger::storage {
namespace {

TEST_F(AnalysisRowTest, InsertChecksTheDiagnosisAndListingClampsItsLimit) {
  auto session = storage_->create_session("s");
  ASSERT_TRUE(session) << session.error().to_string();
  traffic_model::RequestRecord request;
  request.method = "GET";
  request.scheme = "http";
  request.host = "a.test";
  request.port = 80;
  request.path = "/";
  auto exchange =
      traffic_model::TrafficExchange::create(session->id, 1, std::move(request), storage_->now());
  ASSERT_TRUE(storage_->save_exchange(exchange));

  AiDiagnostic blank;
  blank.summary = " \n";
  const auto refused = insert_ai_analysis(*storage_, exchange.id, "P", "M", blank, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ts::to_app_error(refused.error()).display(),
            "storage error: diagnostic summary must not be empty");
  EXPECT_EQ(sqlite3_output(database(), "SELECT COUNT(*) FROM ai_analyses"), "0");

  AiDiagnostic diagnostic;
  diagnostic.summary = "s";
  diagnostic.severity = DiagnosticSeverity::Critical;
  diagnostic.confidence = 1.0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(insert_ai_analysis(*storage_, exchange.id, "P", "M", diagnostic, std::nullopt));
  }
  EXPECT_EQ(
      sqlite3_output(database(),
                     "SELECT DISTINCT severity, confidence, typeof(confidence) FROM ai_analyses"),
      "critical|1.0|real");
  for (const auto& [limit, count] : {std::pair{0, 1u}, {1, 1u}, {5, 2u}, {1000, 2u}}) {
    const auto listed = list_ai_analyses(*storage_, exchange.id, limit);
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(listed->size(), count) << limit;
  }
}

}  // namespace
}  // namespace tamberlow::ai_debugger::storage
