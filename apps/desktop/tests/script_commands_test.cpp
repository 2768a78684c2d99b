// The script commands and the script console commands through the router, against a real
// state over a private data root.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clocked_command_fixture.hpp"
#include "tamberlow/commands/script_commands.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/traffic_storage/scripts.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace storage = traffic_storage;
using namespace std::chrono_literals;
using ipc::expect_command_error;
using ipc::expect_failure_string;

Json user_script(std::string_view id, std::string_view name, std::string_view code = "// noop",
                 std::string_view phase = "request") {
  return Json{{"id", id},        {"name", name},          {"description", nullptr},
              {"enabled", true}, {"priority", 0},         {"phase", phase},
              {"code", code},    {"createdAt", kOldTime}, {"updatedAt", kOldTime}};
}

const Json kRequest = Json::parse(
    R"({"method":"GET","url":"http://example.test/a","headers":{"accept":"*/*"},"body":null})");
const Json kResponse = Json::parse(R"({"statusCode":200,"headers":{},"body":"hi"})");

using ScriptCommandsTest = ClockedCommandTest;

// ---- the script list ----

TEST_F(ScriptCommandsTest, SaveScriptTimesPositionsAndTrimmedNames) {
  EXPECT_EQ(ok("list_scripts"), Json::array());
  const std::string t0 = now_text();
  auto first = ok("save_script", Json{{"script", user_script(id_text(1), "  zeta  ")}});
  // The answer is the row as stored: trimmed, with both times of the call.
  EXPECT_EQ(first["name"], "zeta");
  EXPECT_EQ(first["createdAt"], t0);
  EXPECT_EQ(first["updatedAt"], t0);
  ok("save_script", Json{{"script", user_script(id_text(2), "alpha")}});
  manual_->advance(60s);
  auto again = ok("save_script", Json{{"script", user_script(id_text(1), "zeta", "// v2")}});
  EXPECT_EQ(again["createdAt"], t0);
  EXPECT_EQ(again["updatedAt"], now_text());
  // A stored id keeps its place, a new one goes last whatever its name.
  EXPECT_EQ(names_of(ok("list_scripts")), Json::array({"zeta", "alpha"}));

  // The list, the row and what the next start loads agree.
  auto listed = ok("list_scripts");
  auto row = storage::get_script(state().storage, *common::Uuid::parse(id_text(1)));
  ASSERT_TRUE(row);
  EXPECT_EQ(listed[0], Json::parse(scripting::serialize_user_script(*row)));
  auto reloaded = storage::list_scripts(state().storage);
  ASSERT_TRUE(reloaded);
  std::ranges::sort(*reloaded, {}, &scripting::UserScript::id);
  auto in_memory = state().scripts->snapshot();
  std::ranges::sort(in_memory, {}, &scripting::UserScript::id);
  EXPECT_EQ(in_memory, *reloaded);

  expect_command_error(call("save_script", Json{{"script", user_script(id_text(3), " ")}}),
                       "invalid_argument", "invalid script: script name must not be empty");
  EXPECT_EQ(storage::list_scripts(state().storage)->size(), 2u);
  EXPECT_EQ(ok("list_scripts").size(), 2u);
}

TEST_F(ScriptCommandsTest, ScriptIdCommands) {
  ok("save_script", Json{{"script", user_script(id_text(1), "one")}});
  ok("save_script", Json{{"script", user_script(id_text(2), "two")}});
  const struct {
    const char* label;
    const char* command;
    Json arguments;
    const char* code;  // empty: success with `result`
    std::string message;
    Json result;
  } cases[] = {
      {"delete: not an id",
       "delete_script",
       {{"scriptId", "abc"}},
       "invalid_argument",
       "invalid script id",
       nullptr},
      {"enable: not an id",
       "set_script_enabled",
       {{"scriptId", "abc"}, {"enabled", true}},
       "invalid_argument",
       "invalid script id",
       nullptr},
      {"enable: unknown",
       "set_script_enabled",
       {{"scriptId", kUnknownId}, {"enabled", true}},
       "not_found",
       fmt::format("not found: script {} was not found", kUnknownId),
       nullptr},
      {"enable: a string flag",
       "set_script_enabled",
       {{"scriptId", id_text(1)}, {"enabled", "true"}},
       "router",
       "invalid args `enabled` for command `set_script_enabled`: invalid type: string \"true\", "
       "expected a boolean",
       nullptr},
      {"delete: unknown", "delete_script", {{"scriptId", kUnknownId}}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = call(c.command, c.arguments);
    if (std::string_view(c.code) == "router") {
      expect_failure_string(answer, c.message);
    } else if (*c.code != 0) {
      expect_command_error(answer, c.code, c.message);
    } else {
      ASSERT_TRUE(answer.success) << answer.json;
      EXPECT_EQ(Json::parse(answer.json), c.result);
    }
  }
  EXPECT_EQ(ok("list_scripts").size(), 2u);

  manual_->advance(5s);
  auto off = ok("set_script_enabled", Json{{"scriptId", id_text(1)}, {"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  auto listed = ok("list_scripts");
  EXPECT_EQ(names_of(listed), Json::array({"one", "two"}));
  EXPECT_EQ(listed[0]["enabled"], false);
  EXPECT_EQ(listed[0]["updatedAt"], now_text());
  EXPECT_EQ(ok("delete_script", Json{{"scriptId", id_text(1)}}), true);
  EXPECT_EQ(names_of(ok("list_scripts")), Json::array({"two"}));
}

TEST_F(ScriptCommandsTest, StorageFailuresLeaveMemoryAsItWas) {
  ok("save_script", Json{{"script", user_script(id_text(1), "one")}});
  const auto before = ok("list_scripts");
  sqlite(
      "CREATE TRIGGER no_insert BEFORE INSERT ON scripts BEGIN SELECT RAISE(ABORT, 'planted'); "
      "END;"
      "CREATE TRIGGER no_update BEFORE UPDATE ON scripts BEGIN SELECT RAISE(ABORT, 'planted'); "
      "END;"
      "CREATE TRIGGER no_delete BEFORE DELETE ON scripts BEGIN SELECT RAISE(ABORT, 'planted'); "
      "END;");
  const struct {
    const char* label;
    const char* command;
    Json arguments;
  } cases[] = {
      {"save new", "save_script", {{"script", user_script(id_text(2), "two")}}},
      {"save stored", "save_script", {{"script", user_script(id_text(1), "renamed")}}},
      {"delete", "delete_script", {{"scriptId", id_text(1)}}},
      {"enable", "set_script_enabled", {{"scriptId", id_text(1)}, {"enabled", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = call(c.command, c.arguments);
    EXPECT_FALSE(answer.success);
    EXPECT_TRUE(answer.json.starts_with(R"({"code":"storage","message":")")) << answer.json;
    EXPECT_NE(answer.json.find("planted"), std::string::npos) << answer.json;
  }
  EXPECT_EQ(ok("list_scripts"), before);
}

// ---- the shared state ----

TEST_F(ScriptCommandsTest, ResetStoresBeforeMemoryAndAFailureChangesNothing) {
  const auto value = nlohmann::json::parse(R"({"count":3})");
  ASSERT_TRUE(storage::save_script_shared_state(state().storage, value));
  state().script_shared_state->replace(value);
  EXPECT_EQ(ok("get_script_shared_state"), Json::parse(R"({"count":3})"));

  sqlite(
      "CREATE TRIGGER no_reset_insert BEFORE INSERT ON script_shared_state BEGIN "
      "SELECT RAISE(ABORT, 'planted'); END;"
      "CREATE TRIGGER no_reset_update BEFORE UPDATE ON script_shared_state BEGIN "
      "SELECT RAISE(ABORT, 'planted'); END;");
  auto failed = call("reset_script_shared_state");
  EXPECT_TRUE(failed.json.starts_with(R"({"code":"storage","message":")")) << failed.json;
  EXPECT_EQ(state().script_shared_state->snapshot(), value);
  EXPECT_EQ(*storage::get_script_shared_state(state().storage), value);

  sqlite("DROP TRIGGER no_reset_insert; DROP TRIGGER no_reset_update;");
  EXPECT_EQ(ok("reset_script_shared_state"), Json::object());
  EXPECT_EQ(ok("get_script_shared_state"), Json::object());
  EXPECT_EQ(*storage::get_script_shared_state(state().storage), nlohmann::json::object());
}

// ---- the editor's test run ----

TEST_F(ScriptCommandsTest, TestScriptArgumentsAndOutcomes) {
  const std::string logs_shared =
      "function onRequest(r) { console.log(JSON.stringify(shared)); r.headers['x-run'] = 'yes'; }";
  const std::string request_three = R"(["GET","http://example.test/",{}])";
  const std::string request_four = R"(["GET","http://example.test/",{},null])";
  const struct {
    const char* label;
    Json arguments;
    // Empty: success whose logs are `logs`; "router": the argument rejection `message`.
    const char* code;
    std::string message;
    Json logs;
  } cases[] = {
      {"no shared",
       {{"script", user_script(id_text(1), "s", logs_shared)},
        {"request", kRequest},
        {"response", kResponse}},
       "router",
       "invalid args `shared` for command `test_script`: command test_script missing required key "
       "shared",
       nullptr},
      {"shared null",
       {{"script", user_script(id_text(1), "s", logs_shared)},
        {"request", kRequest},
        {"response", kResponse},
        {"shared", nullptr}},
       "",
       "",
       Json::array({"null"})},
      {"response null",
       {{"script", user_script(id_text(1), "s", logs_shared)},
        {"request", kRequest},
        {"response", nullptr},
        {"shared", Json::object()}},
       "router",
       "invalid args `response` for command `test_script`: invalid type: unit value, expected "
       "struct ScriptResponse",
       nullptr},
      {"request of three",
       {{"script", user_script(id_text(1), "s", logs_shared)},
        {"request", Json::parse(request_three)},
        {"response", kResponse},
        {"shared", Json::object()}},
       "router",
       "invalid args `request` for command `test_script`: invalid length 3, expected struct "
       "ScriptRequest with 4 elements",
       nullptr},
      {"request of four",
       {{"script", user_script(id_text(1), "s", logs_shared)},
        {"request", Json::parse(request_four)},
        {"response", kResponse},
        {"shared", {{"k", 1}}}},
       "",
       "",
       Json::array({R"({"k":1})"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = call("test_script", c.arguments);
    if (std::string_view(c.code) == "router") {
      expect_failure_string(answer, c.message);
      continue;
    }
    ASSERT_TRUE(answer.success) << answer.json;
    auto result = Json::parse(answer.json);
    EXPECT_EQ(result["logs"], c.logs);
    EXPECT_EQ(result["request"]["headers"]["x-run"], "yes");
    EXPECT_EQ(result["response"]["body"], "hi");
    EXPECT_EQ(result["logEntries"].size(), c.logs.size());
  }

  auto throwing = call("test_script", Json{{"script", user_script(id_text(1), "s",
                                                                  "function onRequest() { "
                                                                  "console.log('before'); throw "
                                                                  "new Error('boom'); }")},
                                           {"request", kRequest},
                                           {"response", kResponse},
                                           {"shared", {{"k", 1}}}});
  EXPECT_TRUE(throwing.json.starts_with(R"({"code":"script","message":"script execution failed: )"))
      << throwing.json;
  EXPECT_NE(throwing.json.find("boom"), std::string::npos) << throwing.json;
  // A test run touches neither the console nor the stored or running shared state.
  EXPECT_TRUE(state().script_console->recent(500).empty());
  EXPECT_EQ(state().script_shared_state->snapshot(), nlohmann::json::object());
  EXPECT_EQ(*storage::get_script_shared_state(state().storage), nlohmann::json::object());
  EXPECT_EQ(ok("list_scripts"), Json::array());
}

TEST_F(ScriptCommandsTest, ALongTestRunDoesNotHoldUpOtherCommands) {
  // Each iteration is slow, so the run lasts until its time budget or loop limit ends it.
  const Json spin{
      {"script",
       user_script(
           id_text(1), "spin",
           "function onRequest() { for (;;) { JSON.stringify(new Array(5000).fill(1)); } }")},
      {"request", kRequest},
      {"response", kResponse},
      {"shared", Json::object()}};
  auto running = invoker_->send("test_script", ipc::Payload::json(spin.dump()));
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("list_scripts"), Json::array());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(running->count(), 0u) << "the run ended before the listing: it showed nothing";
  auto ended = running->wait(60s);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->success);
  EXPECT_NE(ended->json.find(R"("code":"script")"), std::string::npos) << ended->json;
}

// ---- concurrent writers ----

// Saves, switches and deletes of a few scripts at once end with the engine's list equal to the
// table: each writer refreshes memory in the order it wrote.
TEST_F(ScriptCommandsTest, ConcurrentEditsEndWithMemoryEqualToTheStore) {
  std::mt19937 random(7);
  std::vector<std::shared_ptr<ipc::RecordingReply::Log>> logs;
  auto send = [&](std::string name, const Json& arguments) {
    logs.push_back(invoker_->send(std::move(name), ipc::Payload::json(arguments.dump())));
  };
  for (int i = 0; i < 300; ++i) {
    const std::string id = id_text(1 + static_cast<int>(random() % 3));
    switch (random() % 4) {
      case 0:
        send("delete_script", Json{{"scriptId", id}});
        break;
      case 1:
        send("set_script_enabled", Json{{"scriptId", id}, {"enabled", random() % 2 == 0}});
        break;
      default:
        send("save_script",
             Json{{"script", user_script(id, fmt::format("n{}", i), fmt::format("// v{}", i))}});
        break;
    }
    if (i % 50 == 49) manual_->advance(1s);
  }
  for (const auto& log : logs) ASSERT_TRUE(log->wait(60s)) << "a command did not answer";

  auto stored = storage::list_scripts(state().storage);
  ASSERT_TRUE(stored);
  std::ranges::sort(*stored, {}, &scripting::UserScript::id);
  auto in_memory = state().scripts->snapshot();
  std::ranges::sort(in_memory, {}, &scripting::UserScript::id);
  EXPECT_EQ(in_memory, *stored);
}

// A second save of a script that reaches the table while the first one is between reading its
// row back and refreshing the list must also be the one the list ends with.
TEST_F(ScriptCommandsTest, ASaveOvertakingAnotherLeavesTheListEqualToTheTable) {
  struct Hold {
    std::mutex mutex;
    std::condition_variable wake;
    bool entered = false;
    bool released = false;
    int calls = 0;
  };
  auto hold = std::make_shared<Hold>();
  state().script_save_read_hold = [hold] {
    std::unique_lock lock(hold->mutex);
    if (hold->calls++ > 0) return;
    hold->entered = true;
    hold->wake.notify_all();
    hold->wake.wait(lock, [&] { return hold->released; });
  };
  auto release = [hold] {
    std::lock_guard lock(hold->mutex);
    hold->released = true;
    hold->wake.notify_all();
  };
  // A failed assertion still lets the held save go, or the state's stop would wait for it.
  const std::shared_ptr<void> released_at_exit(nullptr, [&](void*) { release(); });
  auto first = invoker_->send(
      "save_script",
      ipc::Payload::json(Json{{"script", user_script(id_text(1), "first", "// v1")}}.dump()));
  {
    std::unique_lock lock(hold->mutex);
    ASSERT_TRUE(hold->wake.wait_for(lock, 60s, [&] { return hold->entered; }));
  }
  auto second = invoker_->send(
      "save_script",
      ipc::Payload::json(Json{{"script", user_script(id_text(1), "second", "// v2")}}.dump()));
  // The second save either waits for the first or overtakes it whole.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (state().script_writes.waiting() == 0 && second->count() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the second save neither waited nor ended";
    std::this_thread::sleep_for(1ms);
  }
  release();
  ASSERT_TRUE(first->wait(60s));
  ASSERT_TRUE(second->wait(60s));
  auto stored = storage::list_scripts(state().storage);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().name, "second");
  EXPECT_EQ(state().scripts->snapshot(), *stored);
}

// ---- the console ----

scripting::ScriptLogEntry entry(int n) {
  scripting::ScriptLogEntry e;
  e.id = common::Uuid::v7();
  e.script_id = common::Uuid::v7();
  e.script_name = "s";
  e.phase = "request";
  e.message = fmt::format("push {}", n);
  return e;
}

TEST_F(ScriptCommandsTest, ConsoleLimitsAndClear) {
  // Answered on the calling thread, before the call returns.
  auto first = invoker_->send("list_script_console", ipc::Payload::json("{}"));
  ASSERT_EQ(first->count(), 1u);
  {
    std::lock_guard lock(first->mutex);
    EXPECT_EQ(first->answers[0].thread, std::this_thread::get_id());
    EXPECT_EQ(first->answers[0].json, "[]");
  }
  for (int n = 1; n <= 600; ++n) state().script_console->push(entry(n));

  const std::string bad = "invalid args `limit` for command `list_script_console`: ";
  const struct {
    const char* label;
    std::string arguments;
    // Messages of the first and last entry returned, and how many; or the rejection.
    std::size_t count;
    int first_push;
    std::string rejection;
  } cases[] = {
      {"absent", "{}", 200, 401, ""},
      {"null", R"({"limit":null})", 200, 401, ""},
      {"zero", R"({"limit":0})", 1, 600, ""},
      {"one", R"({"limit":1})", 1, 600, ""},
      {"ten thousand", R"({"limit":10000})", 500, 101, ""},
      {"negative", R"({"limit":-1})", 0, 0, bad + "invalid value: integer `-1`, expected usize"},
      {"fraction", R"({"limit":2.5})", 0, 0,
       bad + "invalid type: floating point `2.5`, expected usize"},
      {"whole float", R"({"limit":5.0})", 0, 0,
       bad + "invalid type: floating point `5.0`, expected usize"},
      {"string", R"({"limit":"5"})", 0, 0, bad + "invalid type: string \"5\", expected usize"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = invoker_->call("list_script_console", c.arguments);
    if (!c.rejection.empty()) {
      expect_failure_string(answer, c.rejection);
      continue;
    }
    ASSERT_TRUE(answer.success) << answer.json;
    auto list = Json::parse(answer.json);
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list.front()["message"], fmt::format("push {}", c.first_push));
    EXPECT_EQ(list.back()["message"], "push 600");
  }

  EXPECT_EQ(ok("clear_script_console"), nullptr);
  EXPECT_EQ(ok("list_script_console"), Json::array());
  auto failure = entry(0);
  failure.script_id.reset();
  failure.script_name = "Script error";
  failure.level = scripting::ScriptLogLevel::Error;
  state().script_console->push(failure);
  auto listed = ok("list_script_console");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["scriptId"], nullptr);
  EXPECT_EQ(listed[0]["scriptName"], "Script error");
  EXPECT_EQ(listed[0]["level"], "error");
}

}  // namespace
}  // namespace tamberlow::desktop::testing
