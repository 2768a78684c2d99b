#include "tamberlow/traffic_storage/cleanup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "query_seed.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/event_sink.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/payload_files.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage::cleanup {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::SeedRow;
using testing::TempRoot;

// Noon UTC, 10 March 2024.
constexpr common::Timestamp kRunAt{std::chrono::seconds{1'710'072'000}};
constexpr std::uint32_t kKeepAll = 36'500;
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

void set_mtime(const fs::path& path, common::Timestamp when) {
  const auto ns = when.time_since_epoch().count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                             {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
    add_session("open");
  }

  sql::Connection& db() {
    if (!connection_) {
      auto acquired = storage_->connection();
      EXPECT_TRUE(acquired) << acquired.error().to_string();
      connection_.emplace(std::move(*acquired));
    }
    return **connection_;
  }
  void release() { connection_.reset(); }

  void exec(const std::string& sql) {
    auto done = db().exec(sql);
    ASSERT_TRUE(done) << done.error().to_string() << "\n" << sql;
  }

  void add_session(const std::string& name, std::optional<std::string> ended_at = std::nullopt,
                   const std::string& started_at = "2024-01-01T00:00:00.000Z") {
    exec(fmt::format(
        "INSERT INTO sessions (id, name, started_at, ended_at) VALUES ('{0}', '{0}', '{2}', {1})",
        name, ended_at ? fmt::format("'{}'", *ended_at) : "NULL", started_at));
  }

  // An exchange whose payload is one body file of `bytes` captured bytes (none when 0).
  void add_exchange(const std::string& id, const std::string& started_at, std::int64_t sequence = 1,
                    std::int64_t bytes = 0, const std::string& session = "open") {
    testing::insert_row(
        db(),
        SeedRow{.id = id, .session_id = session, .sequence = sequence, .started_at = started_at});
    if (bytes != 0) add_body(id, bytes);
  }

  std::string body_path(const std::string& exchange) const {
    return fmt::format("traffic/bodies/{}/response.bin", exchange);
  }
  std::string frame_path(const std::string& exchange) const {
    return fmt::format("traffic/websocket/{}/frame.bin", exchange);
  }
  fs::path absolute(const std::string& relative) const { return storage_->paths().root / relative; }

  void write_file(const fs::path& path, std::int64_t bytes, common::Timestamp mtime) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(bytes), 'x');
    set_mtime(path, mtime);
  }

  void add_body(const std::string& exchange, std::int64_t bytes) {
    write_file(absolute(body_path(exchange)), bytes, kRunAt - 1h);
    exec(fmt::format(
        "INSERT INTO traffic_bodies (id, exchange_id, direction, file_path, size_bytes, "
        "captured_bytes, sha256, created_at) VALUES ('b-{0}', '{0}', 'response', '{1}', {2}, {2}, "
        "'', '2024-01-01T00:00:00.000Z')",
        exchange, body_path(exchange), bytes));
  }

  void add_frame(const std::string& exchange, std::int64_t bytes) {
    write_file(absolute(frame_path(exchange)), bytes, kRunAt - 1h);
    exec(fmt::format(
        "INSERT INTO websocket_sessions (id, exchange_id, url, status, opened_at) VALUES "
        "('ws-{0}', '{0}', 'wss://chat.example.test/', 'open', '2024-01-01T00:00:00.000Z');"
        "INSERT INTO websocket_frames (id, websocket_session_id, direction, frame_type, "
        "payload_size, captured_bytes, payload_file, timestamp) VALUES ('f-{0}', 'ws-{0}', "
        "'incoming', 'text', {1}, {1}, '{2}', '2024-01-01T00:00:00.000Z')",
        exchange, bytes, frame_path(exchange)));
  }

  std::set<std::string> column(const std::string& sql) {
    auto statement = db().prepare(sql);
    EXPECT_TRUE(statement) << statement.error().to_string();
    std::set<std::string> out;
    while (*statement->step()) out.insert(*statement->row().get_string("v"));
    return out;
  }
  std::set<std::string> exchanges() { return column("SELECT id AS v FROM traffic_exchanges"); }
  std::set<std::string> sessions() { return column("SELECT id AS v FROM sessions"); }

  CleanupResult run(std::uint32_t retention_days, std::uint64_t limit) {
    release();
    auto result = run_cleanup(*storage_, retention_days, limit);
    EXPECT_TRUE(result) << result.error().to_string();
    return result.value_or(CleanupResult{});
  }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(kRunAt);
  std::optional<Storage> storage_;
  std::optional<PooledConnection> connection_;
};

