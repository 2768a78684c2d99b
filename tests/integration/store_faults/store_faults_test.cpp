// The engine on 127.0.0.1:0 over a store that cannot take a body: each exchange still ends, and
// says why its body is missing instead of reading as a complete recording. And the engine driver
// as a child process over files it cannot start with: its one line names the file and the fault.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tamberlow/common/log.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "test_support/command.hpp"
#include "test_support/engine.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/origin.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tamberlow;
using namespace std::chrono_literals;
using test_support::count_rows;
using test_support::run_command;
using Origin = test_support::RecordingOrigin;
using traffic_model::ExchangeState;
using traffic_model::TrafficExchange;

std::string fixed_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tamberlow-store-faults-" + std::to_string(getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root_ / "data"));
    ASSERT_TRUE(storage) << storage.error().to_string();
    storage_ = *storage;
    previous_sink_ = common::log::set_sink(log_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    test_support::stop_engine(engine_, io_.get_executor());
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    common::log::set_sink(previous_sink_);
    fs::remove_all(root_);
  }

  void start_engine(std::optional<std::uint32_t> recording_backlog = std::nullopt) {
    events_ = std::make_shared<proxy_core::ExchangeBroadcast>();
    receiver_ = events_->subscribe();
    proxy_core::EngineStartArgs args;
    args.recording_backlog = recording_backlog;
    args.settings = shared_types::AppSettings::defaults();
    args.listen_port = 0;
    args.storage = *storage_;
    args.exchange_events = events_;
    auto port = test_support::start_into(engine_, io_.get_executor(), std::move(args));
    ASSERT_TRUE(port) << port.error().to_string();
    port_ = *port;
  }

  // curl through the proxy; its output is the status code.
  std::string fetch(const std::string& url) {
    auto result = run_command({"curl", "-s", "-S", "-x", test_support::proxy_url(port_), "-o",
                               "/dev/null", "-w", "%{http_code}", url});
    EXPECT_EQ(result.exit_code, 0);
    return result.out;
  }

  std::optional<TrafficExchange> finished_exchange() {
    auto list = test_support::finished_exchanges(*receiver_, *storage_, 1, 60s);
    if (list.empty()) return std::nullopt;
    return list.front();
  }

  bool logged(std::string_view message) const { return log_->contains(message); }

  fs::path root_;
  std::optional<traffic_storage::Storage> storage_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<proxy_core::ExchangeBroadcast> events_;
  std::shared_ptr<proxy_core::ExchangeBroadcast::Channel> receiver_;
  std::optional<proxy_core::ProxyEngine> engine_;
  std::uint16_t port_ = 0;
  std::shared_ptr<common::log::MemorySink> log_ =
      std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  std::shared_ptr<common::log::Sink> previous_sink_;
};

// A damage done to the store before the engine starts, and a text its exchange's error must
// hold.
struct BodyStoreFault {
  const char* name;
  std::function<void(StoreFaultTest&, const fs::path& outside)> damage;
  const char* error_part;
  const char* log_message;

  friend void PrintTo(const BodyStoreFault& c, std::ostream* os) { *os << c.name; }
};

class BodyStoreFaultTest : public StoreFaultTest,
                           public ::testing::WithParamInterface<BodyStoreFault> {
 public:
  traffic_storage::Storage& storage() { return *storage_; }
};

