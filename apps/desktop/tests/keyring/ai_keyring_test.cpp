// The AI settings commands against a real gnome-keyring on a private session bus, read back by
// secret-tool as an outside program would. run_keyring_tests starts the bus and the daemon; run
// directly, the suite is skipped, so no test ever touches the user's own keyring.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "command_fixture.hpp"
#include "tamberlow/ai_debugger/settings.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::commands {
namespace {

// What secret-tool finds under our service and the account, with its exit status.
desktop::testing::ToolOutput secret_tool_lookup(const std::string& account) {
  return desktop::testing::run_tool("secret-tool lookup service Tamberlow account '" + account +
                                    "' 2>/dev/null");
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class KeyringUnlocked : public desktop::testing::CommandTest {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("TAMBERLOW_KEYRING_MODE");
    if (mode == nullptr || std::string_view(mode) != "unlocked") {
      GTEST_SKIP() << "run by run_keyring_tests in the unlocked state";
    }
    CommandTest::SetUp();
    started_ = true;
    previous_sink_ = common::log::set_sink(log_);
  }
  void TearDown() override {
    if (previous_sink_) common::log::set_sink(previous_sink_);
    if (started_) CommandTest::TearDown();
  }

  std::string credential_id() {
    return wait([](desktop::AppState& state) -> boost::asio::awaitable<std::string> {
      auto read = co_await state.ai_settings->read();
      co_return read->provider.credential_id.value_or("");
    }(*state_));
  }

  std::shared_ptr<common::log::MemorySink> log_ =
      std::make_shared<common::log::MemorySink>(common::log::Level::Trace);
  std::shared_ptr<common::log::Sink> previous_sink_;
  bool started_ = false;
};

TEST_F(KeyringUnlocked, TheKeyLivesOnlyInTheKeychainUnderItsAccount) {
  const std::string key = "sk-test-" + common::Uuid::v4().to_string();
  const auto saved =
      call("save_ai_settings", R"({"input":{"provider":{"kind":"openAiCompatible",)"
                               R"("displayName":"Hosted","baseUrl":"https://api.example/v1",)"
                               R"("model":"m","localOnly":false},"externalConsent":true,)"
                               R"("analyzeBodies":false,"apiKey":"  )" +
                                   key + R"( "}})");
  ASSERT_TRUE(saved.success) << saved.json;
  const std::string id = credential_id();
  ASSERT_FALSE(id.empty());
  const std::string account = "ai:" + id;

  const auto found = secret_tool_lookup(account);
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out, key);
  const auto view = call("get_ai_settings");
  ASSERT_TRUE(view.success) << view.json;
  EXPECT_NE(view.json.find(R"("hasApiKey":true)"), std::string::npos) << view.json;

  // Another kind: the old entry goes.
  const auto switched =
      call("save_ai_settings", R"({"input":{"provider":{"kind":"openRouter",)"
                               R"("displayName":"Router","baseUrl":"https://router.example",)"
                               R"("model":"m","localOnly":false},"externalConsent":true,)"
                               R"("analyzeBodies":false}})");
  ASSERT_TRUE(switched.success) << switched.json;
  EXPECT_NE(secret_tool_lookup(account).status, 0);
  EXPECT_EQ(secret_tool_lookup(account).out, "");
  EXPECT_NE(switched.json.find(R"("hasApiKey":false)"), std::string::npos) << switched.json;

  // Nowhere else: not in the answers, the database files or any log record.
  for (const auto& text : {saved.json, view.json, switched.json}) {
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
  finish_state_work();
  invoker_.reset();
  state_.reset();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(file_bytes(entry.path()).find(key), std::string::npos) << entry.path();
  }
  for (const auto& record : log_->records()) {
    EXPECT_EQ(record.message.find(key), std::string::npos) << record.message;
    for (const auto& [name, value] : record.fields) {
      EXPECT_EQ(value.find(key), std::string::npos) << name;
    }
  }
}

// One cycle of an environment with a secret variable and of a saved request with a bearer token:
// the values are read back by secret-tool, and both items go with their records.
TEST_F(KeyringUnlocked, ComposerSecretsLiveInTheKeychainAndGoWithTheirRecords) {
  const std::string secret = "env-secret-" + common::Uuid::v4().to_string();
  const std::string token = "bearer-" + common::Uuid::v4().to_string();
  const auto environment =
      call("save_composer_environment",
           R"({"environment":{"id":null,"name":"Keyring","variables":[{"key":"token","value":")" +
               secret + R"(","isSecret":true}]}})");
  ASSERT_TRUE(environment.success) << environment.json;
  const auto env = nlohmann::ordered_json::parse(environment.json);
  const std::string variable_id = env["variables"][0]["id"];
  EXPECT_EQ(env["variables"][0]["hasValue"], true);
  EXPECT_EQ(secret_tool_lookup(variable_id).out, secret);
  const auto listed = call("list_composer_environments");
  ASSERT_TRUE(listed.success) << listed.json;
  EXPECT_NE(listed.json.find(R"("hasValue":true)"), std::string::npos) << listed.json;

  const std::string request_id = common::Uuid::v4().to_string();
  const auto saved = call(
      "save_saved_request",
      R"({"request":{"id":")" + request_id +
          R"(","collectionId":null,"name":"r","request":{"method":"GET","url":"https://a.test/",)"
          R"("auth":{"type":"bearer","token":")" +
          token +
          R"("}},"sortOrder":0,"createdAt":"2020-01-01T00:00:00Z","updatedAt":"2020-01-01T00:00:00Z"}})");
  ASSERT_TRUE(saved.success) << saved.json;
  EXPECT_EQ(secret_tool_lookup("saved-request:" + request_id).out, token);
  const auto requests = call("list_saved_requests");
  ASSERT_TRUE(requests.success) << requests.json;
  EXPECT_NE(requests.json.find(token), std::string::npos) << requests.json;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_)) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = file_bytes(entry.path());
    EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(token), std::string::npos) << entry.path();
  }

  EXPECT_EQ(call("delete_saved_request", R"({"requestId":")" + request_id + R"("})").json, "true");
  EXPECT_NE(secret_tool_lookup("saved-request:" + request_id).status, 0);
  const std::string environment_id = env["environment"]["id"];
  EXPECT_EQ(
      call("delete_composer_environment", R"({"environmentId":")" + environment_id + R"("})").json,
      "true");
  EXPECT_NE(secret_tool_lookup(variable_id).status, 0);
}

}  // namespace
}  // namespace tamberlow::commands
