// Proxy rules through the engine on 127.0.0.1:0, driven by curl (HTTP/1.1) and nghttp (HTTP/2),
// against origins of the test: one that echoes the request it received, and a second one for
// rules that change the target.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/proxy_rules.hpp"
#include "test_support/bodies.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/origin.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tamberlow;
using namespace std::chrono_literals;
using namespace traffic_rules;
using test_support::CommandResult;
using test_support::run_command;
using traffic_model::ExchangeState;

const std::string kGzipText = "hello old world, hello old world, hello old world";

// An origin on 127.0.0.1:0. It echoes the request it received (request line, headers, a blank
// line, the body) under the name it was given, as bytes of no text type, so that a rule's body
// rewrite (which applies to both phases) leaves the echo as the origin saw it; /status/N answers
// N, /png an image, /gzip a gzip body with its length, and /slow waits until the test lets it
// answer.
class Origin {
 public:
  explicit Origin(std::string name) : name_(std::move(name)) {}
  ~Origin() { release_slow(); }
  std::string url(std::string_view path) const { return http_.url(path); }
  std::string authority() const { return http_.authority(); }
  std::uint16_t port() const { return http_.port(); }
  std::size_t served() const { return http_.served(); }

  // Waits until a /slow request has arrived.
  bool wait_slow() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return slow_waiting_; });
  }
  void release_slow() {
    std::lock_guard lock(mutex_);
    slow_released_ = true;
    changed_.notify_all();
  }

 private:
  std::string answer(const test_support::RecordingOrigin::Request& request) {
    const std::string target(request.target());
    http::response<http::string_body> response{http::status::ok, 11};
    response.set(http::field::content_type, "text/plain");
    if (target.starts_with("/slow")) {
      // Holds the origin's one thread: nothing else is asked of it meanwhile.
      std::unique_lock lock(mutex_);
      slow_waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return slow_released_; });
    } else if (target.starts_with("/status/")) {
      response.result(std::stoi(target.substr(8)));
      response.body() = "status";
    } else if (target.starts_with("/png")) {
      response.set(http::field::content_type, "image/png");
      response.body() = "old png bytes";
    } else if (target.starts_with("/gzip")) {
      response.set(http::field::content_encoding, "gzip");
      response.body() = test_support::gzip(kGzipText);
    } else {
      response.set(http::field::content_type, "application/octet-stream");
      std::string echo = name_ + "\n" + std::string(request.method_string()) + " " + target + "\n";
      for (const auto& field : request) {
        echo += common::ascii_lower(field.name_string()) + ": " + std::string(field.value()) + "\n";
      }
      response.body() = echo + "\n" + request.body();
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    std::ostringstream bytes;
    bytes << response;
    return bytes.str();
  }

  std::string name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool slow_waiting_ = false;
  bool slow_released_ = false;
  // Last: its thread, which runs answer(), ends before the members above go.
  test_support::RecordingOrigin http_{[this](const auto& request) { return answer(request); }};
};

ProxyRule rule(std::string name, std::vector<MatchCondition> matchers,
               std::vector<RuleAction> actions, std::uint32_t priority = 0) {
  ProxyRule r;
  r.id = common::Uuid::v7();
  r.name = std::move(name);
  r.priority = priority;
  r.matchers = std::move(matchers);
  r.actions = std::move(actions);
  return r;
}

// The value of a header line "name: value" in curl's -D output or nghttp's -v output.
std::optional<std::string> header_line(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  const auto end = text.find_first_of("\r\n", at);
  return text.substr(at + prefix.size(), end - at - prefix.size());
}

