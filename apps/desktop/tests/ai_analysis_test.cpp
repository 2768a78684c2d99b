// The analysis commands over a real AppState, with a fake provider on loopback: consent, the key,
// the bodies, the stored row and the listing; and one capture made through the engine, analysed.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "command_fixture.hpp"
#include "fake_provider.hpp"
#include "tamberlow/commands/ai.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "test_support/command.hpp"

namespace tamberlow::commands {
namespace {

using ai_debugger::AiProviderKind;
using ai_debugger::AiSettings;
using ai_debugger::testing::FakeProvider;
namespace tm = traffic_model;

constexpr std::string_view kDiagnosis =
    R"({"summary":"slow login","severity":"medium","findings":[],"evidence":[{"label":"status","detail":"200","observed":true}],"possibleCauses":[],"recommendedActions":["retry"],"confidence":0.75})";

class AiAnalysisTest : public desktop::testing::CommandTest {
 protected:
  AiAnalysisTest() { clock_ = manual_; }
  void SetUp() override {
    CommandTest::SetUp();
    replace_secret_store_factory([store = store_] { return store; });
  }
  void TearDown() override {
    replace_secret_store_factory({});
    CommandTest::TearDown();
  }

  void put_settings(const AiSettings& settings) {
    wait([](desktop::AppState& state, AiSettings next) -> boost::asio::awaitable<bool> {
      auto write = co_await state.ai_settings->write();
      *write = std::move(next);
      co_return true;
    }(*state_, settings));
  }
  static AiSettings settings(AiProviderKind kind, std::string base, bool local_only,
                             bool stored_consent = false, bool bodies = false) {
    AiSettings out;
    out.provider = {.kind = kind,
                    .display_name = "Fake",
                    .base_url = std::move(base),
                    .model = "fake-model",
                    .credential_id = std::nullopt,
                    .local_only = local_only};
    out.external_consent = stored_consent;
    out.analyze_bodies = bodies;
    return out;
  }
  ipc::Answer analyze(const std::string& id, bool consent) {
    return call("analyze_ai_exchange", R"({"exchangeId":")" + id + R"(","consentExternal":)" +
                                           (consent ? "true" : "false") + "}");
  }
  ipc::Answer by_id(std::string name, const std::string& id) {
    return call(std::move(name), R"({"exchangeId":")" + id + R"("})");
  }
  // A completed POST with a JSON request body and a text response body.
  tm::TrafficExchange exchange_with_bodies() {
    auto exchange = save(new_session(), {.path = "/login", .method = "POST"});
    EXPECT_TRUE(traffic_storage::store_body(storage(), exchange.id, tm::BodyKind::Request,
                                            "application/json",
                                            R"({"user":"ann","password":"pw"})"));
    EXPECT_TRUE(traffic_storage::store_body(storage(), exchange.id, tm::BodyKind::Response,
                                            "text/plain", "welcome"));
    return exchange;
  }

