// Breakpoints through the engine on 127.0.0.1:0: curl and nghttp as clients, origins of the test,
// the broker on a manual clock so that a 120-second pause passes at once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "tamberlow/breakpoints/broker.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_rules/rule_set.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "test_support/clock.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/fixture.hpp"
#include "test_support/origin.hpp"

namespace {

namespace asio = boost::asio;
using namespace tamberlow;
using namespace std::chrono_literals;
using breakpoints::BreakpointDecision;
using breakpoints::BreakpointPhase;
using breakpoints::PausedBreakpoint;
using test_support::CommandResult;
using test_support::header;
using Upstream = test_support::RecordingOrigin;
using traffic_model::TrafficExchange;

// Engine warnings with their fields, for the messages the breakpoint steps log.
class RecordingSink final : public common::log::Sink {
 public:
  struct Entry {
    std::string message;
    std::map<std::string, std::string> fields;
  };
  bool enabled(common::log::Level level, std::string_view target) const override {
    return level >= common::log::Level::Warn && target == proxy_core::kEngineLog;
  }
  void write(const common::log::Event& event) override {
    Entry entry{std::string(event.message), {}};
    for (const auto& field : event.fields) entry.fields[std::string(field.name)] = field.value;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::optional<Entry> find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.message == message) return entry;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// An origin that answers every request with what it received, as text.
Upstream::Reply echo(const Upstream::Request& request) {
  std::string body = std::string(request.method_string()) + " " + std::string(request.target()) +
                     "\n" + request.body();
  return Upstream::Reply{
      "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-origin: echo\r\n"
      "content-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body};
}

// A curl answer printed with -i: status line, headers, body.
struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Answer parse_answer(const CommandResult& result) {
  Answer answer;
  const auto end = result.out.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  const std::string head = result.out.substr(0, end);
  answer.body = result.out.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  answer.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const auto line =
        head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    answer.headers[common::ascii_lower(line.substr(0, colon))] = line.substr(colon + 2);
  }
  return answer;
}

class BreakpointProxyTest : public test_support::EngineSuite {
 protected:
  BreakpointProxyTest() : EngineSuite("breakpoints") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    previous_sink_ = common::log::set_sink(log_);
  }

  void TearDown() override {
    EngineSuite::TearDown();
    common::log::set_sink(previous_sink_);
  }

  void start_engine(std::vector<breakpoints::BreakpointRule> rules,
                    std::vector<traffic_rules::ProxyRule> proxy_rules = {}) {
    broker_->set_rules(std::move(rules));
    proxy_core::EngineStartArgs args;
    args.breakpoints = broker_;
    args.rules = std::make_shared<traffic_rules::SharedRules>(std::move(proxy_rules));
    args.certificate_authority = ca_;
    launch(std::move(args));
  }

  static breakpoints::BreakpointRule rule(BreakpointPhase phase, std::string url_contains) {
    breakpoints::BreakpointRule r;
    r.id = common::Uuid::v7();
    r.name = "test";
    r.phase = phase;
    r.url_contains = std::move(url_contains);
    return r;
  }

  // curl through the proxy in the background, printing the head and the body.
  std::future<CommandResult> curl(std::vector<std::string> extra) {
    std::vector<std::string> args{"curl", "-s", "-S", "-i", "-x", proxy()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::async(std::launch::async, [args] { return test_support::run_command(args); });
  }

  // The paused messages once there are `count`, under a generous bound.
  std::vector<PausedBreakpoint> paused(std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      auto listed = broker_->list_paused();
      if (listed.size() >= count) return listed;
      std::this_thread::sleep_for(10ms);
    }
    return broker_->list_paused();
  }

