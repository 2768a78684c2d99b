#include "tamberlow/scripting/runner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <variant>

#include "tamberlow/scripting/pool.hpp"

namespace tamberlow::scripting {
namespace {

UserScript script_with(std::string code) {
  UserScript s;
  s.id = *common::Uuid::parse("00000000-0000-7000-8000-000000000001");
  s.name = "test";
  s.code = std::move(code);
  return s;
}

ScriptRequest sample_request() {
  return ScriptRequest{
      "GET", "https://example.test/a", {{"accept", "*/*"}, {"host", "example.test"}}, std::nullopt};
}

ScriptResponse sample_response() {
  return ScriptResponse{200, {{"content-type", "text/plain"}}, std::string("hello")};
}

class RunnerTest : public ::testing::Test {
 protected:
  // 99,990 loop iterations under the step hook take seconds on a loaded machine with the
  // sanitizers: keep the time budget out of the counted limits' way.
  static ScriptPool::Options options() {
    return {.threads = 2, .time_budget = std::chrono::seconds(120)};
  }

  std::expected<ScriptOutput, ScriptError> run(const std::string& code,
                                               std::string_view phase = "request",
                                               const SharedState& shared = SharedState::object(),
                                               bool with_response = false) {
    const UserScript script = script_with(code);
    const ScriptRequest request = sample_request();
    const ScriptResponse response = sample_response();
    return pool_.call([&](ScriptEngine& engine) {
      return run_user_script(engine, script, phase, request, with_response ? &response : nullptr,
                             shared);
    });
  }

  ScriptPool pool_{options()};
};

TEST(PreludeTest, GeneratedProgramIsExact) {
  UserScript script = script_with("request.headers.x = \"1\";\nconsole.log('a');");
  const ScriptRequest request{"POST", "http://h/p", {{"b", "2"}, {"__proto__", "q\"x"}}, "body"};
  const ScriptResponse response{404, {}, std::nullopt};
  SharedState shared = SharedState::parse(R"({"b":1,"a":[true,null]})");
  const std::string expected =
      "\n"
      "const __logs = [];\n"
      "const console = {\n"
      "  log: (...args) => {\n"
      "    if (__logs.length < 200) {\n"
      "      __logs.push(args.map((value) => String(value)).join(\" \"));\n"
      "    }\n"
      "  }\n"
      "};\n"
      R"(let request = JSON.parse("{\"method\":\"POST\",\"url\":\"http://h/p\",\"headers\":{\"__proto__\":\"q\\\"x\",\"b\":\"2\"},\"body\":\"body\"}");)"
      "\n"
      R"(let response = JSON.parse("{\"statusCode\":404,\"headers\":{},\"body\":null}");)"
      "\n"
      R"(let shared = JSON.parse("{\"a\":[true,null],\"b\":1}");)"
      "\n"
      "request.headers.x = \"1\";\n"
      "console.log('a');\n"
      "if (typeof onResponse === 'function') { onResponse(request, response); }\n"
      "JSON.stringify({ request, response, shared, logs: __logs });\n";
  EXPECT_EQ(build_prelude(script, "response", request, &response, shared), expected);

  const std::string request_hook =
      build_prelude(script, "request", request, nullptr, SharedState::object());
  EXPECT_NE(request_hook.find("\nlet response = JSON.parse(\"null\");\n"), std::string::npos);
  EXPECT_NE(request_hook.find(
                "\nif (typeof onRequest === 'function') { onRequest(request, response); }\n"),
            std::string::npos);
}

// What a run gives back: the output, or the error's kind and text.
struct Outcome {
  std::string name;
  std::string code;
  std::string phase;
  bool with_response;
  std::variant<std::string, ScriptError> expected;  // the output as JSON, or the error
  // The error text only starts so: the engine's column of a call site is not always the same.
  bool text_prefix = false;
};

std::string output_json(const ScriptOutput& out) {
  return common::json::to_text(out);
}

