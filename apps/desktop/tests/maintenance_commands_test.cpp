#include "tamberlow/commands/maintenance.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "live_command_fixture.hpp"
#include "tamberlow/commands/all.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/payload_files.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "test_support/command.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::AppState;
using json = nlohmann::ordered_json;

constexpr std::string_view kSeededSession = "00000000-0000-7000-8000-000000000001";

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool empty_folder(const fs::path& path) {
  return fs::is_directory(path) && fs::directory_iterator(path) == fs::directory_iterator();
}

class MaintenanceCommandsTest : public desktop::testing::LiveCommandTest {
 protected:
  AppState& make() {
    clock_ = clock;
    return make_commands([](ipc::CommandRegistry& registry) { register_all_commands(registry); });
  }

  // Runs SQL through the sqlite3 tool; its output without the last line end.
  std::string sql(const std::string& statements) {
    const auto script = root_ / "script.sql";
    std::ofstream(script) << statements;
    auto out =
        test_support::run_command({"sh", "-c",
                                   "sqlite3 -bail '" + state_->paths.database_file().string() +
                                       "' < '" + script.string() + "'"},
                                  120s);
    EXPECT_EQ(out.exit_code, 0) << statements;
    while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
    return out.out;
  }

  // `exchanges` rows in one session, one WebSocket session with a frame and one AI analysis.
  void seed(int exchanges) {
    sql(std::string("PRAGMA foreign_keys = ON;") +
        "INSERT INTO sessions (id, name, started_at) VALUES ('" + std::string(kSeededSession) +
        "', 'seeded', '2026-01-01T00:00:00.000Z');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(exchanges) +
        ") INSERT INTO traffic_exchanges (id, session_id, sequence, method, scheme, host, port, "
        "path, protocol, status_code, state, started_at, timing_json) SELECT "
        "printf('00000000-0000-7000-9000-%012d', i), '" +
        std::string(kSeededSession) +
        "', i, 'GET', 'http', 'origin.test', 80, '/' || hex(randomblob(64)), 'http/1.1', 200, "
        "'completed', '2026-01-01T00:00:00.000Z', '{}' FROM n;"
        "INSERT INTO websocket_sessions (id, exchange_id, url, status, opened_at) VALUES "
        "('ws-1', '00000000-0000-7000-9000-000000000001', 'ws://origin.test/', 'open', "
        "'2026-01-01T00:00:00.000Z');"
        "INSERT INTO websocket_frames (id, websocket_session_id, direction, frame_type, "
        "payload_size, timestamp) VALUES ('frame-1', 'ws-1', 'incoming', 'text', 1, "
        "'2026-01-01T00:00:00.000Z');"
        "INSERT INTO ai_analyses (id, exchange_id, provider, model, severity, confidence, "
        "analysis_json, created_at) VALUES ('analysis-1', "
        "'00000000-0000-7000-9000-000000000002', 'p', 'm', 'low', 0.5, '{}', "
        "'2026-01-01T00:00:00.000Z');");
  }

  std::string counts() {
    return sql(
        "SELECT (SELECT COUNT(*) FROM sessions) || ' ' || (SELECT COUNT(*) FROM "
        "traffic_exchanges) || ' ' || (SELECT COUNT(*) FROM websocket_frames) || ' ' || (SELECT "
        "COUNT(*) FROM ai_analyses);");
  }

  // Waits on the test's pool; optional, since a waited result must have an empty state.
  std::optional<std::expected<EngineSlot, CommandError>> guard(AppState& state, std::string verb) {
    return wait(
        [](AppState& s, std::string v)
            -> boost::asio::awaitable<std::optional<std::expected<EngineSlot, CommandError>>> {
          co_return co_await ensure_capture_stopped_for_ca(s, v);
        }(state, std::move(verb)));
  }

  std::uintmax_t database_bytes() { return fs::file_size(state_->paths.database_file()); }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
};

TEST_F(MaintenanceCommandsTest, ClearingAnEmptyStoreLeavesBothFoldersEmptyAndPrivate) {
  auto& state = make();
  fs::remove_all(state.paths.bodies);
  const auto answer = invoker().call("clear_traffic");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.json, R"({"clearedExchanges":0})");
  for (const auto& folder : {state.paths.bodies, state.paths.websocket}) {
    EXPECT_TRUE(empty_folder(folder)) << folder;
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
}