TEST_P(BodyStoreFaultTest, ExchangeFailsWithTheReasonAndNothingLeavesTheRoot) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  GetParam().damage(*this, outside);
  const std::string body = "body the store cannot take";
  Origin origin([&](const auto&) { return fixed_response(body); });
  start_engine();

  // The client is served as usual: a store fault is the recording's, not the traffic's.
  EXPECT_EQ(fetch(origin.url("/item")), "200");
  auto exchange = finished_exchange();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->state, ExchangeState::Failed);
  ASSERT_TRUE(exchange->error);
  EXPECT_TRUE(exchange->error->starts_with("response body capture failed: ")) << *exchange->error;
  EXPECT_NE(exchange->error->find(GetParam().error_part), std::string::npos) << *exchange->error;
  ASSERT_TRUE(exchange->response);
  EXPECT_FALSE(exchange->response->body);
  EXPECT_EQ(exchange->sizes.download_bytes, body.size());
  EXPECT_TRUE(logged(GetParam().log_message));
  EXPECT_TRUE(fs::is_empty(outside));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BodyStoreFaultTest,
    ::testing::Values(BodyStoreFault{"BodiesTableDropped",
                                     [](StoreFaultTest& fixture, const fs::path&) {
                                       auto& test = static_cast<BodyStoreFaultTest&>(fixture);
                                       auto connection = test.storage().connection();
                                       ASSERT_TRUE(connection);
                                       ASSERT_TRUE(
                                           (*connection)->exec("DROP TABLE traffic_bodies"));
                                     },
                                     "no such table", "response body capture failed"},
                      BodyStoreFault{"BodiesFolderIsALinkOut",
                                     [](StoreFaultTest& fixture, const fs::path& outside) {
                                       auto& test = static_cast<BodyStoreFaultTest&>(fixture);
                                       const fs::path bodies = test.storage().paths().bodies;
                                       fs::remove_all(bodies);
                                       fs::create_symlink(outside, bodies);
                                     },
                                     "cannot create", "body capture disabled for this stream"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- a held writer ------------------------------------------------------------------------------

// Another connection holds the database's write lock, so the store's writer waits inside its
// batch, while 64 clients send two requests each. The answers do not wait for the store; once the
// lock goes, every exchange ends recorded and none stays pending.
TEST_F(StoreFaultTest, HeldWriterDelaysTheRecordingNotTheAnswers) {
  constexpr int kClients = 64;
  constexpr int kRequestsEach = 2;
  Origin origin([](const auto&) { return fixed_response("answered while the store is held"); });
  start_engine();
  auto holder = traffic_storage::sql::Connection::open(
      {.file = storage_->paths().database_file(), .create_if_missing = false});
  ASSERT_TRUE(holder) << holder.error().to_string();
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE"));

  std::vector<std::string> outputs(kClients);
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      outputs[i] =
          run_command({"curl", "-s", "-S", "-x", test_support::proxy_url(port_), "-o", "/dev/null",
                       "-o", "/dev/null", "-w", "%{http_code} %{time_total}\n",
                       origin.url("/first"), origin.url("/second")},
                      60s)
              .out;
      ++finished;
    });
  }
  // Well inside the writer's busy time-out (5 s), after which its saves would fail.
  while (finished < kClients && std::chrono::steady_clock::now() - started < 2s) {
    std::this_thread::sleep_for(5ms);
  }
  const bool answered_while_held = finished == kClients;
  const auto held_for = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE((*holder)->exec("ROLLBACK"));
  for (auto& client : clients) client.join();

  std::vector<double> seconds;
  for (const auto& out : outputs) {
    std::istringstream lines(out);
    std::string status;
    double time = 0;
    while (lines >> status >> time) {
      EXPECT_EQ(status, "200");
      seconds.push_back(time);
    }
  }
  ASSERT_EQ(seconds.size(), static_cast<std::size_t>(kClients * kRequestsEach));
  std::sort(seconds.begin(), seconds.end());
  std::cout << "held writer: " << seconds.size() << " answers, p50 "
            << seconds[seconds.size() / 2] * 1000 << " ms, max " << seconds.back() * 1000
            << " ms; the store held for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(held_for).count()
            << " ms, every answer " << (answered_while_held ? "within" : "not all within")
            << " it\n";

  const std::string all = "SELECT count(*) AS n FROM traffic_exchanges";
  const std::string pending(test_support::kCountPending);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((count_rows(*storage_, all) < kClients * kRequestsEach ||
          count_rows(*storage_, pending) != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(count_rows(*storage_, all), kClients * kRequestsEach);
  EXPECT_EQ(count_rows(*storage_, pending), 0);
  EXPECT_EQ(count_rows(*storage_,
                       "SELECT count(*) AS n FROM traffic_exchanges WHERE state = 'completed' "
                       "AND response_body_id IS NOT NULL"),
            kClients * kRequestsEach);
}

// A stop while another connection holds the write lock: the cut-off exchange's failed save waits
// out the store's busy time-out and is lost, so nothing of the drain is left to end its row.
// The stop still leaves it final, with the stop's text, once the store takes writes again.
TEST_F(StoreFaultTest, StopWhileTheStoreIsHeldLeavesNoRowPending) {
  Origin origin([](const auto&) { return Origin::Reply{fixed_response("late"), 60s}; });
  start_engine();
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t client =
      test_support::spawn_command({"curl", "-s", "-S", "-x", test_support::proxy_url(port_), "-o",
                                   "/dev/null", "--max-time", "30", origin.url("/in-flight")},
                                  quiet);
  ::close(quiet);
  const std::string pending(test_support::kCountPending);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (count_rows(*storage_, pending) != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(count_rows(*storage_, pending), 1);

  auto holder = traffic_storage::sql::Connection::open(
      {.file = storage_->paths().database_file(), .create_if_missing = false});
  ASSERT_TRUE(holder) << holder.error().to_string();
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE"));
  std::thread stopping([this] { test_support::stop_engine(engine_, io_.get_executor()); });
  constexpr std::string_view kLost = "failed to persist failed exchange";
  while (!logged(kLost) && std::chrono::steady_clock::now() < deadline + 30s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged(kLost));
  ASSERT_TRUE((*holder)->exec("ROLLBACK"));
  stopping.join();
  test_support::wait_command(client);

  EXPECT_EQ(count_rows(*storage_, pending), 0);
  EXPECT_EQ(count_rows(*storage_,
                       "SELECT count(*) AS n FROM traffic_exchanges WHERE state = 'failed' AND "
                       "error = 'the proxy stopped before the exchange completed'"),
            1);
  EXPECT_EQ(count_rows(*storage_, "SELECT count(*) AS n FROM sessions WHERE ended_at IS NULL"), 0);
}

// --- the engine driver's start-up failures ----------------------------------------------------

// The driver's exit code and what it printed on both streams.
test_support::CommandResult run_runner(std::vector<std::string> args) {
  args.insert(args.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", ENGINE_RUNNER_PATH});
  return run_command(std::move(args), 60s);
}

// A data root with a CA, as a first run leaves it.
void make_root_with_ca(const fs::path& root) {
  const auto [pid, line] = test_support::spawn_reading_first_line(
      {ENGINE_RUNNER_PATH, "--data-root", root.string(), "--port", "0"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(line.starts_with("listening on ")) << line;
  kill(pid, SIGTERM);
  EXPECT_EQ(test_support::wait_command(pid), 0);
}

struct StartFailure {
  const char* name;
  // Spoils the data root (which holds a CA) and gives the driver's arguments after --data-root.
  std::function<std::vector<std::string>(const fs::path& root)> prepare;
  // Every part must be in the one line printed.
  std::function<std::vector<std::string>(const fs::path& root)> says;

  friend void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }
};

class StartFailureTest : public ::testing::TestWithParam<StartFailure> {
 protected:
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_ = fs::temp_directory_path() /
                   ("tamberlow-start-failure-" + std::to_string(getpid()) + "-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
};

TEST_P(StartFailureTest, SaysWhatIsWrongWithWhichFile) {
  const fs::path data = root_ / "data";
  make_root_with_ca(data);
  std::vector<std::string> args{"--data-root", data.string(), "--port", "0"};
  for (auto& arg : GetParam().prepare(root_)) args.push_back(std::move(arg));

  const auto result = run_runner(args);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.out.starts_with("engine_runner: ")) << result.out;
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
  for (const auto& part : GetParam().says(root_)) {
    EXPECT_NE(result.out.find(part), std::string::npos)
        << "missing '" << part << "' in " << result.out;
  }
}

fs::path key_file(const fs::path& root) {
  return root / "data" / "certificates" / "tamberlow-ca.key.pem";
}

INSTANTIATE_TEST_SUITE_P(
    Files, StartFailureTest,
    ::testing::Values(
        StartFailure{"GarbageCaKey",
                     [](const fs::path& root) {
                       std::ofstream(key_file(root), std::ios::binary | std::ios::trunc)
                           << "\x8f\x02 not a key \xff";
                       return std::vector<std::string>{};
                     },
                     [](const fs::path& root) {
                       return std::vector<std::string>{"certificate authority",
                                                       "the CA key file " + key_file(root).string(),
                                                       "is not PEM text"};
                     }},
        StartFailure{
            "SettingsPathIsAFolder",
            [](const fs::path& root) {
              fs::create_directories(root / "settings.json");
              return std::vector<std::string>{"--settings", (root / "settings.json").string()};
            },
            [](const fs::path& root) {
              return std::vector<std::string>{
                  "cannot read settings file " + (root / "settings.json").string(),
                  "it is a folder, not a file"};
            }},
        StartFailure{
            "SettingsNotJson",
            [](const fs::path& root) {
              std::ofstream(root / "settings.json") << "{\"proxy\": ";
              return std::vector<std::string>{"--settings", (root / "settings.json").string()};
            },
            [](const fs::path& root) {
              return std::vector<std::string>{"invalid settings file " +
                                              (root / "settings.json").string()};
            }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- a store slower than the traffic ------------------------------------------------------------

// Every body sync takes 50 ms, so the store keeps fewer bodies a second than one connection sends
// requests. The connection is slowed down instead of the store falling behind: the rows still
// pending stay within the recording's bound throughout the burst, and a stop right after it ends
// with every exchange recorded, soon.
TEST_F(StoreFaultTest, BurstOnOneConnectionIsSlowedToTheStoreAndRecordedWhole) {
  constexpr std::uint32_t kBacklog = 32;
  constexpr int kRequests = 600;
  Origin origin([](const auto&) { return fixed_response("x"); });
  const traffic_storage::ScopedBodyFileFault slow_syncs([](traffic_storage::BodyFileStep step) {
    if (step == traffic_storage::BodyFileStep::Sync) std::this_thread::sleep_for(50ms);
    return std::error_code{};
  });
  start_engine(kBacklog);

  asio::io_context client_io;
  asio::ip::tcp::socket client(client_io);
  client.connect({asio::ip::make_address("127.0.0.1"), port_});
  boost::beast::flat_buffer buffer;
  const std::string pending(test_support::kCountPending);
  std::int64_t most_pending = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string request =
        "GET " + origin.url("/burst/" + std::to_string(i)) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(client, asio::buffer(request));
    boost::beast::http::response<boost::beast::http::string_body> response;
    boost::beast::http::read(client, buffer, response);
    ASSERT_EQ(response.result_int(), 200u) << "request " << i;
    if (i % 20 == 0) most_pending = std::max(most_pending, count_rows(*storage_, pending));
  }
  client.close();
  // The bound, the exchange in flight, and the one let through when room was made.
  EXPECT_LE(most_pending, kBacklog + 2) << "the recording fell behind the connection";

  const auto stopping = std::chrono::steady_clock::now();
  test_support::stop_engine(engine_, io_.get_executor());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_EQ(count_rows(*storage_,
                       "SELECT count(*) AS n FROM traffic_exchanges WHERE state = 'completed' "
                       "AND response_body_id IS NOT NULL"),
            kRequests);
  EXPECT_EQ(count_rows(*storage_, pending), 0);
}

// --- a killed engine's pending rows ------------------------------------------------------------

TEST(KilledEngineTest, RestartFailsItsPendingExchangesAndEndsItsSession) {
  const fs::path root =
      fs::temp_directory_path() /
      ("tamberlow-killed-" + std::to_string(getpid()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Slow answers keep the load's exchanges pending when the engine dies.
  Origin origin([](const auto&) { return Origin::Reply{fixed_response("late"), 20s}; });
  const auto [pid, line] = test_support::spawn_reading_first_line(
      {ENGINE_RUNNER_PATH, "--data-root", root.string(), "--port", "0"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(line.starts_with("listening on ")) << line;
  const std::string proxy = "http://" + line.substr(std::string("listening on ").size());
  std::vector<pid_t> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(test_support::spawn_command(
        {"curl", "-s", "-o", "/dev/null", "-m", "30", "-x", proxy, origin.url("/slow")},
        STDOUT_FILENO, test_support::Stderr::discard));
  }
  auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root));
  ASSERT_TRUE(storage) << storage.error().to_string();
  const std::string pending(test_support::kCountPending);
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (count_rows(*storage, pending) < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(count_rows(*storage, pending), 20);
  kill(pid, SIGKILL);
  test_support::wait_command(pid);
  for (pid_t client : clients) {
    kill(client, SIGTERM);
    test_support::wait_command(client);
  }

  // The next start ends what the killed one left.
  const auto [again, again_line] = test_support::spawn_reading_first_line(
      {ENGINE_RUNNER_PATH, "--data-root", root.string(), "--port", "0"});
  ASSERT_GT(again, 0);
  EXPECT_TRUE(again_line.starts_with("listening on ")) << again_line;
  kill(again, SIGTERM);
  EXPECT_EQ(test_support::wait_command(again), 0);

  EXPECT_EQ(count_rows(*storage, pending), 0);
  EXPECT_EQ(count_rows(*storage,
                       "SELECT count(*) AS n FROM traffic_exchanges WHERE state = "
                       "'failed' AND error = 'capture ended before the exchange "
                       "completed'"),
            20);
  EXPECT_EQ(count_rows(*storage, "SELECT count(*) AS n FROM sessions WHERE ended_at IS NULL"), 0);
  EXPECT_EQ(count_rows(*storage,
                       "SELECT count(*) AS n FROM sessions s WHERE ended_at = (SELECT "
                       "max(started_at) FROM traffic_exchanges e WHERE e.session_id = s.id)"),
            1);
  fs::remove_all(root);
}

// --- the open-file limit ------------------------------------------------------------------------

// Started with a soft limit of 128 descriptors, the driver raises it to the hard limit: 150
// connections held open at once (each with its upstream connection, 300 descriptors and more)
// all reach the origin, where under 128 the accepts would fail until answers freed some.
TEST(OpenFileLimitTest, DriverRaisesItsSoftLimitAndHoldsManyConnections) {
  constexpr int kConnections = 150;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4096) GTEST_SKIP() << "hard limit on open files below 4096";
  // This process holds both ends' client and origin sockets.
  if (own.rlim_cur < 1024) {
    own.rlim_cur = std::min<rlim_t>(own.rlim_max, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  const fs::path root =
      fs::temp_directory_path() /
      ("tamberlow-open-files-" + std::to_string(getpid()) + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  // Answers come late, so every connection stays open until the origin has them all.
  Origin origin([](const auto&) { return Origin::Reply{fixed_response("late"), 20s}; });
  const auto [pid, line] = test_support::spawn_reading_first_line(
      {"prlimit", "--nofile=128:4096", ENGINE_RUNNER_PATH, "--data-root", root.string(), "--port",
       "0", "--workers", "2"});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(line.starts_with("listening on ")) << line;
  {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string row;
    while (std::getline(limits, row) && !row.starts_with("Max open files")) {
    }
    std::istringstream fields(row.substr(std::string("Max open files").size()));
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    fields >> soft >> hard;
    EXPECT_EQ(soft, 4096u) << row;
    EXPECT_EQ(hard, 4096u) << row;
  }
  const std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));

  asio::io_context io;
  std::vector<asio::ip::tcp::socket> clients;
  const std::string request =
      "GET " + origin.url("/held") + " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n";
  for (int i = 0; i < kConnections; ++i) {
    asio::ip::tcp::socket& socket = clients.emplace_back(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
  }
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (origin.served() < static_cast<std::size_t>(kConnections) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(origin.served(), static_cast<std::size_t>(kConnections));
  kill(pid, SIGKILL);
  test_support::wait_command(pid);
  clients.clear();
  fs::remove_all(root);
}

}  // namespace
