// The engine on 127.0.0.1:0 with the interceptor on, between curl, nghttp or a raw socket and an
// origin of the test: requests held, listed and decided, refused by rules, and never in the way
// of other traffic.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/interceptor/broker.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/interceptor_rules.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "test_support/clock.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/fixture.hpp"
#include "test_support/origin.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace tamberlow;
using namespace std::chrono_literals;
using interceptor::InterceptorAction;
using interceptor::InterceptorDecision;
using interceptor::InterceptorRule;
using interceptor::PendingRequest;
using test_support::CommandResult;
using test_support::run_command;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBlocked = "Blocked by Tamberlow interceptor.";

// An origin that answers every request with its own path; counts what it served.
class Origin : public test_support::RecordingOrigin {
 public:
  Origin()
      : RecordingOrigin([](const Request& request) {
          // Requests let through by a rule answer with nothing, so many fit on one output.
          const bool quiet = request.target().starts_with("/free");
          return test_support::plain_reply(quiet ? "" : std::string(request.target()));
        }) {}
  int served() const { return static_cast<int>(RecordingOrigin::served()); }
};

// A blocking socket to the proxy, bounded so a proxy that never answers fails the test.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const timeval limit{20, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  std::string read_until(std::string_view delimiter) {
    boost::system::error_code ec;
    const auto n = asio::read_until(socket_, asio::dynamic_buffer(pending_), delimiter, ec);
    if (ec) return "<" + ec.message() + ">";
    std::string text = pending_.substr(0, n);
    pending_.erase(0, n);
    return text;
  }
  // What arrived until the proxy closed; the error shows a read that timed out instead.
  std::pair<std::string, boost::system::error_code> read_to_end() {
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(pending_), ec);
    return {std::exchange(pending_, {}), ec};
  }
  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
};

InterceptorRule rule(std::string name, InterceptorAction action, std::string pattern,
                     std::optional<std::string> path_prefix = std::nullopt) {
  InterceptorRule r;
  r.id = common::Uuid::v7();
  r.name = std::move(name);
  r.action = action;
  r.host_pattern = std::move(pattern);
  r.path_prefix = std::move(path_prefix);
  return r;
}