class RulesTest : public test_support::EngineSuite {
 protected:
  RulesTest() : EngineSuite("rules") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    previous_sink_ = common::log::set_sink(log_);
  }

  void TearDown() override {
    EngineSuite::TearDown();
    common::log::set_sink(previous_sink_);
  }

  void start_engine(std::vector<ProxyRule> list) {
    rules_->replace(std::move(list));
    proxy_core::EngineStartArgs args;
    args.rules = rules_;
    args.clock = clock_;
    launch(std::move(args));
  }

  // curl through the proxy: the response head (-D), a line "--", the body, a line break and the
  // status code.
  CommandResult curl(std::vector<std::string> extra) {
    std::vector<std::string> args{"curl",          "-s", "-S", "-x", proxy(), "-D", "-", "-w",
                                  "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_command(args, 60s);
  }
  std::future<CommandResult> curl_async(std::vector<std::string> extra) {
    return std::async(std::launch::async, [this, extra] { return curl(extra); });
  }

  // nghttp to the listener over cleartext HTTP/2 asking for `authority`, with every frame shown.
  CommandResult nghttp(const std::string& authority, const std::string& path) {
    return run_command({"nghttp", "-v", "-H", ":authority: " + authority, proxy() + path}, 60s);
  }

  // Exchanges of the session after `wait` has passed without any being announced.
  std::uint64_t recorded_after(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return test_support::session_exchange_count(*storage_, engine_->session_id());
  }

  bool logged(std::string_view message, std::string_view error) const {
    for (const auto& record : log_->records()) {
      if (record.message != message) continue;
      for (const auto& [name, value] : record.fields) {
        if (name == "error" && value.find(error) != std::string::npos) return true;
      }
    }
    return false;
  }

  // Waits until `count` coroutines sleep on the engine's clock.
  bool sleepers(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (clock_->sleeper_count() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<SharedRules> rules_ = std::make_shared<SharedRules>();
  std::shared_ptr<common::log::MemorySink> log_ = std::make_shared<common::log::MemorySink>();
  std::shared_ptr<common::log::Sink> previous_sink_;
};

TEST_F(RulesTest, MockAndLocalFileAnswerAndAreRecordedWithTheirBodies) {
  Origin origin("origin");
  const auto file = root() / "answer.json";
  std::ofstream(file) << "{\"from\":\"disk\"}";
  start_engine({
      rule("mock", {PathStartsWith{"/mock"}},
           {RewriteResponseHeader{"x-rule", "before"},
            MockResponse{201, {{"X-Mock", "1"}, {"x-rule", "own"}}, "{\"mocked\":true}", {}}}),
      rule("local", {PathStartsWith{"/local"}},
           {MapLocal{file.string(), 200, {{"Cache-Control", "no-store"}}, {}}}),
  });

  auto mocked = curl({origin.url("/mock")});
  EXPECT_TRUE(mocked.out.ends_with("{\"mocked\":true}\n201")) << mocked.out;
  EXPECT_EQ(header_line(mocked.out, "x-mock: "), "1");
  EXPECT_EQ(header_line(mocked.out, "x-rule: "), "before") << "the rewrite set it in place";
  EXPECT_EQ(header_line(mocked.out, "content-type: "), "text/plain; charset=utf-8");

  auto local = curl({origin.url("/local/x")});
  EXPECT_TRUE(local.out.ends_with("{\"from\":\"disk\"}\n200")) << local.out;
  EXPECT_EQ(header_line(local.out, "content-type: "), "application/json");
  EXPECT_EQ(header_line(local.out, "cache-control: "), "no-store");

  auto h2 = nghttp(origin.authority(), "/mock/h2");
  EXPECT_NE(h2.out.find(":status: 201"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find("x-rule: before"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find("{\"mocked\":true}"), std::string::npos) << h2.out;
  EXPECT_EQ(origin.served(), 0u);

  const auto exchanges = finished_exchanges(3);
  ASSERT_EQ(exchanges.size(), 3u);
  for (const auto& exchange : exchanges) {
    EXPECT_EQ(exchange.state, ExchangeState::Completed);
    ASSERT_TRUE(exchange.response);
    const bool is_local = exchange.request.path.starts_with("/local");
    EXPECT_EQ(exchange.response->status, is_local ? 200 : 201);
    EXPECT_EQ(stored_body(exchange.response->body),
              is_local ? "{\"from\":\"disk\"}" : "{\"mocked\":true}");
  }
}

TEST_F(RulesTest, BlockAnswers403WithoutTheRulesResponseRewritesAndTheOriginSeesNothing) {
  Origin origin("origin");
  start_engine(
      {rule("No tracking", {PathStartsWith{"/track"}},
            {RewriteResponseHeader{"x-rule", "1"}, Block{}}),
       rule("later mock", {PathStartsWith{"/track"}}, {MockResponse{200, {}, "", {}}}, 1)});

  auto blocked = curl({origin.url("/track?id=1")});
  EXPECT_TRUE(blocked.out.ends_with("Blocked by Tamberlow rule: No tracking\n403")) << blocked.out;
  EXPECT_FALSE(header_line(blocked.out, "x-rule: "));

  auto h2 = nghttp(origin.authority(), "/track/h2");
  EXPECT_NE(h2.out.find(":status: 403"), std::string::npos) << h2.out;
  EXPECT_NE(h2.out.find("Blocked by Tamberlow rule: No tracking"), std::string::npos) << h2.out;
  EXPECT_EQ(h2.out.find("x-rule"), std::string::npos) << h2.out;

  EXPECT_EQ(origin.served(), 0u);
  const auto exchanges = finished_exchanges(2);
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& exchange : exchanges) {
    ASSERT_TRUE(exchange.response);
    EXPECT_EQ(exchange.response->status, 403);
    EXPECT_EQ(stored_body(exchange.response->body), "Blocked by Tamberlow rule: No tracking");
  }
}

TEST_F(RulesTest, MapRemoteReachesTheSecondOriginWithPathAndQuery) {
  Origin origin("first");
  Origin second("second");
  start_engine({rule("elsewhere", {HostEquals{"127.0.0.1"}, PathStartsWith{"/api"}},
                     {MapRemote{"http", "127.0.0.1", second.port()}})});
  auto moved = curl({origin.url("/api/items?page=2&q=a")});
  EXPECT_NE(moved.out.find("second\nGET /api/items?page=2&q=a\n"), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("host: " + second.authority()), std::string::npos) << moved.out;
  EXPECT_EQ(origin.served(), 0u);

  const auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.port, second.port());
}

TEST_F(RulesTest, RequestHeaderAndTextBodyRewritesReachTheOriginAsRewritten) {
  Origin origin("origin");
  start_engine(
      {rule("rewrite", {MethodEquals{"POST"}},
            {RewriteRequestHeader{"Host", "rewritten.test"}, RewriteRequestHeader{"X-Added", "yes"},
             RewriteRequestHeader{"User-Agent", std::nullopt}, RewriteBody{"old", "brand-new"}})});

  auto json = curl({"-H", "Content-Type: application/json", "--data-binary",
                    "{\"name\":\"old\",\"again\":\"old\"}", origin.url("/echo")});
  const std::string body = "{\"name\":\"brand-new\",\"again\":\"brand-new\"}";
  EXPECT_NE(json.out.find("\n\n" + body + "\n200"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("host: rewritten.test\n"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("x-added: yes\n"), std::string::npos) << json.out;
  EXPECT_EQ(json.out.find("user-agent"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("content-length: " + std::to_string(body.size()) + "\n"),
            std::string::npos)
      << json.out;

  auto png =
      curl({"-H", "Content-Type: image/png", "--data-binary", "old bytes", origin.url("/echo")});
  EXPECT_NE(png.out.find("\n\nold bytes\n200"), std::string::npos) << png.out;
}

TEST_F(RulesTest, StatusRuleChangesOnlyResponsesOfItsStatus) {
  Origin origin("origin");
  start_engine({rule("on 404", {StatusEquals{404}, HostEquals{"127.0.0.1"}},
                     {RewriteResponseHeader{"x-missing", "yes"}})});
  auto missing = curl({origin.url("/status/404")});
  EXPECT_TRUE(missing.out.ends_with("\n404")) << missing.out;
  EXPECT_EQ(header_line(missing.out, "x-missing: "), "yes");
  auto found = curl({origin.url("/status/200")});
  EXPECT_FALSE(header_line(found.out, "x-missing: ")) << found.out;

  auto h2 = nghttp(origin.authority(), "/status/404");
  EXPECT_NE(h2.out.find("x-missing: yes"), std::string::npos) << h2.out;
  EXPECT_EQ(nghttp(origin.authority(), "/status/201").out.find("x-missing"), std::string::npos);
}

TEST_F(RulesTest, GzipResponseIsDecodedOnlyWhenItsBodyIsRewritten) {
  Origin origin("origin");
  start_engine(
      {rule("body", {PathStartsWith{"/gzip/body"}}, {RewriteBody{"old", "new"}}),
       rule("header", {PathStartsWith{"/gzip/header"}}, {RewriteResponseHeader{"x-seen", "1"}})});
  auto rewritten = curl({origin.url("/gzip/body")});
  EXPECT_TRUE(rewritten.out.ends_with("hello new world, hello new world, hello new world\n200"))
      << rewritten.out;
  EXPECT_FALSE(header_line(rewritten.out, "content-encoding: "));
  EXPECT_FALSE(header_line(rewritten.out, "content-length: "));

  auto untouched = curl({origin.url("/gzip/header")});
  const auto compressed = test_support::gzip(kGzipText);
  EXPECT_EQ(header_line(untouched.out, "content-encoding: "), "gzip");
  EXPECT_EQ(header_line(untouched.out, "content-length: "), std::to_string(compressed.size()));
  EXPECT_EQ(header_line(untouched.out, "x-seen: "), "1");
  EXPECT_NE(untouched.out.find(compressed), std::string::npos);
}

TEST_F(RulesTest, DelaysAddUpButWaitAtMostSixtySeconds) {
  Origin origin("origin");
  start_engine({rule("first", {PathStartsWith{"/"}}, {Delay{40'000}}),
                rule("second", {PathStartsWith{"/"}}, {Delay{40'000}}, 1)});
  auto pending = curl_async({origin.url("/delayed")});
  ASSERT_TRUE(sleepers(1));
  clock_->advance(59'999ms);
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(origin.served(), 0u);
  clock_->advance(1ms);
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(pending.get().out.ends_with("\n200"));
  EXPECT_EQ(origin.served(), 1u);
}

TEST_F(RulesTest, LocalFileFailureAnswersTheRuleError) {
  Origin origin("origin");
  const auto missing = (root() / "missing.json").string();
  start_engine({rule("local", {PathStartsWith{"/"}},
                     {RewriteResponseHeader{"x-rule", "1"}, MapLocal{missing, 200, {}, {}}})});
  auto failed = curl({origin.url("/a")});
  const std::string reason =
      "Map Local file " + missing + " is unavailable: No such file or directory";
  EXPECT_TRUE(failed.out.ends_with("Tamberlow rule error: " + reason + "\n500")) << failed.out;
  EXPECT_EQ(header_line(failed.out, "x-rule: "), "1");
  EXPECT_TRUE(logged("traffic rule mock response failed", reason));
  const auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].response->status, 500);
}

TEST_F(RulesTest, InformationalMockStatusIsRefusedOnBothProtocols) {
  Origin origin("origin");
  start_engine({rule("switching", {PathStartsWith{"/"}}, {MockResponse{101, {}, "", {}}})});
  auto h1 = curl({origin.url("/ws")});
  EXPECT_TRUE(h1.out.ends_with("Tamberlow: the proxy could not complete this request\n\n500"))
      << h1.out;
  auto h2 = nghttp(origin.authority(), "/ws");
  EXPECT_NE(h2.out.find(":status: 500"), std::string::npos) << h2.out;
  EXPECT_EQ(recorded_after(300ms), 0u);
  EXPECT_EQ(origin.served(), 0u);
}

TEST_F(RulesTest, MockForAHostExcludedFromCaptureIsServedAndNotRecorded) {
  Origin origin("origin");
  settings_.capture.excluded_hosts = {"127.0.0.1"};
  start_engine({rule("mock", {PathStartsWith{"/"}}, {MockResponse{200, {}, "quiet", {}}})});
  EXPECT_TRUE(curl({origin.url("/x")}).out.ends_with("quiet\n200"));
  EXPECT_EQ(recorded_after(300ms), 0u);
}

// The response is planned with the rules the request started with, whatever changed meanwhile.
TEST_F(RulesTest, RulesReplacedWhileUpstreamLeaveTheResponsePlanAlone) {
  Origin origin("origin");
  start_engine({rule("version", {PathStartsWith{"/"}}, {RewriteResponseHeader{"x-rules", "old"}})});
  auto slow = curl_async({origin.url("/slow")});
  ASSERT_TRUE(origin.wait_slow());
  rules_->replace(
      {rule("version", {PathStartsWith{"/"}}, {RewriteResponseHeader{"x-rules", "new"}})});
  origin.release_slow();
  EXPECT_EQ(header_line(slow.get().out, "x-rules: "), "old");
  EXPECT_EQ(header_line(curl({origin.url("/after")}).out, "x-rules: "), "new");
}

}  // namespace

TEST(EngineRunnerRules, ServesTheRulesStoredInItsDataRoot) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("tamberlow-runner-rules-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  {
    auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root));
    ASSERT_TRUE(storage) << storage.error().to_string();
    auto saved = traffic_storage::save_rule(
        *storage,
        rule("stored", {HostEquals{"stored.test"}}, {MockResponse{200, {}, "from the store", {}}}));
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  const auto settings = root.string() + "-settings.json";
  std::ofstream(settings) << R"({"proxy":{"listenHost":"127.0.0.1"}})";
  const auto [pid, line] = test_support::spawn_reading_first_line(
      {ENGINE_RUNNER_PATH, "--data-root", root.string(), "--settings", settings, "--port", "0"});
  ASSERT_GT(pid, 0);
  const std::string prefix = "listening on ";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  auto mocked = run_command(
      {"curl", "-s", "-S", "-x", "http://" + line.substr(prefix.size()), "http://stored.test/"},
      60s);
  EXPECT_EQ(mocked.out, "from the store");
  kill(pid, SIGTERM);
  EXPECT_EQ(test_support::wait_command(pid), 0);
  std::filesystem::remove_all(root);
  std::filesystem::remove(settings);
}
