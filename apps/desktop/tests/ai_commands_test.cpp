#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "tamberlow/ai_debugger/storage.hpp"
#include "tamberlow/commands/ai.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::commands {
namespace {

using ai_debugger::AiProviderKind;
using ai_debugger::AiSettings;
using ai_debugger::DiagnosticError;

// The save call's argument; `extra` is spliced into the provider, `key` is the apiKey member's
// JSON (absent when empty).
std::string save_input(std::string_view kind, bool local_only, std::string_view key = {},
                       std::string_view model = "m", std::string_view extra = {}) {
  std::string provider = R"({"kind":")" + std::string(kind) + R"(","displayName":"P","baseUrl":")" +
                         (local_only ? "http://127.0.0.1:11434" : "https://api.example") +
                         R"(","model":")" + std::string(model) + R"(","localOnly":)" +
                         (local_only ? "true" : "false") + std::string(extra) + "}";
  std::string input =
      R"({"provider":)" + provider + R"(,"externalConsent":true,"analyzeBodies":false)";
  if (!key.empty()) input += R"(,"apiKey":)" + std::string(key);
  return R"({"input":)" + input + "}}";
}

// The memory store, whose writes can be made to fail while reads and deletes go on working.
class ScriptedKeychain final : public composer::SecretStore {
 public:
  std::expected<std::optional<std::string>, composer::ComposerError> get(
      std::string_view account) override {
    return memory.get(account);
  }
  std::expected<void, composer::ComposerError> set(std::string_view account,
                                                   std::string_view value) override {
    if (fail_sets) return std::unexpected(composer::ComposerError::secret_store(*fail_sets));
    return memory.set(account, value);
  }
  std::expected<void, composer::ComposerError> remove(std::string_view account) override {
    return memory.remove(account);
  }

  composer::MemorySecretStore memory;
  std::optional<std::string> fail_sets;
};

class AiCommandsTest : public desktop::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    replace_secret_store_factory([store = store_] { return store; });
  }
  void TearDown() override {
    replace_secret_store_factory({});
    CommandTest::TearDown();
  }

  AiSettings in_memory() {
    return wait([](desktop::AppState& state) -> boost::asio::awaitable<AiSettings> {
      auto read = co_await state.ai_settings->read();
      co_return *read;
    }(*state_));
  }
  AiSettings stored() {
    auto read = ai_debugger::storage::get_ai_settings(storage());
    EXPECT_TRUE(read) << read.error().to_string();
    return read.value_or(AiSettings{});
  }
  std::string stored_row() { return sqlite("SELECT settings_json FROM ai_provider_settings;"); }
  // Every keychain item under an account the saves used, by account.
  std::map<std::string, std::string> keychain() {
    std::map<std::string, std::string> out;
    for (const auto& call : store_->memory.calls()) {
      if (auto value = peek(call.account)) out[call.account] = *value;
    }
    return out;
  }
  std::optional<std::string> peek(const std::string& account) {
    auto value = store_->memory.get(account);
    return value ? *value : std::nullopt;
  }

  std::shared_ptr<ScriptedKeychain> store_ = std::make_shared<ScriptedKeychain>();
};