TEST_F(RunnerTest, CodeGivesOutputOrError) {
  using K = ScriptError::Kind;
  const std::string base_request =
      R"({"method":"GET","url":"https://example.test/a","headers":{"accept":"*/*","host":"example.test"},"body":null})";
  const std::string base_response =
      R"({"statusCode":200,"headers":{"content-type":"text/plain"},"body":"hello"})";
  auto with_req = [&](std::string request, std::string response, std::string shared,
                      std::string logs) {
    return R"({"request":)" + request + R"(,"response":)" + response + R"(,"shared":)" + shared +
           R"(,"logs":)" + logs + "}";
  };
  const std::vector<Outcome> cases = {
      {"top-level header", "request.headers['x-a'] = 'b';", "request", false,
       with_req(
           R"({"method":"GET","url":"https://example.test/a","headers":{"accept":"*/*","host":"example.test","x-a":"b"},"body":null})",
           "null", "{}", "[]")},
      {"returned object ignored",
       "function onRequest(r) { return {method: 'PUT', url: 'u', headers: {}}; }", "request", false,
       with_req(base_request, "null", "{}", "[]")},
      {"argument changed", "function onRequest(r) { r.method = 'PUT'; }", "request", false,
       with_req(
           R"({"method":"PUT","url":"https://example.test/a","headers":{"accept":"*/*","host":"example.test"},"body":null})",
           "null", "{}", "[]")},
      {"variable reassigned",
       "function onRequest() { request = {method: 'DELETE', url: 'u', headers: {}}; }", "request",
       false,
       with_req(R"({"method":"DELETE","url":"u","headers":{},"body":null})", "null", "{}", "[]")},
      {"request phase: no response, no onResponse",
       "function onResponse() { console.log('no'); } console.log(String(response));", "request",
       false, with_req(base_request, "null", "{}", R"(["null"])")},
      {"response phase: no onRequest",
       "function onRequest() { console.log('no'); }\n"
       "function onResponse(q, r) { r.statusCode = 201; console.log('yes'); }",
       "response", true,
       with_req(base_request,
                R"({"statusCode":201,"headers":{"content-type":"text/plain"},"body":"hello"})",
                "{}", R"(["yes"])")},
      {"console forms", "console.log(); console.log({}, 2); console.log('a', null, undefined);",
       "request", false,
       with_req(base_request, "null", "{}", R"(["","[object Object] 2","a null undefined"])")},
      {"201st line dropped",
       "for (let i = 0; i < 201; i++) console.log(i); shared.n = __logs.length;", "request", false,
       with_req(
           base_request, "null", R"({"n":200})",
           "[" +
               [] {
                 std::string s;
                 for (int i = 0; i < 200; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
                 return s;
               }() +
               "]")},
      {"console.warn", "console.warn('x');", "request", false,
       ScriptError(K::ExecutionFailed,
                   "TypeError: console.warn is not a function\n    at @script:13:9")},
      {"let console", "let console = 1;", "request", false,
       ScriptError(K::ExecutionFailed, "SyntaxError: redeclaration of const console")},
      {"var request", "var request = 1;", "request", false,
       ScriptError(K::ExecutionFailed, "SyntaxError: redeclaration of let request")},
      {"thrown error", "function onRequest() { throw new Error('boom'); }", "request", false,
       ScriptError(K::ExecutionFailed,
                   "Error: boom\n    at onRequest@script:13:30\n    at @script:14:"),
       true},
      {"thrown string", "throw 'boom';", "request", false,
       ScriptError(K::ExecutionFailed, "uncaught exception: boom\n    at @script:13:1")},
      {"numeric header", "request.headers.n = 5;", "request", false,
       ScriptError(K::InvalidOutput,
                   "invalid type: integer `5`, expected a string at line 1 column 111")},
      {"numeric body", "request.body = 5;", "request", false,
       ScriptError(K::InvalidOutput,
                   "invalid type: integer `5`, expected a string at line 1 column 115")},
      {"deleted url", "delete request.url;", "request", false,
       ScriptError(K::InvalidOutput, "missing field `url` at line 1 column 88")},
      {"status 70000", "response.statusCode = 70000;", "response", true,
       ScriptError(K::InvalidOutput,
                   "invalid value: integer `70000`, expected u16 at line 1 column 150")},
      {"status 1.5", "response.statusCode = 1.5;", "response", true,
       ScriptError(K::InvalidOutput,
                   "invalid type: floating point `1.5`, expected u16 at line 1 column 148")},
      {"shared null keeps it", "shared = null;", "request", false,
       with_req(base_request, "null", "null", "[]")},
      {"shared emptied", "shared = {};", "request", false,
       with_req(base_request, "null", "{}", "[]")},
      {"extra request member dropped", "request.extra = 1;", "request", false,
       with_req(base_request, "null", "{}", "[]")},
      {"replaced JSON.stringify", "JSON.stringify = () => 'not json';", "request", false,
       ScriptError(K::InvalidOutput, "expected ident at line 1 column 2")},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.code, c.phase, SharedState::object(), c.with_response);
    if (const auto* json = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(output_json(*out), *json);
    } else {
      const auto& error = std::get<ScriptError>(c.expected);
      ASSERT_FALSE(out.has_value()) << output_json(*out);
      EXPECT_EQ(out.error().kind(), error.kind());
      if (c.text_prefix) {
        EXPECT_TRUE(out.error().text().starts_with(error.text())) << out.error().text();
      } else {
        EXPECT_EQ(out.error().text(), error.text());
      }
    }
  }
}