TEST_F(MaintenanceCommandsTest, ClearingRemovesEveryRowAndCompactsTheDatabase) {
  auto& state = make();
  seed(100000);
  std::ofstream(state.paths.bodies / "left-over.bin") << "bytes";
  const auto before = database_bytes();
  invoker().set_deadline(120s);
  const auto answer = invoker().call("clear_traffic");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.json, R"({"clearedExchanges":100000})");
  EXPECT_EQ(counts(), "0 0 0 0");
  EXPECT_TRUE(state.storage.list_sessions(10)->empty());
  EXPECT_TRUE(
      traffic_storage::list_exchange_summaries(state.storage, std::nullopt, 10, 0)->empty());
  EXPECT_TRUE(empty_folder(state.paths.bodies));
  EXPECT_LT(database_bytes(), before / 4);
}

TEST_F(MaintenanceCommandsTest, ClearingIsRefusedWhileCaptureRunsAndWorksOnceStopped) {
  auto& state = make();
  ipc::expect_success(invoker().call("start_capture"));
  ipc::expect_command_error(invoker().call("clear_traffic"), "configuration", kClearRefusal);
  EXPECT_EQ(state.storage.list_sessions(10)->size(), 1u);
  ipc::expect_success(invoker().call("stop_capture"));
  const auto answer = invoker().call("clear_traffic");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_TRUE(state.storage.list_sessions(10)->empty());
}