TEST_F(AiCommandsTest, WithNothingStoredTheDefaultOllamaProviderIsShown) {
  const auto answer = call("get_ai_settings");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(
      answer.json,
      R"json({"provider":{"kind":"ollama","displayName":"Ollama (local)","baseUrl":"http://127.0.0.1:11434","model":"qwen2.5-coder","credentialId":null,"localOnly":true},"externalConsent":false,"analyzeBodies":false,"hasApiKey":false,"requiresApiKey":false})json");
  EXPECT_TRUE(store_->memory.calls().empty());
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM ai_provider_settings;"), "0");
}

// How a save leaves the credential id, compared with the one before it.
enum class Id { None, Kept, New };

struct SaveStep {
  std::string_view name;
  std::string input;
  Id id;
  // The key under the resulting id; none when there is no id.
  std::optional<std::string_view> key;
  bool requires_key;
};

TEST_F(AiCommandsTest, SavesMoveTheCredentialAndTheKeyAsAStateTable) {
  const SaveStep steps[] = {
      {"none, a key: a new id", save_input("openAiCompatible", false, R"(" k1 ")"), Id::New, "k1",
       true},
      {"same kind without a key keeps both", save_input("openAiCompatible", false, {}, "m2"),
       Id::Kept, "k1", true},
      {"same kind, null key keeps both", save_input("openAiCompatible", false, "null"), Id::Kept,
       "k1", true},
      {"same kind, a key replaces it under the same id",
       save_input("openAiCompatible", false, R"("k2")"), Id::Kept, "k2", true},
      {"an incoming credential id is ignored",
       save_input("openAiCompatible", true, {}, "m",
                  R"(,"credentialId":"0190b5a4-0000-7000-8000-00000000beef")"),
       Id::Kept, "k2", false},
      {"a blank key deletes it and clears the id",
       save_input("openAiCompatible", false, R"(" \t")"), Id::None, std::nullopt, true},
      {"a blank key without an id changes nothing", save_input("openAiCompatible", false, R"("")"),
       Id::None, std::nullopt, true},
      {"a key again: another new id", save_input("openAiCompatible", false, R"("k3")"), Id::New,
       "k3", true},
      {"a kind change deletes the key", save_input("openRouter", false), Id::None, std::nullopt,
       true},
      {"an incoming credential id without a key stays ignored",
       save_input("openRouter", false, {}, "m",
                  R"(,"credentialId":"0190b5a4-0000-7000-8000-00000000beef")"),
       Id::None, std::nullopt, true},
      {"a key for the new kind", save_input("openRouter", false, R"("k4")"), Id::New, "k4", true},
      {"a kind change with a key makes a new id", save_input("gemini", false, R"("k5")"), Id::New,
       "k5", true},
      {"anthropic keeps it", save_input("anthropic", false, R"("k6")"), Id::New, "k6", true},
      {"ollama needs none", save_input("ollama", true), Id::None, std::nullopt, false},
  };
  std::set<std::string> seen_ids;
  std::optional<std::string> previous_id;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const auto answer = call("save_ai_settings", step.input);
    ASSERT_TRUE(answer.success) << answer.json;
    const AiSettings memory = in_memory();
    EXPECT_EQ(stored(), memory);
    const auto& id = memory.provider.credential_id;
    switch (step.id) {
      case Id::None:
        EXPECT_EQ(id, std::nullopt);
        break;
      case Id::Kept:
        EXPECT_EQ(id, previous_id);
        break;
      case Id::New:
        ASSERT_TRUE(id.has_value());
        EXPECT_TRUE(seen_ids.insert(*id).second) << *id;
        EXPECT_EQ(common::Uuid::parse(*id)->version(), 7);
        EXPECT_EQ(common::Uuid::parse(*id)->to_string(), *id);
        break;
    }
    // At most the current account holds a key: every earlier one is gone.
    std::map<std::string, std::string> expected_keychain;
    if (id && step.key) expected_keychain[ai_debugger::api_key_account(*id)] = *step.key;
    EXPECT_EQ(keychain(), expected_keychain);

    AiSettingsView view = ai_provider_view(memory, *store_);
    EXPECT_EQ(view.has_api_key, step.key.has_value());
    EXPECT_EQ(view.requires_api_key, step.requires_key);
    EXPECT_EQ(answer.json, serialize_ai_settings_view(view));
    EXPECT_EQ(call("get_ai_settings").json, answer.json);
    previous_id = id;
  }
}

TEST_F(AiCommandsTest, ARefusedProviderChangesNothing) {
  const auto answer =
      call("save_ai_settings", save_input("openAiCompatible", false, R"("k")", " "));
  ASSERT_FALSE(answer.success);
  EXPECT_EQ(
      answer.json,
      R"({"code":"invalid_argument","message":"invalid AI provider configuration: model must not be empty"})");
  EXPECT_TRUE(store_->memory.calls().empty());
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM ai_provider_settings;"), "0");
}

TEST(AiProviderView, AKeychainFailureReadsAsNoKey) {
  composer::MemorySecretStore store;
  AiSettings settings;
  settings.provider.kind = AiProviderKind::Anthropic;
  settings.provider.credential_id = "c";
  store.put("ai:c", "k");
  EXPECT_TRUE(ai_provider_view(settings, store).has_api_key);
  store.fail_next("ai:c", "the secret store is locked");
  EXPECT_FALSE(ai_provider_view(settings, store).has_api_key);
  // No credential id: the keychain is not asked.
  settings.provider.credential_id.reset();
  const auto calls = store.calls().size();
  EXPECT_FALSE(ai_provider_view(settings, store).has_api_key);
  EXPECT_EQ(store.calls().size(), calls);
}

