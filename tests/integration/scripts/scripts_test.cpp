// User scripts through the engine on 127.0.0.1:0: curl as the client, origins of the test that
// record what they received, scripts on their own pool changing requests and responses, their
// console lines and failures in the console, and the shared state in memory and in the store.

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/scripting/console.hpp"
#include "tamberlow/scripting/pool.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/scripts.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/origin.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace tamberlow;
using namespace std::chrono_literals;
using nlohmann::json;
using scripting::ScriptLogEntry;
using scripting::ScriptLogLevel;
using scripting::ScriptPhase;
using scripting::UserScript;
using test_support::run_command;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

using Pairs = std::vector<std::pair<std::string, std::string>>;

using Received = test_support::RecordingOrigin::Request;

// Every value of a header as the origin received it, bytes untouched.
std::vector<std::string> values(const Received& request, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& field : request) {
    if (common::ascii_iequals(field.name_string(), name)) out.emplace_back(field.value());
  }
  return out;
}

// Paths it was told answer with fixed bytes; any other answers with the method, the target and
// the body it received.
class Origin : public test_support::RecordingOrigin {
 public:
  Origin() : Origin(std::make_shared<Fixed>()) {}
  void answer(std::string path, std::string bytes) {
    std::lock_guard lock(fixed_->mutex);
    fixed_->replies[std::move(path)] = std::move(bytes);
  }

 private:
  // Shared with the handler, which may outlive this part of the object by a request.
  struct Fixed {
    std::mutex mutex;
    std::map<std::string, std::string> replies;
  };
  explicit Origin(std::shared_ptr<Fixed> fixed)
      : RecordingOrigin([fixed](const Request& request) {
          std::lock_guard lock(fixed->mutex);
          if (auto it = fixed->replies.find(std::string(request.target()));
              it != fixed->replies.end()) {
            return it->second;
          }
          return test_support::plain_reply(std::string(request.method_string()) + " " +
                                           std::string(request.target()) + "\n" + request.body());
        }),
        fixed_(std::move(fixed)) {}

  std::shared_ptr<Fixed> fixed_;
};