class InterceptorTest : public test_support::EngineSuite {
 protected:
  InterceptorTest() : EngineSuite("interceptor") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    previous_sink_ = common::log::set_sink(log_);
  }

  void TearDown() override {
    broker_->release_all(InterceptorDecision::Block);
    EngineSuite::TearDown();
    common::log::set_sink(previous_sink_);
  }

  void start_engine(bool intercept_https = false) {
    settings_.tls.intercept_https = intercept_https;
    proxy_core::EngineStartArgs args;
    args.interceptor = broker_;
    if (intercept_https) {
      auto ca = tls_interceptor::CertificateAuthority::load_or_create(root() / "ca");
      ASSERT_TRUE(ca) << ca.error().message();
      args.certificate_authority = *ca;
    }
    launch(std::move(args));
  }

  // curl through the proxy in the background; its output is the body, a line break and the
  // status code.
  std::future<CommandResult> curl(std::vector<std::string> extra) {
    std::vector<std::string> args{"curl", "-s", "-S", "-x", proxy(), "-w", "\n%{http_code}"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::async(std::launch::async, [args] { return run_command(args, 60s); });
  }

  // nghttp to the listener over cleartext HTTP/2, asking for `authority`; every path is a stream
  // of one connection.
  std::vector<std::string> nghttp_args(const std::string& authority,
                                       const std::vector<std::string>& paths) const {
    std::vector<std::string> args{"nghttp", "-H", ":authority: " + authority};
    for (const auto& path : paths) args.push_back(proxy() + path);
    return args;
  }

  // Waits until `count` requests are held, under a generous bound.
  std::vector<PendingRequest> held(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    auto list = broker_->list_paused();
    while (list.size() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      list = broker_->list_paused();
    }
    return list;
  }

  void resolve_all(const std::vector<PendingRequest>& list, InterceptorDecision decision) {
    for (const auto& pending : list) {
      auto resolved = broker_->resolve(pending.id, decision);
      EXPECT_TRUE(resolved.has_value()) << resolved.error().message();
    }
  }

  std::optional<common::log::MemorySink::Record> logged(std::string_view message) const {
    for (const auto& record : log_->records()) {
      if (record.message == message) return record;
    }
    return std::nullopt;
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<interceptor::InterceptorBroker> broker_ =
      interceptor::InterceptorBroker::with_default_timeout(true, {}, clock_);
  std::shared_ptr<common::log::MemorySink> log_ =
      std::make_shared<common::log::MemorySink>(common::log::Level::Debug);
  std::shared_ptr<common::log::Sink> previous_sink_;
};

TEST_F(InterceptorTest, HeldRequestIsListedAndAllowLetsItThrough) {
  Origin origin;
  start_engine();
  auto done = curl({"-A", "curl/8.1.2", origin.url("/items?id=7")});

  auto list = held(1);
  ASSERT_EQ(list.size(), 1u);
  const auto& pending = list[0];
  EXPECT_EQ(pending.method, "GET");
  EXPECT_EQ(pending.url, origin.url("/items?id=7"));
  EXPECT_EQ(pending.host, "127.0.0.1");
  EXPECT_EQ(pending.path, "/items");
  EXPECT_EQ(pending.client, "curl");
  EXPECT_EQ(pending.user_agent, "curl/8.1.2");
  EXPECT_EQ(pending.id.version(), 7);
  EXPECT_EQ(origin.served(), 0);

  resolve_all(list, InterceptorDecision::Allow);
  auto result = done.get();
  EXPECT_EQ(result.out, "/items?id=7\n200");
  EXPECT_EQ(origin.served(), 1);
  EXPECT_TRUE(broker_->list_paused().empty());
}

TEST_F(InterceptorTest, BlockAnswers403AndRecordsTheRefusal) {
  Origin origin;
  start_engine();
  auto done = curl({origin.url("/private?token=secret")});
  resolve_all(held(1), InterceptorDecision::Block);

  EXPECT_EQ(done.get().out, std::string(kBlocked) + "\n403");
  EXPECT_EQ(origin.served(), 0);
  auto exchanges = test_support::finished_exchanges(*receiver_, *storage_, 1, 60s);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, traffic_model::ExchangeState::Completed);
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(exchanges[0].response->status, 403);
  auto line = logged("interceptor request blocked by user decision");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, common::log::Level::Debug);
  EXPECT_EQ(line->fields, (std::vector<std::pair<std::string, std::string>>{
                              {"method", "GET"}, {"url", origin.url("/private")}}));
}

TEST_F(InterceptorTest, NoDecisionWithinTwoMinutesRefusesAndLogsTheUrlWithoutQuery) {
  Origin origin;
  start_engine();
  auto done = curl({origin.url("/slow?api_key=k#part")});
  ASSERT_EQ(held(1).size(), 1u);
  ASSERT_TRUE(test_support::sleepers_reach(*clock_, 1));
  clock_->advance(interceptor::InterceptorBroker::kHoldTimeout);

  EXPECT_EQ(done.get().out, "Blocked by Tamberlow interceptor: no decision before timeout.\n403");
  EXPECT_TRUE(broker_->list_paused().empty());
  auto line = logged("interceptor request timed out; blocking by default");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, common::log::Level::Warn);
  EXPECT_EQ(line->fields, (std::vector<std::pair<std::string, std::string>>{
                              {"method", "GET"}, {"url", origin.url("/slow")}}));
}