  // True once nothing is paused, under a generous bound.
  bool nothing_paused() {
    for (int i = 0; i < 3000; ++i) {
      if (broker_->list_paused().empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void enable_interception() {
    auto ca = tls_interceptor::CertificateAuthority::load_or_create(root() / "ca");
    ASSERT_TRUE(ca);
    ca_ = *ca;
    settings_.tls.intercept_https = true;
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<breakpoints::BreakpointBroker> broker_ =
      breakpoints::BreakpointBroker::with_default_timeout({}, clock_);
  std::shared_ptr<RecordingSink> log_ = std::make_shared<RecordingSink>();
  std::shared_ptr<common::log::Sink> previous_sink_;
  std::optional<tls_interceptor::CertificateAuthority> ca_;
};

TEST_F(BreakpointProxyTest, AnEditedRequestReachesTheOtherOriginAsEditedAndIsRecordedSo) {
  Upstream first(echo);
  Upstream second(echo);
  start_engine({rule(BreakpointPhase::Request, "/first")});

  auto answer = curl({"-H", "Content-Type: text/plain", "-H", "X-Keep: old", "--data-binary",
                      "original body", first.url("/first?a=1")});
  const auto listed = paused(1);
  ASSERT_EQ(listed.size(), 1u);
  const auto& shown = listed[0];
  EXPECT_EQ(shown.phase, BreakpointPhase::Request);
  EXPECT_EQ(shown.method, "POST");
  EXPECT_EQ(shown.url, first.url("/first?a=1"));
  EXPECT_EQ(shown.body, "original body");
  EXPECT_EQ(shown.headers.at("x-keep"), "old");
  EXPECT_FALSE(shown.status_code);

  BreakpointDecision decision;
  decision.method = " PUT ";
  decision.url = second.url("/moved?b=2");
  decision.headers =
      std::map<std::string, std::string>{{"content-type", "text/plain"}, {"x-added", "yes"}};
  decision.body = "edited body";
  ASSERT_TRUE(broker_->resolve(shown.id, decision));

  const auto got = parse_answer(answer.get());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "PUT /moved?b=2\nedited body");
  EXPECT_TRUE(first.requests().empty());
  const auto requests = second.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["x-added"], "yes");
  EXPECT_EQ(requests[0].count("x-keep"), 0u);
  EXPECT_EQ(requests[0][boost::beast::http::field::host],
            "127.0.0.1:" + std::to_string(second.port()));

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.method, "PUT");
  EXPECT_EQ(exchanges[0].request.url(), second.url("/moved?b=2"));
  EXPECT_EQ(header(exchanges[0].request.headers, "x-added"), "yes");
  EXPECT_EQ(stored_body(exchanges[0].request.body), "edited body");
}

TEST_F(BreakpointProxyTest, AProxyRuleBreakpointPausesWhatNoBreakpointRuleMatches) {
  Upstream origin(echo);
  traffic_rules::ProxyRule asking;
  asking.id = common::Uuid::v7();
  asking.name = "pause uploads";
  asking.matchers = {traffic_rules::PathStartsWith{"/upload"}};
  asking.actions = {traffic_rules::Breakpoint{}};
  start_engine({rule(BreakpointPhase::Request, "/elsewhere")}, {asking});

  auto answer = curl(
      {"-H", "Content-Type: text/plain", "--data-binary", "shown body", origin.url("/upload")});
  const auto listed = paused(1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].url, origin.url("/upload"));
  EXPECT_EQ(listed[0].body, "shown body");
  ASSERT_TRUE(broker_->resolve(listed[0].id, BreakpointDecision{}));
  EXPECT_EQ(parse_answer(answer.get()).body, "POST /upload\nshown body");

  // A request the rule does not match goes straight through.
  EXPECT_EQ(parse_answer(curl({origin.url("/other")}).get()).body, "GET /other\n");
  EXPECT_TRUE(broker_->list_paused().empty());
}

TEST_F(BreakpointProxyTest, AnUnparsableUrlEditKeepsTheUrlAndLogsIt) {
  Upstream origin(echo);
  start_engine({rule(BreakpointPhase::Request, "/keep")});
  auto answer = curl({origin.url("/keep")});
  const auto listed = paused(1);
  ASSERT_EQ(listed.size(), 1u);
  BreakpointDecision decision;
  decision.url = "not a url";
  decision.method = "GET POST";
  ASSERT_TRUE(broker_->resolve(listed[0].id, decision));
  const auto got = parse_answer(answer.get());
  EXPECT_EQ(got.status, 200);
  // Neither the URL nor the method that is no token was taken.
  EXPECT_EQ(got.body, "GET /keep\n");
  EXPECT_TRUE(log_->find("breakpoint returned an invalid request URL"));
}

TEST_F(BreakpointProxyTest, AUrlEditToTheProxyItselfIsRefusedAndLeavesNoRow) {
  Upstream origin(echo);
  start_engine({rule(BreakpointPhase::Request, "/loop")});
  auto answer = curl({origin.url("/loop")});
  const auto listed = paused(1);
  ASSERT_EQ(listed.size(), 1u);
  BreakpointDecision decision;
  decision.url = proxy() + "/again";
  ASSERT_TRUE(broker_->resolve(listed[0].id, decision));
  EXPECT_EQ(parse_answer(answer.get()).status, 403);
  EXPECT_TRUE(origin.requests().empty());
  EXPECT_TRUE(test_support::finished_exchanges(*receiver_, *storage_, 1, 1s).empty());
}

TEST_F(BreakpointProxyTest, AnAbortedRequestGets403AndIsRecordedWithoutReachingTheOrigin) {
  Upstream origin(echo);
  start_engine({rule(BreakpointPhase::Request, "/stop")});
  auto answer = curl({origin.url("/stop")});
  const auto listed = paused(1);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(broker_->resolve(listed[0].id, BreakpointDecision{.abort = true}));

  const auto got = parse_answer(answer.get());
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "Aborted by Tamberlow breakpoint");
  EXPECT_EQ(got.headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(origin.requests().empty());
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(exchanges[0].response->status, 403);
}

TEST_F(BreakpointProxyTest, APauseLeftFor120SecondsGoesOnUnchangedAndLogsTheExchange) {
  Upstream origin(echo);
  start_engine({rule(BreakpointPhase::Request, "/wait")});
  auto answer = curl({"--data-binary", "as sent", origin.url("/wait")});
  ASSERT_EQ(paused(1).size(), 1u);
  ASSERT_TRUE(test_support::sleepers_reach(*clock_, 1));
  clock_->advance(119s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(broker_->list_paused().size(), 1u);
  clock_->advance(1s);

  const auto got = parse_answer(answer.get());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "POST /wait\nas sent");
  EXPECT_TRUE(broker_->list_paused().empty());
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto warning = log_->find("request breakpoint timed out; forwarding the original request");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->fields.at("exchange_id"), exchanges[0].id.to_string());
}