TEST_F(RunnerTest, SharedObjectIsGivenInNameOrder) {
  auto out = run("console.log(Object.keys(shared).join());", "request",
                 SharedState::parse(R"({"b":1,"a":2})"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->logs, std::vector<std::string>{"a,b"});
}

TEST_F(RunnerTest, ProtoNamedMembersComeBackUnchanged) {
  const UserScript script =
      script_with("console.log(Object.keys(request.headers).join(), Object.keys(shared).join());");
  ScriptRequest request = sample_request();
  request.headers["__proto__"] = "v";
  const SharedState shared = SharedState::parse(R"({"__proto__":{"k":1},"z":true})");
  auto out = pool_.call([&](ScriptEngine& engine) {
    return run_user_script(engine, script, "request", request, nullptr, shared);
  });
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->request, request);
  ASSERT_TRUE(out->shared.has_value());
  EXPECT_EQ(*out->shared, shared);
  EXPECT_EQ(out->logs, std::vector<std::string>{"__proto__,accept,host __proto__,z"});
}

TEST_F(RunnerTest, InvalidScriptIsRefusedBeforeRunning) {
  auto out = run("   ");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "invalid script: script code must not be empty");
}

TEST_F(RunnerTest, LimitsEndTheRunWhateverTheScriptCatches) {
  const std::string loops =
      "RuntimeLimitError: reached the maximum number of iteration loops on this execution";
  const std::string recursion =
      "RuntimeLimitError: reached the maximum number of recursive calls on this execution";
  const std::string stack = "RuntimeLimitError: reached the maximum stack size on this execution";
  struct Case {
    std::string name;
    std::string code;
    std::string error;  // empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"endless loop", "for (;;) {}", loops},
      {"endless while in try", "try { while (true) {} } catch (e) {} finally {}", loops},
      {"99990 iterations", "let n = 0; for (let i = 0; i < 99990; i++) { n++; } shared.n = n;", ""},
      {"60 nested calls", "function f(n) { return n === 0 ? 0 : 1 + f(n - 1); } shared.d = f(59);",
       ""},
      {"70 nested calls", "function f(n) { return n === 0 ? 0 : 1 + f(n - 1); } f(69);", recursion},
      {"endless recursion in try",
       "function f() { try { f(); } catch (e) {} } try { f(); } catch (e) {}", recursion},
      {"deep JSON.stringify",
       "let v = []; for (let i = 0; i < 5000; i++) v = [v]; JSON.stringify(v);", stack},
      {"caught stack overflow",
       "let v = []; for (let i = 0; i < 5000; i++) v = [v];"
       "try { JSON.stringify(v); } catch (e) {} shared.after = 1;",
       stack},
      {"stack overflow caught twice, then a loop",
       "let v = []; for (let i = 0; i < 5000; i++) v = [v];"
       "for (let n = 0; n < 2; n++) { try { String(v); } catch (e) {} } for (;;) {}",
       stack},
      {"deep but within the stack",
       "let v = []; for (let i = 0; i < 20; i++) v = [v]; shared.s = JSON.stringify(v);", ""},
      {"loop in a caught recursion", "function f() { try { f(); } catch (e) { for (;;) {} } } f();",
       recursion},
      {"toString of the completion value loops",
       "JSON.stringify = () => ({ toString() { for (;;) {} } });", loops},
      {"toString of a thrown object recurses", "function r() { r(); } throw { toString: r };",
       recursion},
      // Loops wherever the code that runs them comes from.
      {"loop in a function after wide characters",
       "const s = '\u00e9\u00e9\u00e9\u00e9\U0001F600\U0001F600\U0001F600\U0001F600';"
       "function f() { for (;;) {} } f();",
       loops},
      {"loop in an eval of pieces", "eval('wh' + 'ile (true) {}');", loops},
      {"loop in an indirect eval's function", "(0, eval)('(() => { do {} while (1); })()');",
       loops},
      {"loop in a Function of pieces", "Function('fo' + 'r (;;) {}')();", loops},
      {"loop in a generator", "function* g() { for (;;) {} } g().next();", loops},
      {"loop in an async function", "async function f() { while (true) {} } f();", loops},
      {"loop in a static block", "class A { static { for (;;) {} } }", loops},
      {"loop in a getter", "const o = { get x() { for (;;) {} } }; o.x;", loops},
      {"loop in a default parameter", "function f(a = (() => { for (;;) {} })()) {} f();", loops},
      {"loop in a built-in's callback", "[1].forEach(() => { while (true) {} });", loops},
      {"loop in a toString the console calls", "console.log({ toString() { for (;;) {} } });",
       loops},
      {"spread of an endless iterator",
       "[...{ [Symbol.iterator]() { return { next() { return { done: false }; } }; } }];", loops},
      {"spread in a class field's initializer",
       "const inf = { [Symbol.iterator]() { return { next: () => ({ done: false }) }; } };"
       "class A { x = [...inf]; } new A();",
       loops},
      {"rest element of an endless iterator",
       "let [...r] = { [Symbol.iterator]() { return { next: () => ({ done: false }) }; } };",
       loops},
      // A built-in's own iterations are not the script's.
      {"built-in iterating more than the limit",
       "let n = 0; new Array(150000).fill(0).forEach(() => { n++; }); shared.n = n;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.code);
    if (c.error.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().message();
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind(), ScriptError::Kind::ExecutionFailed);
      EXPECT_EQ(out.error().text(), c.error);
    }
  }
}