  std::shared_ptr<common::ManualClock> manual_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<composer::MemorySecretStore> store_ =
      std::make_shared<composer::MemorySecretStore>();
};

struct ConsentCase {
  std::string_view name;
  bool local_only;
  bool stored;
  bool call;
  bool allowed;
};

TEST_F(AiAnalysisTest, ConsentIsTheLocalProvidersOrBothOfTheUsers) {
  FakeProvider local("ollama", {"--content", std::string(kDiagnosis)});
  FakeProvider hosted("chat", {"--content", std::string(kDiagnosis)});
  const std::string id = save(new_session(), {}).id.to_string();
  const ConsentCase cases[] = {
      {"local-only without any consent", true, false, false, true},
      {"the stored consent alone", false, true, false, false},
      {"the call's consent alone", false, false, true, false},
      {"both", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FakeProvider& fake = c.local_only ? local : hosted;
    const auto before = fake.requests().size();
    put_settings(settings(c.local_only ? AiProviderKind::Ollama : AiProviderKind::OpenAiCompatible,
                          fake.base(), c.local_only, c.stored));
    const auto answer = analyze(id, c.call);
    if (c.allowed) {
      EXPECT_TRUE(answer.success) << answer.json;
      EXPECT_EQ(fake.requests().size(), before + 1);
    } else {
      ipc::expect_command_error(answer, "ai_consent",
                                "external analysis requires explicit user consent");
      EXPECT_EQ(fake.requests().size(), before);
    }
  }

  // The order of the checks: the id, the provider, the consent, then the exchange.
  const std::string unknown = "0190b5a4-0000-7000-8000-0000000000ff";
  put_settings(settings(AiProviderKind::OpenAiCompatible, hosted.base(), false));
  ipc::expect_command_error(analyze("not-an-id", false), "invalid_argument", "invalid exchange id");
  ipc::expect_command_error(analyze(unknown, false), "ai_consent",
                            "external analysis requires explicit user consent");
  auto invalid = settings(AiProviderKind::OpenAiCompatible, hosted.base(), false);
  invalid.provider.model = " ";
  put_settings(invalid);
  ipc::expect_command_error(analyze(id, false), "invalid_argument",
                            "invalid AI provider configuration: model must not be empty");
  put_settings(settings(AiProviderKind::Ollama, local.base(), true));
  ipc::expect_command_error(analyze(unknown, false), "not_found",
                            "not found: exchange " + unknown + " was not found");
}

TEST_F(AiAnalysisTest, TheKeyIsReadOnlyUnderACredentialId) {
  FakeProvider hosted("chat", {"--content", std::string(kDiagnosis)});
  const std::string id = save(new_session(), {}).id.to_string();
  auto chat = settings(AiProviderKind::OpenAiCompatible, hosted.base(), false, true);
  put_settings(chat);
  ASSERT_TRUE(analyze(id, true).success);
  EXPECT_TRUE(store_->calls().empty());

  chat.provider.credential_id = "c1";
  store_->put("ai:c1", "sk-live");
  put_settings(chat);
  ASSERT_TRUE(analyze(id, true).success);
  const auto sent = hosted.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["headers"].dump().find("Authorization"), std::string::npos);
  EXPECT_NE(sent[1]["headers"].dump().find("Bearer sk-live"), std::string::npos);

  store_->fail_next("ai:c1", "the secret store is locked");
  ipc::expect_command_error(analyze(id, true), "ai_key",
                            "secret storage failed: the secret store is locked");

  // An id without an entry is no key; this kind needs one, and nothing is sent.
  auto anthropic = settings(AiProviderKind::Anthropic, hosted.base(), false, true);
  anthropic.provider.credential_id = "c2";
  put_settings(anthropic);
  ipc::expect_command_error(analyze(id, true), "ai_key", "AI provider requires an API key");
  EXPECT_EQ(hosted.requests().size(), 2u);
}

TEST_F(AiAnalysisTest, ThePreviewIsWhatIsSentAndTheAnalysisIsStored) {
  FakeProvider local("ollama", {"--content", std::string(kDiagnosis)});
  const auto exchange = exchange_with_bodies();
  const std::string id = exchange.id.to_string();
  put_settings(settings(AiProviderKind::Ollama, local.base(), true, false, true));
  manual_->advance(std::chrono::nanoseconds(1'234'567));

  const auto preview = by_id("preview_ai_redaction", id);
  ASSERT_TRUE(preview.success) << preview.json;
  const auto analysis = analyze(id, false);
  ASSERT_TRUE(analysis.success) << analysis.json;

  const auto preview_value = nlohmann::ordered_json::parse(preview.json);
  EXPECT_EQ(preview_value["bodiesIncluded"], true);
  EXPECT_EQ(preview_value["input"]["requestBody"],
            "{\n  \"password\": \"[REDACTED]\",\n  \"user\": \"ann\"\n}");
  const auto result = nlohmann::ordered_json::parse(analysis.json);
  EXPECT_EQ(result["preview"], preview_value);
  const std::string analysis_id = result["analysis"]["id"];
  EXPECT_EQ(result["analysis"],
            nlohmann::ordered_json::parse(
                R"({"id":")" + analysis_id + R"(","exchangeId":")" + id +
                R"(","provider":"Fake","model":"fake-model","diagnostic":)" +
                std::string(kDiagnosis) + R"(,"createdAt":"2026-01-01T00:00:00.001234567Z"})"));

  // The provider got the first line and then the preview's input, indented.
  const auto sent = local.requests();
  ASSERT_EQ(sent.size(), 1u);
  const std::string message =
      nlohmann::json::parse(sent[0]["body"].get<std::string>())["messages"][1]["content"];
  constexpr std::string_view kIntro = "Captured exchange (secrets already redacted):\n{\n  \"";
  ASSERT_TRUE(message.starts_with(kIntro)) << message;
  const std::string_view written = std::string_view(message).substr(message.find('\n') + 1);
  EXPECT_EQ(nlohmann::ordered_json::parse(written), preview_value["input"]);
  EXPECT_EQ(message.find("\"pw\""), std::string::npos);

  EXPECT_EQ(sqlite("SELECT id, exchange_id, provider, model, severity, confidence, "
                   "analysis_json, redaction_profile_id IS NULL, created_at FROM ai_analyses;"),
            analysis_id + "|" + id + "|Fake|fake-model|medium|0.75|" + std::string(kDiagnosis) +
                "|1|2026-01-01T00:00:00.001Z");
  const auto listed = by_id("list_ai_analyses", id);
  ASSERT_TRUE(listed.success) << listed.json;
  auto expected_listing = result["analysis"];
  expected_listing["createdAt"] = "2026-01-01T00:00:00.001Z";
  EXPECT_EQ(nlohmann::ordered_json::parse(listed.json),
            nlohmann::ordered_json::array({expected_listing}));
}