struct ResponseCase {
  const char* name;
  BreakpointDecision decision;
  int status;
  std::string body;
  // A header the client and the record must show.
  std::pair<std::string, std::string> header;
};

class ResponseBreakpointTest : public BreakpointProxyTest,
                               public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseBreakpointTest, TheClientAndTheRecordSeeTheDecision) {
  Upstream origin(echo);
  start_engine({rule(BreakpointPhase::Response, "/answer")});
  auto answer = curl({origin.url("/answer")});
  const auto listed = paused(1);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].phase, BreakpointPhase::Response);
  EXPECT_EQ(listed[0].status_code, 200);
  EXPECT_EQ(listed[0].body, "GET /answer\n");
  EXPECT_EQ(listed[0].headers.at("x-origin"), "echo");
  ASSERT_TRUE(broker_->resolve(listed[0].id, GetParam().decision));

  const auto got = parse_answer(answer.get());
  EXPECT_EQ(got.status, GetParam().status);
  EXPECT_EQ(got.body, GetParam().body);
  const auto& [name, value] = GetParam().header;
  ASSERT_TRUE(got.headers.contains(name));
  EXPECT_EQ(got.headers.at(name), value);
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(exchanges[0].response->status, GetParam().status);
  EXPECT_EQ(header(exchanges[0].response->headers, name), value);
  EXPECT_EQ(stored_body(exchanges[0].response->body), GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseBreakpointTest,
    ::testing::Values(ResponseCase{"Edited",
                                   BreakpointDecision{
                                       .status_code = 201,
                                       .headers =
                                           std::map<std::string, std::string>{
                                               {"content-type", "text/plain"}, {"x-edited", "1"}},
                                       .body = "new text"},
                                   201,
                                   "new text",
                                   {"x-edited", "1"}},
                      ResponseCase{"Aborted",
                                   BreakpointDecision{.abort = true},
                                   403,
                                   "Aborted by Tamberlow breakpoint",
                                   {"content-type", "text/plain; charset=utf-8"}},
                      // An interim status would leave the client waiting for a final one.
                      ResponseCase{"InterimStatusIgnored",
                                   BreakpointDecision{.status_code = 101},
                                   200,
                                   "GET /answer\n",
                                   {"x-origin", "echo"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A host excluded from capture is never recorded, but breakpoints still pause it and show
// its request in both phases.
TEST_F(BreakpointProxyTest, AnExcludedHostPausesInBothPhasesAndLeavesNoRecord) {
  settings_.capture.excluded_hosts = {"127.0.0.1"};
  Upstream origin(echo);
  start_engine(
      {rule(BreakpointPhase::Request, "/quiet"), rule(BreakpointPhase::Response, "/quiet")});
  auto answer = curl({origin.url("/quiet?a=1")});
  for (const auto phase : {BreakpointPhase::Request, BreakpointPhase::Response}) {
    std::vector<PausedBreakpoint> listed;
    for (int i = 0; i < 3000; ++i) {
      listed = broker_->list_paused();
      if (listed.size() == 1 && listed[0].phase == phase) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].phase, phase);
    EXPECT_EQ(listed[0].method, "GET");
    EXPECT_EQ(listed[0].url, origin.url("/quiet?a=1"));
    ASSERT_TRUE(broker_->resolve(listed[0].id, BreakpointDecision{}));
  }
  const auto got = parse_answer(answer.get());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "GET /quiet?a=1\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(receiver_->try_next());
}

struct GoneCase {
  const char* name;
  bool http2;
  bool tunnel;
};

class ClientGoneTest : public BreakpointProxyTest,
                       public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ClientGoneTest, TakesItsPausedMessageWithIt) {
  if (GetParam().tunnel) enable_interception();
  start_engine({rule(BreakpointPhase::Request, "/held")});
  std::vector<std::string> args;
  if (GetParam().http2) {
    args = {"nghttp", "-H", ":authority: 127.0.0.1:9", proxy() + "/held"};
  } else if (GetParam().tunnel) {
    args = {"curl", "-s", "-k", "-x", proxy(), "https://127.0.0.1:9/held"};
  } else {
    args = {"curl", "-s", "-x", proxy(), "http://127.0.0.1:9/held"};
  }
  const pid_t pid = test_support::spawn_command(args, STDOUT_FILENO);
  ASSERT_GT(pid, 0);
  const auto listed = paused(1);
  ASSERT_EQ(listed.size(), 1u);
  kill(pid, SIGKILL);
  test_support::wait_command(pid);

  EXPECT_TRUE(nothing_paused());
  const auto late = broker_->resolve(listed[0].id, BreakpointDecision{});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(),
            "breakpoint " + listed[0].id.to_string() + " is no longer paused");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientGoneTest,
                         ::testing::Values(GoneCase{"Http1", false, false},
                                           GoneCase{"Http1InsideAnInterceptedTunnel", false, true},
                                           GoneCase{"Http2ConnectionClosed", true, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Counts the lines of a run's output that are exactly `line`.
std::size_t count_lines(const std::string& out, std::string_view line) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(start, end - start) == line) ++count;
    start = end + 1;
  }
  return count;
}

TEST_F(BreakpointProxyTest, PausedExchangesHoldNothingElseUp) {
  constexpr int kHeldEach = 25;
  constexpr int kFreeEach = 500;
  Upstream origin(echo);
  start_engine({rule(BreakpointPhase::Request, "/held/")});

  // 25 held requests on connections of their own.
  std::vector<std::future<CommandResult>> held;
  for (int i = 0; i < kHeldEach; ++i) {
    held.push_back(
        curl({"-o", "/dev/null", "-w", "%{http_code}", origin.url("/held/" + std::to_string(i))}));
  }
  // One HTTP/2 connection with 25 held streams and 500 free ones.
  std::vector<std::string> h2{"nghttp", "-n", "-s", "-H",
                              ":authority: 127.0.0.1:" + std::to_string(origin.port())};
  for (int i = 0; i < kHeldEach; ++i) h2.push_back(proxy() + "/held/h2-" + std::to_string(i));
  for (int i = 0; i < kFreeEach; ++i) h2.push_back(proxy() + "/free/h2-" + std::to_string(i));
  auto h2_run =
      std::async(std::launch::async, [h2] { return test_support::run_command(h2, 300s); });
  ASSERT_EQ(paused(2 * kHeldEach).size(), static_cast<std::size_t>(2 * kHeldEach));

  // 500 free requests one after another over one keep-alive connection.
  std::vector<std::string> free{"curl", "-s", "-x", proxy(), "-w", "\n%{http_code}\n"};
  for (int i = 0; i < kFreeEach; ++i) free.push_back(origin.url("/free/" + std::to_string(i)));
  const auto free_run = test_support::run_command(free, 300s);
  EXPECT_EQ(count_lines(free_run.out, "200"), static_cast<std::size_t>(kFreeEach));
  // The HTTP/2 connection's free streams reach the origin too, while its held ones wait.
  for (int i = 0; i < 3000 && origin.requests().size() < 2 * kFreeEach; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(origin.requests().size(), static_cast<std::size_t>(2 * kFreeEach));
  EXPECT_EQ(broker_->list_paused().size(), static_cast<std::size_t>(2 * kHeldEach));

  for (const auto& message : broker_->list_paused()) {
    EXPECT_TRUE(broker_->resolve(message.id, BreakpointDecision{}));
  }
  for (auto& run : held) EXPECT_EQ(run.get().out, "200");
  EXPECT_EQ(h2_run.get().exit_code, 0);
  EXPECT_EQ(origin.requests().size(), static_cast<std::size_t>(2 * kFreeEach + 2 * kHeldEach));
}

}  // namespace
