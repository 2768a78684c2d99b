#include "tamberlow/scripting/chains.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamberlow/scripting/console.hpp"
#include "tamberlow/scripting/pool.hpp"

namespace tamberlow::scripting {
namespace {

UserScript script(int n, std::string name, std::uint32_t priority, ScriptPhase phase,
                  std::string code, bool enabled = true) {
  UserScript s;
  s.id = *common::Uuid::parse("00000000-0000-7000-8000-00000000000" + std::to_string(n));
  s.name = std::move(name);
  s.priority = priority;
  s.phase = phase;
  s.code = std::move(code);
  s.enabled = enabled;
  return s;
}

ScriptRequest request() {
  return ScriptRequest{"GET", "http://h/", {{"a", "1"}}, std::nullopt};
}
ScriptResponse response() {
  return ScriptResponse{200, {}, std::string("ok")};
}

// The lines of a result as "phase script-name: line", entries checked against the lines.
std::vector<std::string> described(const std::vector<std::string>& logs,
                                   const std::vector<ScriptLogEntry>& entries) {
  std::vector<std::string> out;
  EXPECT_EQ(logs.size(), entries.size());
  for (std::size_t i = 0; i < entries.size() && i < logs.size(); ++i) {
    const ScriptLogEntry& e = entries[i];
    EXPECT_EQ(e.message, logs[i]);
    EXPECT_EQ(e.level, ScriptLogLevel::Log);
    EXPECT_EQ(e.id.version(), 7);
    EXPECT_TRUE(e.script_id.has_value());
    out.push_back(e.phase + " " + e.script_name + ": " + e.message);
  }
  return out;
}

class ChainsTest : public ::testing::Test {
 protected:
  template <class F>
  auto on_pool(F f) {
    return pool_.call(std::move(f));
  }
  common::ManualClock clock_;
  ScriptPool pool_{{.threads = 1}};
};

TEST_F(ChainsTest, RequestChain) {
  struct Case {
    std::string label;
    std::vector<UserScript> scripts;
    std::string method;  // of the resulting request
    nlohmann::json shared;
    std::vector<std::string> lines;
  };
  const auto R = ScriptPhase::Request;
  const std::vector<Case> cases = {
      {"no scripts of the phase",
       {script(1, "resp", 0, ScriptPhase::Response, "request.method = 'X';"),
        script(2, "off", 0, R, "request.method = 'Y';", false)},
       "GET",
       {{"k", 0}},
       {}},
      {"second sees the first's request; lines in order",
       {script(2, "B", 2, R, "console.log('B1', request.method);"),
        script(1, "A", 1, R, "request.method = 'PUT'; console.log('A1'); console.log('A2');")},
       "PUT",
       {{"k", 0}},
       {"request A: A1", "request A: A2", "request B: B1 PUT"}},
      {"response assigned in the request chain is dropped; null shared keeps the state",
       {script(1, "a", 1, R, "response = {statusCode: 500, headers: {}}; shared.k = 1;"),
        script(2, "b", 2, ScriptPhase::Both, "shared = null;"),
        script(3, "c", 3, R, "console.log(shared.k);")},
       "GET",
       {{"k", 1}},
       {"request c: 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = on_pool([&](ScriptEngine& engine) {
      return run_request_scripts(engine, clock_, c.scripts, request(), {{"k", 0}});
    });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->request.method, c.method);
    EXPECT_FALSE(result->response.has_value());
    EXPECT_EQ(result->shared, c.shared);
    EXPECT_EQ(described(result->logs, result->log_entries), c.lines);
  }
}

TEST_F(ChainsTest, FailingScriptEndsTheChainWithItsErrorAlone) {
  const std::vector<UserScript> scripts = {
      script(1, "one", 1, ScriptPhase::Request, "console.log('one'); shared.k = 1;"),
      script(2, "two", 2, ScriptPhase::Both, "throw new Error('two');"),
      script(3, "three", 3, ScriptPhase::Request, "console.log('three');"),
  };
  auto result = on_pool([&](ScriptEngine& engine) {
    return run_request_scripts(engine, clock_, scripts, request(), nlohmann::json::object());
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ScriptError::Kind::ExecutionFailed);
  EXPECT_EQ(result.error().text(), "Error: two\n    at @script:13:7");
}

TEST_F(ChainsTest, ResponseChain) {
  const std::vector<UserScript> scripts = {
      script(1, "a", 1, ScriptPhase::Response,
             "response.statusCode = 201; request.method = 'POST'; console.log('a');"),
      script(2, "b", 2, ScriptPhase::Both, "response = null; console.log(request.method);"),
      script(3, "c", 3, ScriptPhase::Request, "response.statusCode = 500;"),
  };
  auto result = on_pool([&](ScriptEngine& engine) {
    return run_response_scripts(engine, clock_, scripts, request(), response(),
                                nlohmann::json::object());
  });
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->request.method, "POST");
  ASSERT_TRUE(result->response.has_value());
  EXPECT_EQ(result->response->status_code, 201);
  EXPECT_EQ(described(result->logs, result->log_entries),
            (std::vector<std::string>{"response a: a", "response b: POST"}));

  auto none = on_pool([&](ScriptEngine& engine) {
    return run_response_scripts(engine, clock_, {}, request(), response(), {{"s", 1}});
  });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->response, response());
  EXPECT_EQ(none->shared, (nlohmann::json{{"s", 1}}));
  EXPECT_TRUE(none->logs.empty());
}