TEST_F(AiAnalysisTest, WithoutBodiesNoBodyIsRead) {
  FakeProvider local("ollama", {"--content", std::string(kDiagnosis)});
  const auto exchange = exchange_with_bodies();
  const std::string id = exchange.id.to_string();
  const auto relative = sqlite("SELECT file_path FROM traffic_bodies WHERE direction = 'request';");
  const auto file = state_->paths.resolve_relative(relative);
  ASSERT_TRUE(file) << relative;
  std::ofstream(*file, std::ios::binary | std::ios::trunc) << "damaged";

  put_settings(settings(AiProviderKind::Ollama, local.base(), true));
  const auto preview = by_id("preview_ai_redaction", id);
  ASSERT_TRUE(preview.success) << preview.json;
  const auto value = nlohmann::json::parse(preview.json);
  EXPECT_EQ(value["bodiesIncluded"], false);
  EXPECT_TRUE(value["input"]["requestBody"].is_null());
  EXPECT_TRUE(value["input"]["responseBody"].is_null());
  EXPECT_TRUE(analyze(id, false).success);

  put_settings(settings(AiProviderKind::Ollama, local.base(), true, false, true));
  const auto with_bodies = by_id("preview_ai_redaction", id);
  EXPECT_FALSE(with_bodies.success);
  EXPECT_NE(with_bodies.json.find(R"("code":"storage")"), std::string::npos) << with_bodies.json;
  EXPECT_FALSE(analyze(id, false).success);
  EXPECT_EQ(local.requests().size(), 1u);
}

TEST_F(AiAnalysisTest, TheTenNewestAreListed) {
  FakeProvider local("ollama", {"--content", std::string(kDiagnosis)});
  const std::string id = save(new_session(), {}).id.to_string();
  put_settings(settings(AiProviderKind::Ollama, local.base(), true));
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    manual_->advance(std::chrono::milliseconds(1));
    const auto answer = analyze(id, false);
    ASSERT_TRUE(answer.success) << answer.json;
    ids.push_back(nlohmann::json::parse(answer.json)["analysis"]["id"]);
  }
  const auto listed = nlohmann::json::parse(by_id("list_ai_analyses", id).json);
  ASSERT_EQ(listed.size(), 10u);
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i]["id"], ids[10 - i]) << i;
  EXPECT_EQ(by_id("list_ai_analyses", "0190b5a4-0000-7000-8000-0000000000ff").json, "[]");
  ipc::expect_command_error(by_id("list_ai_analyses", "x"), "invalid_argument",
                            "invalid exchange id");
}

TEST_F(AiAnalysisTest, ACaptureThroughTheEngineIsAnalysed) {
  // The fake provider's status mode serves as the origin of the capture.
  FakeProvider origin("status:503:4");
  auto [runner, listening] = test_support::spawn_reading_first_line(
      {ENGINE_RUNNER_PATH, "--data-root", root_.string(), "--port", "0"});
  ASSERT_GT(runner, 0);
  ASSERT_TRUE(listening.starts_with("listening on ")) << listening;
  const std::string proxy = "http://" + listening.substr(std::string("listening on ").size());
  const auto sent =
      test_support::run_command({"curl", "-s", "-S", "-x", proxy, "-o", "/dev/null", "-w",
                                 "%{http_code}", "-H", "Authorization: Bearer capture-secret-1",
                                 "--data-binary", R"({"q":1})", origin.base() + "/checkout"},
                                std::chrono::seconds(60));
  EXPECT_EQ(sent.out, "503");
  kill(runner, SIGTERM);
  EXPECT_EQ(test_support::wait_command(runner), 0);

  const std::string id = sqlite("SELECT id FROM traffic_exchanges;");
  ASSERT_EQ(id.size(), 36u) << id;
  FakeProvider local("ollama", {"--content", std::string(kDiagnosis)});
  put_settings(settings(AiProviderKind::Ollama, local.base(), true, false, true));
  const auto analysis = analyze(id, false);
  ASSERT_TRUE(analysis.success) << analysis.json;
  const auto message = nlohmann::json::parse(
      local.requests().at(0)["body"].get<std::string>())["messages"][1]["content"];
  const auto input = nlohmann::json::parse(
      message.get<std::string>().substr(message.get<std::string>().find('\n') + 1));
  EXPECT_EQ(input["url"], origin.base() + "/checkout");
  EXPECT_EQ(input["responseBody"], "a\u00e9\u20ac\U0001f600");
  EXPECT_EQ(input["statusCode"], 503);
  EXPECT_EQ(input["requestBody"], "{\n  \"q\": 1\n}");
  EXPECT_EQ(message.dump().find("capture-secret-1"), std::string::npos);

  const auto listed = nlohmann::json::parse(by_id("list_ai_analyses", id).json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["diagnostic"]["summary"], "slow login");
}

}  // namespace
}  // namespace tamberlow::commands