// A tree of calls 40 deep makes no loop iteration and never nears the recursion limit, so only
// the deadline ends it, and at the same time in every build (a regular expression's cost is not:
// an optimised build ends a catastrophic one at once at the stack limit).
TEST(RunnerBudgetTest, WorkNoCounterSeesEndsAtTheDeadline) {
  constexpr auto kBudget = std::chrono::milliseconds(200);
  ScriptPool pool({.threads = 1, .time_budget = kBudget});
  const UserScript script =
      script_with("function spin(n) { if (n > 0) { spin(n - 1); spin(n - 1); } } spin(40);");
  const ScriptRequest request = sample_request();
  const auto started = std::chrono::steady_clock::now();
  auto out = pool.call([&](ScriptEngine& engine) {
    return run_user_script(engine, script, "request", request, nullptr, SharedState::object());
  });
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(),
            "RuntimeLimitError: reached the maximum execution time on this execution");
  EXPECT_GE(elapsed, kBudget);
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  // The next run on the same engine is not hit by the expired deadline.
  auto next = pool.call([&](ScriptEngine& engine) {
    return run_user_script(engine, script_with("shared.ok = true;"), "request", request, nullptr,
                           SharedState::object());
  });
  EXPECT_TRUE(next.has_value()) << next.error().message();
}

TEST(RunnerIsolationTest, GlobalsDoNotOutliveTheirRun) {
  ScriptPool pool({.threads = 2});
  const ScriptRequest request = sample_request();
  const UserScript writer = script_with("globalThis.x = 1; var y = 2;");
  const UserScript reader = script_with("shared.seen = typeof x + ' ' + typeof y;");
  auto run_on = [&](ScriptEngine& engine, const UserScript& s) {
    return run_user_script(engine, s, "request", request, nullptr, SharedState::object());
  };
  // Same thread: one task runs both.
  auto same = pool.call([&](ScriptEngine& engine) {
    EXPECT_TRUE(run_on(engine, writer).has_value());
    return run_on(engine, reader);
  });
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ((*same->shared)["seen"], "undefined undefined");
  // Across threads: writers keep both threads busy, then readers run wherever they land.
  std::vector<std::thread> callers;
  std::atomic<int> leaks{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto out =
          pool.call([&](ScriptEngine& engine) { return run_on(engine, i % 2 ? reader : writer); });
      if (i % 2 && (!out || (*out->shared)["seen"] != "undefined undefined")) ++leaks;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(leaks.load(), 0);
}

TEST(RunnerMemoryTest, PendingPromisesDoNotAccumulate) {
  ScriptPool pool({.threads = 1});
  const UserScript script = script_with(
      "new Promise(() => {}).then(() => 1); Promise.resolve(shared).then((s) => { s.x = 1; });"
      " (async () => { await null; request.method = 'X'; })();");
  const ScriptRequest request = sample_request();
  // Batches of whole collection periods, so both figures are taken right after a collection.
  auto batch = [&](int runs) -> std::optional<std::size_t> {
    return pool.call([&](ScriptEngine& engine) -> std::optional<std::size_t> {
      for (int i = 0; i < runs; ++i) {
        auto out =
            run_user_script(engine, script, "request", request, nullptr, SharedState::object());
        if (!out || out->request.method != "GET") return std::nullopt;
      }
      return engine.gc_heap_bytes();
    });
  };
  const auto before = batch(1000);
  ASSERT_TRUE(before.has_value());
  const auto after = batch(10000);
  ASSERT_TRUE(after.has_value());
  // Kept reactions would hold every run's global: tens of kilobytes each.
  EXPECT_LT(*after, *before + (8u << 20)) << *before << " bytes before, " << *after << " after";
}

}  // namespace
}  // namespace tamberlow::scripting