// What one failing save starts from: settings stored by an earlier save with the key "old".
struct FailureCase {
  std::string_view name;
  std::string input;
  // Fails the keychain write of this save; otherwise the row write fails.
  bool keychain_fails;
  std::string_view code;
};

TEST_F(AiCommandsTest, AFailedSaveLeavesRowMemoryAndKeychainAsTheyWere) {
  const FailureCase cases[] = {
      {"same kind, a new key, keychain write fails",
       save_input("openAiCompatible", false, R"("new")"), true, "ai_key"},
      {"kind change with a key, keychain write fails", save_input("gemini", false, R"("new")"),
       true, "ai_key"},
      {"same kind, a new key, row write fails", save_input("openAiCompatible", false, R"("new")"),
       false, "storage"},
      {"kind change with a key, row write fails", save_input("gemini", false, R"("new")"), false,
       "storage"},
      {"kind change without a key, row write fails", save_input("gemini", false), false, "storage"},
      {"blank key, row write fails", save_input("openAiCompatible", false, R"(" ")"), false,
       "storage"},
  };
  ASSERT_TRUE(call("save_ai_settings", save_input("openAiCompatible", false, R"("old")")).success);
  const AiSettings before = in_memory();
  const std::string row_before = stored_row();
  const auto keychain_before = keychain();
  ASSERT_EQ(keychain_before.size(), 1u);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keychain_fails) {
      store_->fail_sets = "the secret store is locked";
    } else {
      sqlite(
          "CREATE TRIGGER refuse_ai_insert BEFORE INSERT ON ai_provider_settings "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
          "CREATE TRIGGER refuse_ai_update BEFORE UPDATE ON ai_provider_settings "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    }
    const auto answer = call("save_ai_settings", c.input);
    store_->fail_sets.reset();
    sqlite("DROP TRIGGER IF EXISTS refuse_ai_insert; DROP TRIGGER IF EXISTS refuse_ai_update;");

    ASSERT_FALSE(answer.success);
    const auto error = common::json::from_text<CommandError>(answer.json);
    ASSERT_TRUE(error) << answer.json;
    EXPECT_EQ(error->code, c.code);
    if (c.keychain_fails) {
      EXPECT_EQ(error->message, "secret storage failed: the secret store is locked");
    } else {
      EXPECT_EQ(error->message, "storage error: database operation failed: disk full");
    }
    EXPECT_EQ(in_memory(), before);
    EXPECT_EQ(stored_row(), row_before);
    EXPECT_EQ(keychain(), keychain_before);
    EXPECT_TRUE(ai_provider_view(before, *store_).has_api_key);
  }
}

TEST_F(AiCommandsTest, AFailingDeleteAfterTheRowOnlyWarns) {
  ASSERT_TRUE(call("save_ai_settings", save_input("openAiCompatible", false, R"("old")")).success);
  const std::string old_account = ai_debugger::api_key_account(*in_memory().provider.credential_id);
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  auto previous = common::log::set_sink(log);
  store_->memory.fail_next(old_account, "the secret store is locked");
  const auto answer = call("save_ai_settings", save_input("anthropic", false));
  common::log::set_sink(previous);

  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(in_memory().provider.kind, AiProviderKind::Anthropic);
  EXPECT_EQ(stored(), in_memory());
  EXPECT_EQ(in_memory().provider.credential_id, std::nullopt);
  // The delete came after the row was written.
  const auto calls = store_->memory.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (composer::MemorySecretStore::Call{
                              composer::MemorySecretStore::Op::Remove, old_account}));
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "failed to remove old AI API key");
  EXPECT_EQ(records[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "secret storage failed: the secret store is locked"}}));
}

TEST(MapAi, EveryKindHasItsCode) {
  const std::pair<DiagnosticError, std::string_view> cases[] = {
      {DiagnosticError::empty_summary(), "ai_output"},
      {DiagnosticError::invalid_confidence(), "ai_output"},
      {DiagnosticError::consent_required(), "ai_consent"},
      {DiagnosticError::invalid_configuration("model must not be empty"), "ai_configuration"},
      {DiagnosticError::request_failed("x"), "ai_provider"},
      {DiagnosticError::timed_out(), "timeout"},
      {DiagnosticError::missing_api_key(), "ai_key"},
      {DiagnosticError::invalid_diagnostics("x"), "ai_configuration"},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(map_ai(error), CommandError::with(code, error.to_string()));
  }
}

}  // namespace
}  // namespace tamberlow::commands