struct CutoffCase {
  const char* label;
  std::uint32_t retention_days;
  const char* started_at;
  bool removed;
};

std::ostream& operator<<(std::ostream& out, const CutoffCase& c) {
  return out << c.label;
}

class CutoffTest : public CleanupTest, public ::testing::WithParamInterface<CutoffCase> {};

// The cutoff for 7 days at noon on 10 March 2024 is the text 2024-03-03T12:00:00.000Z; rows
// compare against it as text.
TEST_P(CutoffTest, RemovesExactlyTheExchangesStartedBeforeTheCutoffText) {
  const CutoffCase& c = GetParam();
  add_exchange("e", c.started_at, 1, 3);
  const CleanupResult result = run(c.retention_days, kNoLimit);
  EXPECT_EQ(result.ran_at, kRunAt);
  EXPECT_EQ(exchanges().empty(), c.removed);
  EXPECT_EQ(result.expired_exchanges, c.removed ? 1u : 0u);
  EXPECT_EQ(result.removed_body_files, c.removed ? 1u : 0u);
  EXPECT_EQ(fs::exists(absolute(body_path("e"))), !c.removed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutoffTest,
    ::testing::Values(CutoffCase{"JustBeforeSevenDays", 7, "2024-03-03T11:59:59.999Z", true},
                      CutoffCase{"ExactlySevenDays", 7, "2024-03-03T12:00:00.000Z", false},
                      CutoffCase{"ZeroDaysOneMillisecondOld", 0, "2024-03-10T11:59:59.999Z", true},
                      CutoffCase{"ZeroDaysStartedNow", 0, "2024-03-10T12:00:00.000Z", false},
                      // So far back that the earliest representable instant is the cutoff.
                      CutoffCase{"LargestRetention", 4'294'967'295u, "1700-01-01T00:00:00.000Z",
                                 false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

TEST_F(CleanupTest, OpenSessionsLoseOldExchangesEndedSessionsGoWhole) {
  add_session("ended-old", "2024-03-01T00:00:00.000Z");
  add_session("ended-recent", "2024-03-09T00:00:00.000Z");
  add_exchange("open-old", "2024-02-01T00:00:00.000Z", 1, 4);
  add_exchange("open-new", "2024-03-09T00:00:00.000Z", 2, 4);
  // Started after the cutoff, yet it goes with its session.
  add_exchange("in-ended-old", "2024-03-05T00:00:00.000Z", 1, 5, "ended-old");
  add_frame("in-ended-old", 6);
  add_exchange("in-ended-recent", "2024-03-08T00:00:00.000Z", 1, 0, "ended-recent");

  const CleanupResult result = run(7, kNoLimit);
  EXPECT_EQ(exchanges(), (std::set<std::string>{"open-new", "in-ended-recent"}));
  EXPECT_EQ(sessions(), (std::set<std::string>{"open", "ended-recent"}));
  EXPECT_EQ(result.expired_exchanges, 2u);
  EXPECT_EQ(result.expired_sessions, 1u);
  EXPECT_EQ(result.budget_exchanges, 0u);
  EXPECT_EQ(result.removed_body_files, 2u);
  EXPECT_EQ(result.removed_websocket_files, 1u);
  EXPECT_EQ(result.payload_bytes_before, 19u);
  EXPECT_EQ(result.payload_bytes_after, 4u);
  EXPECT_EQ(result.bytes_freed, 15u);
  EXPECT_EQ(result.file_errors, 0u);
  EXPECT_FALSE(fs::exists(absolute(frame_path("in-ended-old"))));
  EXPECT_TRUE(fs::exists(absolute(body_path("open-new"))));
  // The sweep removed the emptied exchange folders and kept the payload folders.
  EXPECT_FALSE(fs::exists(storage_->paths().bodies / "open-old"));
  EXPECT_TRUE(fs::is_directory(storage_->paths().websocket));
}

// An import keeps the exchanges' own (old) start times in a session that starts at the import:
// they stay for the retention period counted from the import, then go by age like any others.
TEST_F(CleanupTest, ImportedExchangesAgeFromTheirSessionsStart) {
  add_session("imported", "2024-03-10T11:00:00.000Z", "2024-03-10T11:00:00.000Z");
  add_exchange("year-old", "2023-03-10T00:00:00.000Z", 1, 3, "imported");
  add_exchange("captured-old", "2024-02-01T00:00:00.000Z", 1, 3);

  CleanupResult result = run(7, kNoLimit);
  EXPECT_EQ(exchanges(), (std::set<std::string>{"year-old"}));
  EXPECT_EQ(result.expired_exchanges, 1u);
  EXPECT_TRUE(fs::exists(absolute(body_path("year-old"))));

  clock_->advance(std::chrono::days(7));
  result = run(7, kNoLimit);
  EXPECT_TRUE(exchanges().empty());
  EXPECT_EQ(sessions(), (std::set<std::string>{"open"}));
  EXPECT_FALSE(fs::exists(absolute(body_path("year-old"))));
}

struct SizeCase {
  const char* label;
  std::uint64_t limit;
  std::set<std::string> kept;
  std::uint64_t budget_exchanges;
};

std::ostream& operator<<(std::ostream& out, const SizeCase& c) {
  return out << c.label;
}

class SizePassTest : public CleanupTest, public ::testing::WithParamInterface<SizeCase> {};

// Oldest first: a (no payload) 0, b 10, then c and d tied on started_at and sequence with 10 and
// 5 bytes, e 20; 45 bytes in all.
TEST_P(SizePassTest, DeletesByPositionUpToTheBoundaryAndItsTies) {
  const SizeCase& c = GetParam();
  add_exchange("a", "2024-03-09T01:00:00.000Z", 1, 0);
  add_exchange("b", "2024-03-09T02:00:00.000Z", 1, 10);
  add_exchange("c", "2024-03-09T03:00:00.000Z", 7, 10);
  add_exchange("d", "2024-03-09T03:00:00.000Z", 7, 0);
  add_frame("d", 5);
  add_exchange("e", "2024-03-09T04:00:00.000Z", 8, 20);

  const CleanupResult result = run(kKeepAll, c.limit);
  EXPECT_EQ(exchanges(), c.kept);
  EXPECT_EQ(result.budget_exchanges, c.budget_exchanges);
  EXPECT_EQ(result.expired_exchanges, 0u);
  EXPECT_EQ(result.payload_bytes_before, 45u);
  EXPECT_LE(result.payload_bytes_after, c.limit);
  EXPECT_EQ(result.bytes_freed, 45u - result.payload_bytes_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizePassTest,
    ::testing::Values(SizeCase{"TotalEqualToTheLimit", 45, {"a", "b", "c", "d", "e"}, 0},
                      SizeCase{
                          "OneByteOverTakesTheEmptyOneWithTheFirstPayload", 44, {"c", "d", "e"}, 2},
                      SizeCase{"BoundaryTakesItsTie", 25, {"e"}, 4},
                      SizeCase{"ZeroLimitTakesEverything", 0, {}, 5}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// A failure ends the run with its batch rolled back: a failing commit keeps the first batch and so
// every row, while a failing size pass comes after the age pass's batches have committed.
struct CleanupFailureCase {
  const char* label;
  CleanupStep step;
  bool aged_kept;
};

class CleanupFailureTest : public CleanupTest,
                           public ::testing::WithParamInterface<CleanupFailureCase> {};

TEST_P(CleanupFailureTest, AFailureLeavesEveryRowAndFileOfItsBatch) {
  add_exchange("aged", "2024-01-01T00:00:00.000Z", 1, 8);
  add_exchange("big", "2024-03-09T00:00:00.000Z", 1, 30);
  add_frame("big", 2);
  release();
  {
    ScopedCleanupFault fault(GetParam().step);
    auto result = run_cleanup(*storage_, 7, 10);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StorageErrorKind::Database);
  }
  const bool aged_kept = GetParam().aged_kept;
  const std::set<std::string> kept =
      aged_kept ? std::set<std::string>{"aged", "big"} : std::set<std::string>{"big"};
  EXPECT_EQ(exchanges(), kept);
  EXPECT_EQ(fs::exists(absolute(body_path("aged"))), aged_kept);
  for (const std::string& file : {body_path("big"), frame_path("big")}) {
    EXPECT_TRUE(fs::exists(absolute(file))) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CleanupFailureTest,
    ::testing::Values(CleanupFailureCase{"Commit", CleanupStep::Commit, true},
                      CleanupFailureCase{"SizePass", CleanupStep::SizePass, false}),
    [](const auto& param_info) { return std::string(param_info.param.label); });

// The rows are committed by then: the run reports them, counts the skipped sweep as a file error
// and leaves the orphans for the next run.
TEST_F(CleanupTest, AFailureAfterTheCommitKeepsTheResultAndSkipsTheSweep) {
  add_exchange("aged", "2024-01-01T00:00:00.000Z", 1, 8);
  const fs::path orphan = storage_->paths().bodies / "gone" / "response.bin";
  write_file(orphan, 3, kRunAt - 1h);
  release();
  ScopedCleanupFault fault(CleanupStep::ReferencedSet);
  auto result = run_cleanup(*storage_, 7, kNoLimit);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->expired_exchanges, 1u);
  EXPECT_EQ(result->removed_body_files, 1u);
  EXPECT_EQ(result->file_errors, 1u);
  EXPECT_EQ(result->orphan_files, 0u);
  EXPECT_EQ(result->bytes_freed, 8u);
  EXPECT_TRUE(exchanges().empty());
  EXPECT_TRUE(fs::exists(orphan));
}

TEST_F(CleanupTest, SweepSparesTheFilesOfAnOpenBodySinkHoweverOld) {
  const common::Uuid live = common::Uuid::v7();
  add_exchange(live.to_string(), "2024-03-09T00:00:00.000Z");
  const fs::path stale = storage_->paths().bodies / "gone" / "response.bin";
  write_file(stale, 4, kRunAt - 1h);
  release();
  auto sink = create_body_sink(*storage_, live, traffic_model::BodyKind::Response, std::nullopt);
  ASSERT_TRUE(sink) << sink.error().to_string();
  ASSERT_TRUE(sink->write("partial"));
  set_mtime(sink->temp_path(), kRunAt - 1h);

  const CleanupResult result = run(kKeepAll, kNoLimit);
  EXPECT_EQ(result.orphan_files, 1u);
  EXPECT_EQ(result.orphan_bytes, 4u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(sink->temp_path()));
  EXPECT_TRUE(std::move(*sink).finish(7, false, false));
}

// A large run deletes in short steps: by the time the first files go, most rows are still
// there, and a write through the store's writer goes in without waiting for the rest of the run.
TEST_F(CleanupTest, ALargeRunDeletesInStepsThatLetSavesThrough) {
  constexpr int kAged = 1000;
  for (int i = 0; i < kAged; ++i) {
    add_exchange(fmt::format("aged-{:04}", i), "2024-01-01T00:00:00.000Z", i + 1, 4);
  }
  release();
  std::optional<std::size_t> rows_at_first_file;
  bool saved = false;
  {
    const ScopedPayloadFileFault between([&](PayloadFileStep step, const fs::path&) {
      if (step == PayloadFileStep::RemoveFile && !rows_at_first_file) {
        rows_at_first_file = exchanges().size();
        release();
        saved = storage_
                    ->write([](sql::Connection& c) {
                      return c.exec("UPDATE sessions SET name = 'written' WHERE id = 'open'");
                    })
                    .has_value();
      }
      return std::error_code{};
    });
    const CleanupResult result = run(7, kNoLimit);
    EXPECT_EQ(result.expired_exchanges, static_cast<std::uint64_t>(kAged));
    EXPECT_EQ(result.removed_body_files, static_cast<std::uint64_t>(kAged));
  }
  ASSERT_TRUE(rows_at_first_file);
  EXPECT_GT(*rows_at_first_file, static_cast<std::size_t>(kAged / 2));
  EXPECT_TRUE(saved);
  EXPECT_TRUE(exchanges().empty());
  EXPECT_EQ(column("SELECT name AS v FROM sessions"), std::set<std::string>{"written"});
}

// A stop asked for before the commit rolls the passes back, however much they had deleted.
TEST_F(CleanupTest, AStopBeforeTheCommitLeavesEveryRowAndFile) {
  add_exchange("aged", "2024-01-01T00:00:00.000Z", 1, 8);
  add_exchange("big", "2024-03-09T00:00:00.000Z", 1, 30);
  const std::set<std::string> before = exchanges();
  release();
  std::stop_source stop;
  stop.request_stop();
  auto result = run_cleanup(*storage_, 7, 10, stop.get_token());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail(), kStoppedText);
  EXPECT_EQ(exchanges(), before);
  for (const std::string& file : {body_path("aged"), body_path("big")}) {
    EXPECT_TRUE(fs::exists(absolute(file))) << file;
  }
}

// Stopped during the sweep, the run still reports the rows it committed; the sweep ends with the
// folder in hand and leaves the rest to the next run.
TEST_F(CleanupTest, AStopDuringTheSweepKeepsTheResultAndLeavesTheRestForLater) {
  add_exchange("aged", "2024-01-01T00:00:00.000Z", 1, 8);
  std::vector<fs::path> orphans;
  for (const char* folder : {"gone-1", "gone-2", "gone-3"}) {
    orphans.push_back(storage_->paths().bodies / folder / "response.bin");
    write_file(orphans.back(), 3, kRunAt - 1h);
  }
  release();
  std::stop_source stop;
  const ScopedPayloadFileFault ask_for_stop([&](PayloadFileStep step, const fs::path&) {
    if (step == PayloadFileStep::ListFolder) stop.request_stop();
    return std::error_code{};
  });
  auto result = run_cleanup(*storage_, 7, kNoLimit, stop.get_token());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->expired_exchanges, 1u);
  EXPECT_EQ(result->removed_body_files, 1u);
  EXPECT_EQ(result->orphan_files, 0u);
  EXPECT_TRUE(exchanges().empty());
  for (const fs::path& orphan : orphans) EXPECT_TRUE(fs::exists(orphan)) << orphan;
}

class CoordinatorTest : public CleanupTest {
 protected:
  // Runs the I/O context until `done` holds, for at most ten seconds.
  template <class Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_for(1ms);
    }
    return done();
  }

  asio::io_context io_;
  common::BlockingPool pool_{4};
  common::RecordingEventSink events_;
};

asio::awaitable<void> request(CleanupCoordinator& coordinator, std::vector<std::uint32_t>& done) {
  auto result = co_await coordinator.run();
  done.push_back(result ? result->retention_days : 0);
}

TEST_F(CoordinatorTest, RequestsRunOneAfterAnotherAndOnlySuccessesReplaceTheLastResult) {
  release();
  std::unique_ptr<CleanupCoordinator> coordinator;
  // What each run found as the last result when it read its limits.
  std::vector<std::optional<std::uint32_t>> last_at_start;
  std::uint32_t calls = 0;
  coordinator = std::make_unique<CleanupCoordinator>(
      *storage_, pool_, *clock_, events_, [&]() -> asio::awaitable<CleanupLimits> {
        const auto last = coordinator->last_result();
        last_at_start.push_back(last ? std::optional(last->retention_days) : std::nullopt);
        co_return CleanupLimits{.retention_days = ++calls, .storage_limit_bytes = kNoLimit};
      });

  std::vector<std::uint32_t> done;
  for (int i = 0; i < 3; ++i) asio::co_spawn(io_, request(*coordinator, done), asio::detached);
  ASSERT_TRUE(run_until([&] { return done.size() == 3; }));
  EXPECT_EQ(done, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(last_at_start, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 1, 2}));

  {
    ScopedCleanupFault fault(CleanupStep::Commit);
    asio::co_spawn(io_, request(*coordinator, done), asio::detached);
    ASSERT_TRUE(run_until([&] { return done.size() == 4; }));
  }
  EXPECT_EQ(done.back(), 0u);
  ASSERT_TRUE(coordinator->last_result());
  EXPECT_EQ(coordinator->last_result()->retention_days, 3u);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(CoordinatorTest, LoopRerunsSixHundredSecondsAfterARunEndsAndEmitsEachResult) {
  add_exchange("aged", "2024-01-01T00:00:00.000Z", 1, 8);
  release();
  // The first run takes 100 s of the clock, so a pause counted from its start would end early.
  bool first = true;
  CleanupCoordinator coordinator(
      *storage_, pool_, *clock_, events_, [&]() -> asio::awaitable<CleanupLimits> {
        if (std::exchange(first, false)) clock_->advance(100s);
        co_return CleanupLimits{.retention_days = 7, .storage_limit_bytes = kNoLimit};
      });
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(
      io_, coordinator.run_retention_loop("traffic_storage::cleanup"),
      asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));

  ASSERT_TRUE(run_until([&] { return clock_->sleeper_count() == 1; }));
  auto payloads = events_.payloads(kCleanupEvent);
  ASSERT_EQ(payloads.size(), 1u);
  std::string expected;
  serialize_cleanup_result(*coordinator.last_result(), expected);
  EXPECT_EQ(payloads[0].dump(), expected);
  EXPECT_EQ(payloads[0]["expiredExchanges"], 1);

  clock_->advance(599s);
  io_.restart();
  io_.run_for(50ms);
  EXPECT_EQ(events_.payloads(kCleanupEvent).size(), 1u);

  // An event nobody can take does not stop the loop.
  events_.set_failure("no view");
  clock_->advance(1s);
  ASSERT_TRUE(run_until([&] {
    return coordinator.last_result()->ran_at == kRunAt + 700s && clock_->sleeper_count() == 1;
  }));
  events_.set_failure(std::nullopt);
  clock_->advance(600s);
  ASSERT_TRUE(run_until([&] { return events_.payloads(kCleanupEvent).size() == 2; }));
  EXPECT_EQ(events_.payloads(kCleanupEvent)[1]["ranAt"], "2024-03-10T12:21:40Z");
  EXPECT_EQ(events_.payloads(kCleanupEvent)[1]["expiredExchanges"], 0);

  ASSERT_TRUE(run_until([&] { return clock_->sleeper_count() == 1; }));
  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(run_until([&] { return ended; }));
}

TEST(CleanupResultJsonTest, FourteenMembersInOrder) {
  const CleanupResult result{.ran_at = kRunAt + 250ms,
                             .retention_days = 7,
                             .storage_limit_bytes = 1'000,
                             .expired_exchanges = 1,
                             .expired_sessions = 2,
                             .budget_exchanges = 3,
                             .removed_body_files = 4,
                             .removed_websocket_files = 5,
                             .orphan_files = 6,
                             .orphan_bytes = 7,
                             .file_errors = 8,
                             .bytes_freed = 9,
                             .payload_bytes_before = 18'446'744'073'709'551'615u,
                             .payload_bytes_after = 11};
  const std::string expected =
      R"({"ranAt":"2024-03-10T12:00:00.250Z","retentionDays":7,"storageLimitBytes":1000,)"
      R"("expiredExchanges":1,"expiredSessions":2,"budgetExchanges":3,"removedBodyFiles":4,)"
      R"("removedWebsocketFiles":5,"orphanFiles":6,"orphanBytes":7,"fileErrors":8,)"
      R"("bytesFreed":9,"payloadBytesBefore":18446744073709551615,"payloadBytesAfter":11})";
  std::string written;
  serialize_cleanup_result(result, written);
  EXPECT_EQ(written, expected);
  EXPECT_EQ(cleanup_result_to_json(result).dump(), expected);
}

}  // namespace
}  // namespace tamberlow::traffic_storage::cleanup