TEST_F(MaintenanceCommandsTest, AFolderThatCannotBeResetLeavesItsFilesToTheSweep) {
  auto& state = make();
  seed(3);
  const auto left = state.paths.bodies / "ab" / "left-over.bin";
  fs::create_directories(left.parent_path());
  std::ofstream(left) << "bytes";
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  auto previous = common::log::set_sink(log);
  {
    traffic_storage::cleanup::ScopedPayloadFileFault fault(
        [&](traffic_storage::cleanup::PayloadFileStep step, const fs::path& path) {
          return step == traffic_storage::cleanup::PayloadFileStep::ResetFolder &&
                         path == state.paths.bodies
                     ? std::make_error_code(std::errc::permission_denied)
                     : std::error_code();
        });
    const auto answer = invoker().call("clear_traffic");
    EXPECT_TRUE(answer.success) << answer.json;
    EXPECT_EQ(answer.json, R"({"clearedExchanges":3})");
  }
  common::log::set_sink(previous);
  bool warned = false;
  for (const auto& record : log->records()) {
    if (record.message != "could not reset payload folder after clearing traffic") continue;
    warned = true;
    EXPECT_EQ(record.fields.at(0),
              (std::pair<std::string, std::string>{"folder", state.paths.bodies.string()}));
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(fs::exists(left));
  EXPECT_EQ(counts(), "0 0 0 0");

  clock->advance(11min);
  const auto run = invoker().call("run_retention_cleanup");
  ASSERT_TRUE(run.success) << run.json;
  EXPECT_EQ(json::parse(run.json)["orphanFiles"], 1);
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(MaintenanceCommandsTest, AStartSentDuringAClearingWaitsAndItsCaptureSurvives) {
  auto& state = make();
  test_support::RecordingOrigin origin(
      [](const auto&) { return test_support::plain_reply("kept"); });
  for (int round = 0; round < 3; ++round) {
    seed(20000);
    auto cleared = invoker().send("clear_traffic", ipc::Payload::json("{}"));
    auto started = invoker().send("start_capture", ipc::Payload::json("{}"));
    const auto clear_answer = cleared->wait(60s);
    const auto start_answer = started->wait(60s);
    ASSERT_TRUE(clear_answer && start_answer);
    ASSERT_TRUE(start_answer->success) << start_answer->json;
    const std::string address = json::parse(start_answer->json)["proxy"]["listenAddress"];
    ASSERT_EQ(
        test_support::run_command(
            {"curl", "-s", "-o", "/dev/null", "-x", "http://" + address, origin.url("/")}, 30s)
            .exit_code,
        0);
    ASSERT_TRUE(invoker().call("stop_capture").success);
    // Either the clearing came first and only the new capture is left, or it was refused.
    const auto sessions = *state.storage.list_sessions(10);
    if (clear_answer->success) {
      ASSERT_EQ(sessions.size(), 1u) << round;
      EXPECT_NE(sessions[0].id.to_string(), kSeededSession);
      EXPECT_EQ(sessions[0].exchange_count, 1u) << round;
    } else {
      EXPECT_EQ(json::parse(clear_answer->json)["message"], kClearRefusal) << round;
    }
    ASSERT_TRUE(invoker().call("clear_traffic").success);
  }
}

TEST_F(MaintenanceCommandsTest, ACleanupRunIsAnsweredAnnouncedAndKeptAsTheLastStatus) {
  auto& state = make();
  EXPECT_EQ(invoker().call("get_cleanup_status").json, "null");
  const auto run = invoker().call("run_retention_cleanup");
  ASSERT_TRUE(run.success) << run.json;
  EXPECT_EQ(invoker().call("get_cleanup_status").json, run.json);
  ASSERT_TRUE(invoker().transport().wait_for("traffic://cleanup", 1));
  EXPECT_EQ(invoker().transport().payloads("traffic://cleanup"),
            std::vector<std::string>{run.json});

  {
    traffic_storage::cleanup::ScopedCleanupFault fault(
        traffic_storage::cleanup::CleanupStep::Commit);
    const auto failed = invoker().call("run_retention_cleanup");
    ASSERT_FALSE(failed.success);
    EXPECT_EQ(json::parse(failed.json)["code"], "storage");
  }
  EXPECT_EQ(invoker().call("get_cleanup_status").json, run.json);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(invoker().transport().payloads("traffic://cleanup").size(), 1u);

  // Runs wait for the one before them.
  auto held =
      wait([](AppState& s) -> boost::asio::awaitable<std::optional<common::AsyncMutex::Lock>> {
        co_return co_await s.cleanup->hold();
      }(state));
  auto first = invoker().send("run_retention_cleanup", ipc::Payload::json("{}"));
  auto second = invoker().send("run_retention_cleanup", ipc::Payload::json("{}"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first->count() + second->count(), 0u);
  held.reset();
  ASSERT_TRUE(first->wait(60s).has_value());
  ASSERT_TRUE(second->wait(60s).has_value());
}

// A quit during a long run ends it at the batch in hand, which is rolled back: the rows left
// are the seeded ones less whole batches, and the run answers with the stop.
TEST_F(MaintenanceCommandsTest, AQuitDuringACleanupRunEndsItWithTheBatchInHandRolledBack) {
  constexpr int kRows = 100000;
  constexpr int kBatch = 256;
  auto& state = make();
  seed(kRows);
  invoker().set_deadline(120s);
  auto run = invoker().send("run_retention_cleanup", ipc::Payload::json("{}"));
  const auto exchanges = [&] { return std::stoi(sql("SELECT COUNT(*) FROM traffic_exchanges;")); };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (exchanges() == kRows && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_LT(exchanges(), kRows) << "the run never committed a batch";

  state.stop_workers();
  const int left = exchanges();
  EXPECT_GT(left, 0) << "the quit waited for the whole run";
  EXPECT_EQ((kRows - left) % kBatch, 0) << left;
  const auto answer = run->wait(60s);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->success);
  EXPECT_NE(json::parse(answer->json)["message"].get<std::string>().find(
                traffic_storage::cleanup::kStoppedText),
            std::string::npos)
      << answer->json;
}

TEST_F(MaintenanceCommandsTest, TheAuthorityGuardRefusesUnderCaptureAndOtherwiseHoldsItOff) {
  auto& state = make();
  ipc::expect_success(invoker().call("start_capture"));
  for (const std::string verb : {"rotating", "removing", "installing"}) {
    auto refused = guard(state, verb);
    ASSERT_FALSE(refused->has_value());
    EXPECT_EQ(refused->error(), CommandError::with("configuration", "Stop capture before " + verb +
                                                                        " the local CA."));
  }
  ipc::expect_success(invoker().call("stop_capture"));

  auto allowed = guard(state, "rotating");
  ASSERT_TRUE(allowed->has_value());
  auto started = invoker().send("start_capture", ipc::Payload::json("{}"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(started->count(), 0u);
  allowed.reset();
  const auto answer = started->wait(60s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->success) << answer->json;
}

}  // namespace
}  // namespace tamberlow::commands