UserScript script(std::string name, ScriptPhase phase, std::string code,
                  std::uint32_t priority = 0) {
  UserScript s;
  s.id = common::Uuid::v7();
  s.name = std::move(name);
  s.phase = phase;
  s.code = std::move(code);
  s.priority = priority;
  return s;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one request through the proxy left behind.
struct Observed {
  int status = 0;
  std::string head;  // the response head as curl received it
  std::string body;
  std::vector<Received> origin;
  std::vector<Received> other;
  std::optional<traffic_model::TrafficExchange> recorded;
  std::vector<ScriptLogEntry> console;
  std::vector<common::log::MemorySink::Record> log;

  bool logged(std::string_view message) const {
    return std::any_of(log.begin(), log.end(), [&](const auto& r) { return r.message == message; });
  }
  bool has_request_header(std::string_view name, std::string_view value) const {
    if (!recorded) return false;
    return std::any_of(recorded->request.headers.begin(), recorded->request.headers.end(),
                       [&](const auto& h) { return h.name == name && h.value == value; });
  }
};

class ScriptsTest : public test_support::EngineSuite {
 protected:
  ScriptsTest() : EngineSuite("scripts") {}

  // One pool for the suite: each thread starts a JavaScript engine. Destroyed before exit, as
  // the engine library requires.
  static void SetUpTestSuite() {
    pool_ = std::make_shared<scripting::ScriptPool>(
        scripting::ScriptPool::Options{.threads = 4, .time_budget = 3s});
  }
  static void TearDownTestSuite() { pool_.reset(); }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    previous_sink_ = common::log::set_sink(log_);
  }

  void TearDown() override {
    EngineSuite::TearDown();
    common::log::set_sink(previous_sink_);
  }

  void start_engine(std::optional<std::size_t> workers = std::nullopt) {
    proxy_core::EngineStartArgs args;
    args.scripts = scripts_;
    args.script_shared_state = state_;
    args.script_pool = pool_;
    args.script_console = console_;
    args.workers = workers;
    args.save_script_shared_state = [this](const json& value) -> std::expected<void, std::string> {
      if (before_write_) before_write_();
      ++writes_;
      auto saved = traffic_storage::save_script_shared_state(*storage_, value);
      if (!saved) return std::unexpected(saved.error().to_string());
      return {};
    };
    launch(std::move(args));
  }

  // Runs curl through the proxy with `args` before the URL; the console, log and origins start
  // empty for it.
  Observed request(const std::vector<std::string>& args, const std::string& url,
                   bool expect_record = true) {
    console_->clear();
    auto log = std::make_shared<common::log::MemorySink>();
    common::log::set_sink(log);
    const auto head = root() / "head";
    const auto body = root() / "body";
    std::vector<std::string> command{"curl",        "-s", "-S",          "-x", proxy(),       "-D",
                                     head.string(), "-o", body.string(), "-w", "%{http_code}"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(url);
    auto result = run_command(command, 60s);
    Observed seen;
    seen.status = std::atoi(result.out.c_str());
    seen.head = read_file(head);
    seen.body = read_file(body);
    if (expect_record) seen.recorded = next_recorded();
    seen.origin = origin_.take();
    seen.other = other_.take();
    seen.console = console_->recent(scripting::ScriptConsole::kDefaultCapacity);
    seen.log = log->records();
    common::log::set_sink(log_);
    return seen;
  }

  // The next finished exchange not seen before: each is announced twice (pending, final).
  std::optional<traffic_model::TrafficExchange> next_recorded() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& done : test_support::finished_exchanges(*receiver_, *storage_, 1, 1s)) {
        if (seen_.insert(done.id.to_string()).second) return done;
      }
    }
    return std::nullopt;
  }

  static inline std::shared_ptr<scripting::ScriptPool> pool_;
  std::shared_ptr<proxy_core::SharedValue<std::vector<UserScript>>> scripts_ =
      std::make_shared<proxy_core::SharedValue<std::vector<UserScript>>>();
  std::shared_ptr<proxy_core::SharedValue<json>> state_ =
      std::make_shared<proxy_core::SharedValue<json>>(json::object());
  std::shared_ptr<scripting::ScriptConsole> console_ = std::make_shared<scripting::ScriptConsole>();
  std::atomic<int> writes_{0};
  // Runs on the writer's thread before each store write; set before the engine starts.
  std::function<void()> before_write_;
  std::set<std::string> seen_;
  std::shared_ptr<common::log::MemorySink> log_ = std::make_shared<common::log::MemorySink>();
  std::shared_ptr<common::log::Sink> previous_sink_;
  Origin origin_;
  Origin other_;
};

const ScriptPhase kRequest = ScriptPhase::Request;
const ScriptPhase kResponse = ScriptPhase::Response;