TEST_F(ChainsTest, TestRunOfEachPhase) {
  const std::string code =
      "function onRequest(r) { r.method = 'REQ'; console.log('req'); }\n"
      "function onResponse(q, r) { r.statusCode = 299; console.log('resp ' + q.method); }\n"
      "console.log('top');";
  struct Case {
    ScriptPhase phase;
    bool enabled;
    std::string method;
    std::uint16_t status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {ScriptPhase::Request, false, "REQ", 200, {"request t: top", "request t: req"}},
      {ScriptPhase::Response, true, "GET", 299, {"response t: top", "response t: resp GET"}},
      {ScriptPhase::Both,
       true,
       "REQ",
       299,
       {"request t: top", "request t: req", "response t: top", "response t: resp REQ"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(phase_text(c.phase)));
    const UserScript s = script(1, "t", 0, c.phase, code, c.enabled);
    auto result = on_pool([&](ScriptEngine& engine) {
      return run_script_test(engine, clock_, s, request(), response(), nlohmann::json::object());
    });
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->request.method, c.method);
    EXPECT_EQ(result->response.status_code, c.status);
    EXPECT_EQ(described(result->logs, result->log_entries), c.lines);
    // The manual clock does not move while the script runs.
    EXPECT_EQ(result->duration_ms, 0u);
  }
  const UserScript failing = script(1, "t", 0, ScriptPhase::Both, "if (response) throw 'r';");
  auto result = on_pool([&](ScriptEngine& engine) {
    return run_script_test(engine, clock_, failing, request(), response(),
                           nlohmann::json::object());
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "uncaught exception: r\n    at @script:13:15");
}

ScriptLogEntry entry(int n) {
  return ScriptLogEntry{common::Uuid::v7(), common::ManualClock::kDefaultStart,
                        std::nullopt,       "s",
                        "request",          ScriptLogLevel::Log,
                        std::to_string(n)};
}

std::vector<std::string> messages(const std::vector<ScriptLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.message);
  return out;
}

TEST(ScriptConsoleTest, KeepsTheNewestUpToItsCapacity) {
  ScriptConsole console;
  EXPECT_TRUE(console.recent(200).empty());
  for (int i = 1; i <= 600; ++i) console.push(entry(i));
  const auto all = console.recent(500);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().message, "101");
  EXPECT_EQ(all.back().message, "600");
  struct Case {
    std::size_t limit;
    std::vector<std::string> newest;
  };
  for (const Case& c : std::vector<Case>{{0, {"600"}}, {1, {"600"}}, {3, {"598", "599", "600"}}}) {
    EXPECT_EQ(messages(console.recent(c.limit)), c.newest) << c.limit;
  }
  EXPECT_EQ(console.recent(10000).size(), 500u);
  console.clear();
  EXPECT_TRUE(console.recent(500).empty());
  console.push(entry(1));
  EXPECT_EQ(messages(console.recent(500)), std::vector<std::string>{"1"});

  ScriptConsole tiny(0);
  tiny.push(entry(1));
  tiny.push(entry(2));
  EXPECT_EQ(messages(tiny.recent(5)), std::vector<std::string>{"2"});
}

TEST(ScriptConsoleTest, EntriesAsJson) {
  ScriptLogEntry failure{*common::Uuid::parse("0190b6c4-2f1e-7000-8000-00000000000a"),
                         *common::parse_rfc3339("2026-01-02T03:04:05.25Z"),
                         std::nullopt,
                         "Script error",
                         "response",
                         ScriptLogLevel::Error,
                         "script execution failed: \"x\""};
  ScriptLogEntry line = failure;
  line.script_id = common::Uuid::parse("0190b6c4-2f1e-7000-8000-00000000000b");
  line.script_name = "s";
  line.level = ScriptLogLevel::Log;
  line.message = "hi";
  const std::vector<ScriptLogEntry> entries = {failure, line};
  EXPECT_EQ(
      serialize_script_log_entries(entries),
      R"([{"id":"0190b6c4-2f1e-7000-8000-00000000000a","timestamp":"2026-01-02T03:04:05.250Z",)"
      R"("scriptId":null,"scriptName":"Script error","phase":"response","level":"error",)"
      R"("message":"script execution failed: \"x\""},)"
      R"({"id":"0190b6c4-2f1e-7000-8000-00000000000a","timestamp":"2026-01-02T03:04:05.250Z",)"
      R"("scriptId":"0190b6c4-2f1e-7000-8000-00000000000b","scriptName":"s",)"
      R"("phase":"response","level":"log","message":"hi"}])");
  EXPECT_EQ(serialize_script_log_entries({}), "[]");
}

}  // namespace
}  // namespace tamberlow::scripting
