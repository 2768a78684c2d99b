#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live_command_fixture.hpp"
#include "state_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/composer/client.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::commands {
namespace {

using traffic_model::StoredEnvironmentVariable;

class ExecuteComposerRequestTest : public desktop::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    auto& state = make_state();
    auto client = composer::ComposerClient::with_extra_roots({});
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    state.composer = std::move(*client);
    replace_secret_store_factory([store = store_] { return store; });
    invoker_.state().manage(state_);
    ipc::CommandRegistry registry;
    register_composer_commands(registry);
    invoker_.install(std::move(registry));
  }
  void TearDown() override {
    replace_secret_store_factory({});
    StateTest::TearDown();
  }

  // An environment with a plain `host` and a secret `token`, whose secret the store holds.
  common::Uuid make_environment() {
    const auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const auto id = common::Uuid::v4();
    EXPECT_TRUE(state_->storage.save_environment({id, "Local", now, now}).has_value());
    secret_id_ = common::Uuid::v4();
    const std::vector<StoredEnvironmentVariable> rows = {
        {common::Uuid::v4(), id, "host", origin_.authority(), false, now},
        {secret_id_, id, "token", "", true, now}};
    EXPECT_TRUE(state_->storage.replace_environment_variables(id, rows).has_value());
    store_->put(composer::secret_account(secret_id_), "s3cret");
    return id;
  }

  static std::string call_with(const std::string& url, const std::string& environment) {
    return R"({"request":{"method":"GET","url":")" + url +
           R"(","headers":[{"name":"X-Token","value":"{{token}}"}],"query":[],"body":null,)"
           R"("bodyType":null,"auth":null}, "environmentId":)" +
           environment + "}";
  }

  std::shared_ptr<composer::MemorySecretStore> store_ =
      std::make_shared<composer::MemorySecretStore>();
  test_support::RecordingOrigin origin_{
      [](const auto&) { return test_support::plain_reply("pong"); }};
  common::Uuid secret_id_;
  ipc::TestInvoker invoker_;
};

TEST_F(ExecuteComposerRequestTest, SendsWithTheEnvironmentFilledIn) {
  const auto id = make_environment();
  // The braced form of the id is accepted too.
  const auto answer =
      invoker_.call("execute_composer_request",
                    call_with("http://{{host}}/ping", "\"{" + id.to_string() + "}\""));
  const auto value = ipc::expect_success(answer);
  EXPECT_EQ(value["status"], 200);
  EXPECT_EQ(value["bodyText"], "pong");
  EXPECT_EQ(value["finalUrl"], origin_.url("/ping"));
  const auto requests = origin_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["x-token"], "s3cret");
  // Composed requests are not captured traffic.
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(state_->storage.list_sessions(10).value().empty());
}

TEST_F(ExecuteComposerRequestTest, WithoutAnEnvironmentTheMapIsEmpty) {
  const std::string plain =
      R"({"request":{"method":"GET","url":")" + origin_.url("/plain") +
      R"(","headers":[],"query":[],"body":null,"bodyType":null,"auth":null}})";
  EXPECT_EQ(ipc::expect_success(invoker_.call("execute_composer_request", plain))["status"], 200);
  ipc::expect_command_error(
      invoker_.call("execute_composer_request", call_with(origin_.url("/"), "null")), "environment",
      "missing variable 'token'");
}

TEST_F(ExecuteComposerRequestTest, FailuresAndTheirCodes) {
  const auto id = make_environment();
  const auto quoted = "\"" + id.to_string() + "\"";
  ipc::expect_command_error(
      invoker_.call("execute_composer_request", call_with(origin_.url("/"), "\"abc\"")),
      "invalid_argument", "invalid environment id");
  ipc::expect_command_error(
      invoker_.call("execute_composer_request",
                    call_with("http://metadata.google.internal/", quoted)),
      "blocked_target",
      "destination is blocked: destination blocked by policy: cloud metadata hostname is blocked");

  store_->fail_next(composer::secret_account(secret_id_), "the secret store is locked");
  ipc::expect_command_error(
      invoker_.call("execute_composer_request", call_with(origin_.url("/"), quoted)),
      "secret_store", "secret storage failed: the secret store is locked");

  // Removed outside the application.
  ASSERT_TRUE(store_->remove(composer::secret_account(secret_id_)).has_value());
  ipc::expect_command_error(
      invoker_.call("execute_composer_request", call_with(origin_.url("/"), quoted)), "environment",
      "secret variable 'token' has no stored value");

  ASSERT_TRUE(state_->storage.delete_environment(id).value());
  ipc::expect_command_error(
      invoker_.call("execute_composer_request", call_with(origin_.url("/"), quoted)), "not_found",
      "not found: environment " + id.to_string() + " was not found");
  EXPECT_TRUE(origin_.requests().empty()) << "no failing call sent anything";
}

// The composer's client answers from a thread of its own that posts to the caller's loop, and
// the state outlives the invoker's loop: the state's stop ends a request that still waits for its
// origin while that loop runs. Left to the state's destructor, the client would post to a loop
// already gone.
class ComposerStopTest : public desktop::testing::LiveCommandTest {
 protected:
  void SetUp() override {
    LiveCommandTest::SetUp();
    auto& state = make_commands(register_composer_commands);
    auto client = composer::ComposerClient::with_extra_roots({});
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    state.composer = std::move(*client);
  }

  // Reads each request and answers it only after the test is over.
  test_support::RecordingOrigin origin_{
      test_support::RecordingOrigin::DelayingHandler([](const auto&) {
        return test_support::RecordingOrigin::Reply{"", std::chrono::hours(1)};
      })};
};

TEST_F(ComposerStopTest, ARequestInFlightIsAnsweredBeforeTheLoopGoes) {
  const std::string request =
      R"({"request":{"method":"GET","url":")" + origin_.url("/slow") +
      R"(","headers":[],"query":[],"body":null,"bodyType":null,"auth":null}})";
  const auto log = invoker().send("execute_composer_request", ipc::Payload::json(request));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (origin_.served() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(origin_.served(), 1u);
  ASSERT_EQ(log->count(), 0u);

  finish_state_work();
  const auto answer = log->wait(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value()) << "the request was not ended by the state's stop";
  EXPECT_FALSE(answer->success);
  EXPECT_THAT(answer->json, ::testing::HasSubstr("the client was shut down"));
}

}  // namespace
}  // namespace tamberlow::commands