TEST_F(InterceptorTest, SwitchingOffLetsEveryWaitingRequestGoOn) {
  Origin origin;
  start_engine();
  std::vector<std::future<CommandResult>> done;
  for (int i = 0; i < 3; ++i) done.push_back(curl({origin.url("/wait/" + std::to_string(i))}));
  ASSERT_EQ(held(3).size(), 3u);

  broker_->set_enabled(false);
  EXPECT_EQ(broker_->release_all(InterceptorDecision::Allow), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(done[i].get().out, "/wait/" + std::to_string(i) + "\n200");
  // Off, nothing is held.
  EXPECT_EQ(curl({origin.url("/later")}).get().out, "/later\n200");
}

TEST_F(InterceptorTest, StoppingTheEngineRefusesEveryWaitingRequest) {
  Origin origin;
  start_engine();
  std::vector<std::future<CommandResult>> done;
  for (int i = 0; i < 3; ++i) done.push_back(curl({origin.url("/wait/" + std::to_string(i))}));
  ASSERT_EQ(held(3).size(), 3u);

  // Shutdown drops the connections first and then refuses what is still held, so a client sees
  // either the refusal or its connection closed; none of them reaches the origin.
  stop_engine();
  for (auto& one : done) {
    const auto out = one.get().out;
    EXPECT_TRUE(out == std::string(kBlocked) + "\n403" || out == "\n000") << out;
  }
  EXPECT_TRUE(broker_->list_paused().empty());
  EXPECT_EQ(origin.served(), 0);
}

TEST_F(InterceptorTest, RulesDecideWithoutHolding) {
  Origin origin;
  broker_->set_rules({rule("all", InterceptorAction::Allow, "*"),
                      rule("no ads", InterceptorAction::Block, "ads.example.test")});
  start_engine();

  EXPECT_EQ(curl({"http://ads.example.test/banner"}).get().out,
            "Blocked by Tamberlow interceptor rule: no ads\n403");
  EXPECT_EQ(curl({origin.url("/page")}).get().out, "/page\n200");
  EXPECT_TRUE(broker_->list_paused().empty());
  EXPECT_FALSE(logged("interceptor request blocked by user decision"));
}

TEST_F(InterceptorTest, UndecryptedConnectIsHeldAndRefusedWithoutATunnel) {
  start_engine();
  RawClient client(port_);
  client.send(
      "CONNECT secure.example.test:443 HTTP/1.1\r\nHost: secure.example.test:443\r\n"
      "User-Agent: raw-client/1\r\n\r\n");
  auto list = held(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].method, "CONNECT");
  EXPECT_EQ(list[0].url, "https://secure.example.test:443");
  EXPECT_EQ(list[0].host, "secure.example.test");
  EXPECT_EQ(list[0].path, "/");
  EXPECT_EQ(list[0].user_agent, "raw-client/1");

  resolve_all(list, InterceptorDecision::Block);
  const auto head = common::ascii_lower(client.read_until("\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("http/1.1 403 ")) << head;
  EXPECT_NE(head.find("\r\ncache-control: no-store\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\ncontent-type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(client.read_until(kBlocked), kBlocked);

  // The connection still speaks HTTP: no tunnel was started. Another port shows the other form.
  client.send("CONNECT other.example.test:8443 HTTP/1.1\r\nHost: other.example.test:8443\r\n\r\n");
  list = held(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "connect://other.example.test:8443");
  EXPECT_EQ(list[0].user_agent, std::nullopt);
  EXPECT_EQ(list[0].client, std::nullopt);
  resolve_all(list, InterceptorDecision::Block);
  EXPECT_TRUE(common::ascii_lower(client.read_until("\r\n\r\n")).starts_with("http/1.1 403 "));
}

// With interception on, the stream's first bytes decide; neither TLS nor HTTP is gated once.
TEST_F(InterceptorTest, OpaqueTunnelIsGatedOnceAndClosedWhenRefused) {
  start_engine(true);
  for (const std::string& bytes : {std::string("\x01\x02") + " not a protocol", std::string()}) {
    RawClient client(port_);
    client.send(
        "CONNECT opaque.example.test:443 HTTP/1.1\r\nHost: opaque.example.test:443\r\n\r\n");
    EXPECT_TRUE(common::ascii_lower(client.read_until("\r\n\r\n")).starts_with("http/1.1 200 "));
    // Silence counts as opaque once the sniff window of two seconds has passed.
    if (!bytes.empty()) client.send(bytes);
    auto list = held(1);
    ASSERT_EQ(list.size(), 1u) << bytes.size();
    EXPECT_EQ(list[0].method, "CONNECT");
    EXPECT_EQ(list[0].url, "https://opaque.example.test:443");
    EXPECT_EQ(list[0].user_agent, std::nullopt);
    resolve_all(list, InterceptorDecision::Block);
    // Closed, not relayed; bytes left unread by the sniff turn the close into a reset.
    auto [rest, ec] = client.read_to_end();
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

TEST_F(InterceptorTest, RefusedWebSocketUpgradeGets403AndLeavesNoRow) {
  Origin origin;
  start_engine();
  RawClient client(port_);
  client.send("GET " + origin.url("/socket") + " HTTP/1.1\r\nHost: " + origin.authority() +
              "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto list = held(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, "/socket");
  resolve_all(list, InterceptorDecision::Block);
  const auto head = common::ascii_lower(client.read_until("\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("http/1.1 403 ")) << head;
  EXPECT_NE(head.find("\r\ncache-control: no-store\r\n"), std::string::npos) << head;
  EXPECT_EQ(client.read_until(kBlocked), kBlocked);
  EXPECT_EQ(session_exchange_count(), 0u);
  EXPECT_EQ(origin.served(), 0);
}

TEST_F(InterceptorTest, Http2StreamsAreHeldAndAClientThatGoesAwayLeavesTheList) {
  Origin origin;
  start_engine();
  auto allowed = std::async(std::launch::async, [&] {
    return run_command(nghttp_args(origin.authority(), {"/h2/allowed"}), 60s);
  });
  auto list = held(1);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, origin.url("/h2/allowed"));
  resolve_all(list, InterceptorDecision::Allow);
  EXPECT_EQ(allowed.get().exit_code, 0);
  EXPECT_EQ(origin.served(), 1);

  // nghttp killed while its two streams are held: the connection's end cancels both waits.
  const int discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = test_support::spawn_command(
      nghttp_args(origin.authority(), {"/h2/gone/1", "/h2/gone/2"}), discard);
  close(discard);
  ASSERT_GT(pid, 0);
  list = held(2);
  ASSERT_EQ(list.size(), 2u);
  kill(pid, SIGKILL);
  test_support::wait_command(pid);
  EXPECT_TRUE(held(0).empty());
  for (const auto& pending : list) {
    EXPECT_EQ(broker_->resolve(pending.id, InterceptorDecision::Allow).error(),
              interceptor::InterceptorError::not_waiting(pending.id));
  }
  EXPECT_EQ(origin.served(), 1);
}

// A client that closes its connection while its request is held takes it off the list, with no
// decision sent: a plain request, a request inside a tunnel and a CONNECT.
TEST_F(InterceptorTest, ClientThatGoesAwayLeavesTheList) {
  Origin origin;
  settings_.tls.excluded_hosts = {"excluded.example.test"};
  start_engine(true);
  struct Case {
    std::string label;
    std::function<void(RawClient&)> start;
  };
  const std::vector<Case> cases = {
      {"plain",
       [&](RawClient& c) {
         c.send("GET " + origin.url("/gone") + " HTTP/1.1\r\nHost: " + origin.authority() +
                "\r\n\r\n");
       }},
      {"inside a tunnel",
       [&](RawClient& c) {
         c.send("CONNECT " + origin.authority() + " HTTP/1.1\r\nHost: " + origin.authority() +
                "\r\n\r\n");
         EXPECT_TRUE(common::ascii_lower(c.read_until("\r\n\r\n")).starts_with("http/1.1 200 "));
         c.send("GET /gone HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n");
       }},
      // Excluded from decryption, so the CONNECT itself is held.
      {"CONNECT",
       [&](RawClient& c) {
         c.send(
             "CONNECT excluded.example.test:443 HTTP/1.1\r\nHost: excluded.example.test\r\n\r\n");
       }},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    c.start(client);
    auto list = held(1);
    ASSERT_EQ(list.size(), 1u) << c.label;
    client.close();
    EXPECT_TRUE(held(0).empty()) << c.label;
    EXPECT_EQ(broker_->resolve(list[0].id, InterceptorDecision::Allow).error(),
              interceptor::InterceptorError::not_waiting(list[0].id))
        << c.label;
  }
  EXPECT_EQ(origin.served(), 0);
}

// Fifty held requests, on their own HTTP/1.1 connections and as streams of one HTTP/2
// connection, while a thousand requests that a rule lets through all complete, some of them on
// that same HTTP/2 connection.
TEST_F(InterceptorTest, HeldRequestsNeverStallOtherTraffic) {
  Origin origin;
  broker_->set_rules({rule("free", InterceptorAction::Allow, "*", "/free")});
  start_engine();

  std::vector<std::future<CommandResult>> held_h1;
  for (int i = 0; i < 25; ++i) held_h1.push_back(curl({origin.url("/held/" + std::to_string(i))}));
  std::vector<std::string> h2_paths;
  for (int i = 0; i < 25; ++i) h2_paths.push_back("/held/h2/" + std::to_string(i));
  for (int i = 0; i < 200; ++i) h2_paths.push_back("/free/h2/" + std::to_string(i));
  auto held_h2 = std::async(std::launch::async, [&] {
    return run_command(nghttp_args(origin.authority(), h2_paths), 120s);
  });
  ASSERT_EQ(held(50).size(), 50u);

  // Four keep-alive connections of 200 requests each.
  std::vector<std::future<CommandResult>> free;
  for (int c = 0; c < 4; ++c) {
    std::vector<std::string> urls;
    for (int i = 0; i < 200; ++i) {
      urls.push_back(origin.url("/free/" + std::to_string(c) + "/" + std::to_string(i)));
    }
    free.push_back(curl(urls));
  }
  for (auto& one : free) {
    const auto result = one.get();
    EXPECT_EQ(result.exit_code, 0);
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "\n200";
    EXPECT_EQ(result.out, expected);
  }
  // The HTTP/2 connection's free streams were served while its held ones still wait.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (origin.served() < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(origin.served(), 1000);
  auto list = broker_->list_paused();
  ASSERT_EQ(list.size(), 50u);

  resolve_all(list, InterceptorDecision::Allow);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(held_h1[i].get().out, "/held/" + std::to_string(i) + "\n200");
  }
  EXPECT_EQ(held_h2.get().exit_code, 0);
  EXPECT_EQ(origin.served(), 1050);
}

}  // namespace

// engine_runner serves with the switch and rules stored in its data root, as the application.
TEST(EngineRunnerInterceptor, FollowsTheStoredSwitchAndRules) {
  Origin origin;
  const auto root = std::filesystem::temp_directory_path() /
                    ("tamberlow-runner-interceptor-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  {
    auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root));
    ASSERT_TRUE(storage) << storage.error().to_string();
    for (const auto& r : {rule("stored block", InterceptorAction::Block, "127.0.0.1", "/blocked"),
                          rule("the rest", InterceptorAction::Allow, "127.0.0.1")}) {
      auto saved = traffic_storage::save_interceptor_rule(*storage, r);
      ASSERT_TRUE(saved) << saved.error().to_string();
    }
  }
  const auto settings = root.string() + "-settings.json";
  std::ofstream(settings) << R"({"proxy":{"listenHost":"127.0.0.1"}})";
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    {
      auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root));
      ASSERT_TRUE(storage) << storage.error().to_string();
      auto set = traffic_storage::set_interceptor_enabled(*storage, on);
      ASSERT_TRUE(set) << set.error().to_string();
    }
    const auto [pid, line] = test_support::spawn_reading_first_line(
        {ENGINE_RUNNER_PATH, "--data-root", root.string(), "--settings", settings, "--port", "0"});
    ASSERT_GT(pid, 0);
    const std::string prefix = "listening on ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const auto answer =
        run_command({"curl", "-s", "-S", "-w", "\n%{http_code}", "-x",
                     "http://" + line.substr(prefix.size()), origin.url("/blocked")},
                    60s);
    EXPECT_EQ(answer.out,
              on ? "Blocked by Tamberlow interceptor rule: stored block\n403" : "/blocked\n200");
    kill(pid, SIGTERM);
    EXPECT_EQ(test_support::wait_command(pid), 0);
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove(settings);
}