TEST_F(ScriptsTest, ScriptsChangeTrafficAndReportToTheConsole) {
  start_engine();
  const std::string png("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);
  const auto png_file = root() / "upload.png";
  std::ofstream(png_file, std::ios::binary) << png;
  struct Case {
    std::string label;
    std::vector<UserScript> scripts;
    std::vector<std::string> curl;
    std::function<void(const Observed&)> check;
    bool recorded = true;
  };
  const auto a = script("A", kRequest, "console.log('a1'); console.log('a2');", 1);
  const auto b = script("B", kRequest, "console.log('b1', request.method);", 2);
  const std::vector<Case> cases = {
      {"a header reaches the origin and the record",
       {script("add", kRequest, "request.headers['x-added'] = 'yes';")},
       {},
       [](const Observed& o) {
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_EQ(values(o.origin[0], "x-added"), std::vector<std::string>{"yes"});
         EXPECT_TRUE(o.has_request_header("x-added", "yes"));
       }},
      {"a method change",
       {script("put", kRequest, "request.method = 'PUT';")},
       {},
       [](const Observed& o) {
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_EQ(o.origin[0].method_string(), "PUT");
         ASSERT_TRUE(o.recorded);
         EXPECT_EQ(o.recorded->request.method, "PUT");
       }},
      {"a method with a space is kept as it was",
       {script("space", kRequest, "request.method = 'GE T';")},
       {},
       [](const Observed& o) {
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_EQ(o.origin[0].method_string(), "GET");
       }},
      {"a URL to another origin",
       {script("move", kRequest, "request.url = '{other}/moved?q=1';")},
       {},
       [](const Observed& o) {
         EXPECT_TRUE(o.origin.empty());
         ASSERT_EQ(o.other.size(), 1u);
         EXPECT_EQ(o.other[0].target(), "/moved?q=1");
         EXPECT_EQ(o.body, "GET /moved?q=1\n");
       }},
      {"a URL to the proxy's own port is refused before anything is recorded",
       {script("loop", kRequest, "request.url = 'http://127.0.0.1:{proxy}/again';")},
       {},
       [](const Observed& o) {
         EXPECT_EQ(o.status, 403);
         EXPECT_TRUE(o.origin.empty());
       },
       false},
      {"an unparsable URL is logged and kept; the other changes apply",
       {script("bad url", kRequest,
               "request.url = 'not a url'; request.headers['x-other'] = '1';")},
       {},
       [](const Observed& o) {
         EXPECT_TRUE(o.logged("request script returned an invalid URL"));
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_EQ(o.origin[0].target(), "/echo");
         EXPECT_EQ(values(o.origin[0], "x-other"), std::vector<std::string>{"1"});
       }},
      {"a null body keeps the body",
       {script("null", kRequest, "request.body = null;")},
       {"-H", "content-type: text/plain", "--data-binary", "abc"},
       [](const Observed& o) {
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_EQ(o.origin[0].body(), "abc");
       }},
      {"an empty text sends an empty body",
       {script("empty", kRequest, "request.body = '';")},
       {"-H", "content-type: text/plain", "--data-binary", "abc"},
       [](const Observed& o) {
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_EQ(o.origin[0].method_string(), "POST");
         EXPECT_EQ(o.origin[0].body(), "");
         EXPECT_EQ(o.body, "POST /echo\n");
       }},
      {"a JSON request with an empty body reaches the script as null",
       {script("json", kRequest, "console.log(String(request.body));")},
       {"-H", "content-type: application/json", "--data-binary", ""},
       [](const Observed& o) {
         ASSERT_EQ(o.console.size(), 1u);
         EXPECT_EQ(o.console[0].message, "null");
       }},
      {"a PNG upload: null to request scripts, replaced text to response scripts",
       {script("req", kRequest, "console.log(String(request.body));"),
        script("resp", kResponse, "console.log(request.body); response.body = 'replaced';")},
       {"-H", "content-type: image/png", "--data-binary", "@" + png_file.string()},
       [png](const Observed& o) {
         ASSERT_EQ(o.console.size(), 2u);
         EXPECT_EQ(o.console[0].message, "null");
         EXPECT_EQ(o.console[0].phase, "request");
         EXPECT_EQ(o.console[1].message, common::lossy_utf8(png));
         EXPECT_EQ(o.console[1].phase, "response");
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_EQ(o.origin[0].body(), png);
         EXPECT_EQ(o.body, "replaced");
       }},
      {"a response status change",
       {script("status", kResponse, "response.statusCode = 404;")},
       {},
       [](const Observed& o) {
         EXPECT_EQ(o.status, 404);
         EXPECT_TRUE(o.head.starts_with("HTTP/1.1 404 Not Found\r\n")) << o.head;
         ASSERT_TRUE(o.recorded && o.recorded->response);
         EXPECT_EQ(o.recorded->response->status, 404);
       }},
      {"status 1000 is ignored, its headers applied",
       {script("big", kResponse, "response.statusCode = 1000; response.headers['x-s'] = '1';")},
       {},
       [](const Observed& o) {
         EXPECT_EQ(o.status, 200);
         EXPECT_NE(o.head.find("x-s: 1\r\n"), std::string::npos) << o.head;
       }},
      {"status 101 is ignored, its headers applied",
       {script("info", kResponse, "response.statusCode = 101; response.headers['x-s'] = '1';")},
       {},
       [](const Observed& o) {
         EXPECT_EQ(o.status, 200);
         EXPECT_NE(o.head.find("x-s: 1\r\n"), std::string::npos) << o.head;
       }},
      {"a throwing request script forwards the original request",
       {script("throws", kRequest, "request.headers['x-added'] = '1'; throw new Error('boom');")},
       {},
       [](const Observed& o) {
         EXPECT_TRUE(o.logged("request script failed; forwarding original request"));
         ASSERT_EQ(o.origin.size(), 1u);
         EXPECT_TRUE(values(o.origin[0], "x-added").empty());
         ASSERT_EQ(o.console.size(), 1u);
         const auto& e = o.console[0];
         EXPECT_EQ(e.script_name, "Script error");
         EXPECT_EQ(e.script_id, std::nullopt);
         EXPECT_EQ(e.phase, "request");
         EXPECT_EQ(e.level, ScriptLogLevel::Error);
         EXPECT_TRUE(e.message.starts_with("script execution failed: ")) << e.message;
         EXPECT_NE(e.message.find("boom"), std::string::npos) << e.message;
       }},
      {"a throwing response script forwards the original response",
       {script("throws", kResponse,
               "response.statusCode = 500; response.body = 'x'; throw new Error('boom');")},
       {},
       [](const Observed& o) {
         EXPECT_TRUE(o.logged("response script failed; forwarding original response"));
         EXPECT_EQ(o.status, 200);
         EXPECT_EQ(o.body, "GET /echo\n");
         ASSERT_EQ(o.console.size(), 1u);
         EXPECT_EQ(o.console[0].script_name, "Script error");
         EXPECT_EQ(o.console[0].phase, "response");
         EXPECT_EQ(o.console[0].level, ScriptLogLevel::Error);
       }},
      {"two scripts' lines in order with their ids and names",
       {b, a},
       {},
       [a, b](const Observed& o) {
         ASSERT_EQ(o.console.size(), 3u);
         const std::vector<std::tuple<common::Uuid, std::string, std::string>> want = {
             {a.id, "A", "a1"}, {a.id, "A", "a2"}, {b.id, "B", "b1 GET"}};
         for (std::size_t i = 0; i < want.size(); ++i) {
           EXPECT_EQ(o.console[i].script_id, std::get<0>(want[i]));
           EXPECT_EQ(o.console[i].script_name, std::get<1>(want[i]));
           EXPECT_EQ(o.console[i].message, std::get<2>(want[i]));
           EXPECT_EQ(o.console[i].phase, "request");
           EXPECT_EQ(o.console[i].level, ScriptLogLevel::Log);
         }
         const auto lines = std::count_if(o.log.begin(), o.log.end(), [](const auto& r) {
           return r.message == "script console";
         });
         EXPECT_EQ(lines, 3);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto scripts = c.scripts;
    for (auto& s : scripts) {
      s.code = replace_all(replace_all(s.code, "{other}", other_.url("")), "{proxy}",
                           std::to_string(port_));
    }
    scripts_->replace(std::move(scripts));
    const auto before = test_support::session_exchange_count(*storage_, engine_->session_id());
    c.check(request(c.curl, origin_.url("/echo"), c.recorded));
    if (!c.recorded) {
      EXPECT_EQ(test_support::session_exchange_count(*storage_, engine_->session_id()), before);
    }
  }
}

// Scripts that only log leave every byte as it was; one that changes a header changes that one.
TEST_F(ScriptsTest, UnchangedHeadersAndBodiesPassByteForByte) {
  start_engine();
  const std::string latin1 = "caf\xE9 cr\xE8me";
  const auto body_file = root() / "latin1.txt";
  std::ofstream(body_file, std::ios::binary) << latin1;
  origin_.answer("/raw",
                 "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=iso-8859-1\r\n"
                 "set-cookie: a=1\r\nset-cookie: b=2\r\nset-cookie: c=3\r\n"
                 "x-latin: caf\xE9\r\ncontent-length: " +
                     std::to_string(latin1.size()) + "\r\n\r\n" + latin1);
  const std::vector<std::string> upload = {"-H",
                                           "content-type: text/plain; charset=iso-8859-1",
                                           "-H",
                                           "x-multi: 1",
                                           "-H",
                                           "x-multi: 2",
                                           "-H",
                                           "x-multi: 3",
                                           "-H",
                                           "x-latin: caf\xE9",
                                           "--data-binary",
                                           "@" + body_file.string()};
  struct Case {
    std::string label;
    std::string request_code;
    std::vector<std::string> x_one;  // what the origin gets of x-one
  };
  const std::vector<Case> cases = {
      {"scripts that only log", "console.log(request.method);", {"0"}},
      {"a script that changes one header", "request.headers['x-one'] = 'changed';", {"changed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scripts_->replace({script("req", kRequest, c.request_code),
                       script("resp", kResponse, "console.log(response.statusCode);")});
    auto args = upload;
    args.insert(args.end(), {"-H", "x-one: 0"});
    const auto o = request(args, origin_.url("/raw"));
    ASSERT_EQ(o.origin.size(), 1u);
    const auto& got = o.origin[0];
    EXPECT_EQ(values(got, "x-multi"), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(values(got, "x-latin"), std::vector<std::string>{"caf\xE9"});
    EXPECT_EQ(values(got, "x-one"), c.x_one);
    EXPECT_EQ(got.body(), latin1);
    EXPECT_NE(o.head.find("set-cookie: a=1\r\nset-cookie: b=2\r\nset-cookie: c=3\r\n"),
              std::string::npos)
        << o.head;
    EXPECT_NE(o.head.find("x-latin: caf\xE9\r\n"), std::string::npos) << o.head;
    EXPECT_EQ(o.body, latin1);
  }
}

TEST_F(ScriptsTest, SharedStateIsKeptInMemoryAndStoredOnlyWhenItChanged) {
  start_engine();
  // The request as it reaches the origin without scripts.
  const std::vector<std::string> post = {"-H", "content-type: text/plain", "--data-binary", "body"};
  const auto plain = request(post, origin_.url("/echo"));
  ASSERT_EQ(plain.origin.size(), 1u);

  scripts_->replace({script("count", kRequest, "shared.count = (shared.count || 0) + 1;")});
  const auto counted = request(post, origin_.url("/echo"));
  ASSERT_EQ(counted.origin.size(), 1u);
  EXPECT_EQ(counted.origin[0].method_string(), plain.origin[0].method_string());
  EXPECT_EQ(counted.origin[0].target(), plain.origin[0].target());
  EXPECT_EQ(counted.origin[0].body(), plain.origin[0].body());
  auto headers_of = [](const Received& r) {
    Pairs h;
    for (const auto& field : r) h.emplace_back(field.name_string(), field.value());
    std::sort(h.begin(), h.end());
    return h;
  };
  EXPECT_EQ(headers_of(counted.origin[0]), headers_of(plain.origin[0]));
  const json one = {{"count", 1}};
  EXPECT_EQ(state_->snapshot(), one);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (writes_.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(writes_.load(), 1);
  EXPECT_EQ(traffic_storage::get_script_shared_state(*storage_).value_or(json()), one);

  // A final value equal to the held one writes nothing, whatever the chain did meanwhile.
  scripts_->replace({script("same", kRequest, "shared.count = 5; shared = {count: 1};")});
  request(post, origin_.url("/echo"));
  test_support::stop_engine(engine_, executor());
  EXPECT_EQ(writes_.load(), 1);
  EXPECT_EQ(state_->snapshot(), one);
}

// Two chains finish while the first one's store write is held up: written as each chain's own
// value, the older one would land last and the next start would load it.
TEST_F(ScriptsTest, WritesFinishingOutOfOrderLeaveTheStoreEqualToMemory) {
  std::promise<void> first_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  before_write_ = [&] {
    if (!first.exchange(false)) return;
    first_started.set_value();
    released.wait();
  };
  start_engine();
  scripts_->replace(
      {script("set", kRequest, "shared.v = request.url.endsWith('/one') ? 'one' : 'two';")});
  request({}, origin_.url("/one"));
  first_started.get_future().wait();
  request({}, origin_.url("/two"));
  release.set_value();
  test_support::stop_engine(engine_, executor());
  const json two = {{"v", "two"}};
  EXPECT_EQ(state_->snapshot(), two);
  EXPECT_EQ(traffic_storage::get_script_shared_state(*storage_).value_or(json()), two);
}

// A blocking socket for a CONNECT tunnel through the proxy.
class TunnelClient {
 public:
  explicit TunnelClient(std::uint16_t proxy_port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
    const timeval limit{20, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // Opens a tunnel that is not intercepted (its first bytes are neither TLS nor HTTP) and reads
  // what the far end sends until it closes.
  std::size_t download(std::uint16_t port) {
    const auto target = "127.0.0.1:" + std::to_string(port);
    const auto connect = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    asio::write(socket_, asio::buffer(connect));
    std::string head;
    boost::system::error_code ec;
    const auto n = asio::read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec || !head.starts_with("HTTP/1.1 200")) return 0;
    std::size_t total = head.size() - n;
    asio::write(socket_, asio::buffer(std::string_view("gimme\n")));
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const auto got = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      total += got;
    }
    return total;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// Sends `size` bytes to whoever connects and sends a line, then closes.
class BulkServer {
 public:
  explicit BulkServer(std::size_t size)
      : size_(size), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::string line;
      asio::read_until(socket, asio::dynamic_buffer(line), "\n", ec);
      const std::string chunk(1 << 16, 'x');
      for (std::size_t sent = 0; sent < size_ && !ec; sent += chunk.size()) {
        asio::write(socket, asio::buffer(chunk.data(), std::min(chunk.size(), size_ - sent)), ec);
      }
    });
  }
  ~BulkServer() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  std::size_t size_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A script that spins until its time budget ends ties up one pool thread and nothing else: on a
// single event loop, a tunnel download and another scripted request both finish meanwhile. The
// spin is a tree of calls that no loop or recursion counter ends, so it lasts the whole budget
// in every build.
TEST_F(ScriptsTest, ASpinningScriptLeavesTheEventLoopFree) {
  start_engine(1);
  scripts_->replace({script("spin", kRequest,
                            "function spin(n) { if (n > 0) { spin(n - 1); spin(n - 1); } }"
                            "if (request.url.endsWith('/spin')) { spin(40); }"
                            "request.headers['x-ran'] = '1';")});
  auto spinning = std::async(std::launch::async, [this] {
    return run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy(),
                        origin_.url("/spin")},
                       60s);
  });
  // The others start once the spinning run holds its pool thread.
  for (int i = 0; i < 3000 && pool_->running() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(pool_->running(), 1u) << "the spinning run did not start";

  constexpr std::size_t kBulk = 32u << 20;
  BulkServer bulk(kBulk);
  TunnelClient tunnel(port_);
  EXPECT_EQ(tunnel.download(bulk.port()), kBulk);
  auto fast = run_command(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy(), origin_.url("/fast")},
      60s);
  EXPECT_EQ(fast.out, "200");
  EXPECT_EQ(spinning.wait_for(0s), std::future_status::timeout)
      << "the spinning script ended before the others were served";
  auto fast_seen = origin_.take();
  ASSERT_EQ(fast_seen.size(), 1u);
  EXPECT_EQ(values(fast_seen[0], "x-ran"), std::vector<std::string>{"1"});
  // The spin ends at its time budget; the request goes on unchanged.
  EXPECT_EQ(spinning.get().out, "200");
  EXPECT_TRUE(log_->contains("request script failed; forwarding original request"));
}

// The runner hands the engine what its store holds after the scripts file was saved into it; a
// file that does not read is one line on standard error.
TEST_F(ScriptsTest, EngineRunnerSavesAndLoadsTheScriptsItIsGiven) {
  const auto file = root() / "scripts.json";
  const auto data = root() / "runner";
  std::ofstream(file)
      << R"([{"id":"00000000-0000-7000-8000-000000000001","name":"tag",)"
      << R"("enabled":true,"priority":0,"phase":"request",)"
      << R"("code":"request.headers['x-runner'] = '1'; shared.seen = true;",)"
      << R"("createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"}])";
  const auto [pid, line] =
      test_support::spawn_reading_first_line({ENGINE_RUNNER_PATH, "--data-root", data.string(),
                                              "--port", "0", "--scripts", file.string()});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  const auto proxy = "http://" + line.substr(std::string_view("listening on ").size());
  auto served = run_command(
      {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-x", proxy, origin_.url("/echo")},
      60s);
  kill(pid, SIGTERM);
  EXPECT_EQ(test_support::wait_command(pid), 0);
  EXPECT_EQ(served.out, "200");
  auto seen = origin_.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(values(seen[0], "x-runner"), std::vector<std::string>{"1"});
  auto store = traffic_storage::Storage::open(traffic_storage::DataPaths::make(data));
  ASSERT_TRUE(store) << store.error().to_string();
  auto listed = traffic_storage::list_scripts(*store);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front().name, "tag");
  EXPECT_EQ(traffic_storage::get_script_shared_state(*store).value_or(json()),
            json({{"seen", true}}));

  std::ofstream(file) << R"([{"id":"00000000-0000-7000-8000-000000000002","name":"x"}])";
  auto bad = run_command({"sh", "-c", "\"$0\" --data-root \"$1\" --scripts \"$2\" 2>&1 >/dev/null",
                          ENGINE_RUNNER_PATH, data.string(), file.string()},
                         60s);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.out.starts_with("engine_runner: invalid scripts file: missing field `enabled`"))
      << bad.out;
  EXPECT_EQ(std::count(bad.out.begin(), bad.out.end(), '\n'), 1) << bad.out;
}

}  // namespace
