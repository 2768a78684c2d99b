#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../writer_internal.hpp"
#include "held_readers.hpp"
#include "tamberlow/traffic_storage/pool.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::TempRoot;

class BatchWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto setup = pool_->acquire();
    ASSERT_TRUE(setup);
    ASSERT_TRUE((*setup)->exec("CREATE TABLE t (v INTEGER PRIMARY KEY)"));
  }

  static BatchWriter::Work insert(int value) {
    return [value](sql::Connection& db) {
      return db.exec("INSERT INTO t VALUES (" + std::to_string(value) + ")");
    };
  }

  std::vector<std::int64_t> rows() {
    auto connection = pool_->acquire();
    auto statement = (*connection)->prepare("SELECT v FROM t ORDER BY v");
    std::vector<std::int64_t> out;
    while (statement->step().value_or(false)) out.push_back(*statement->row().get_i64("v"));
    return out;
  }

  // Holds the writer inside a batch of its own until `open_gate`, so that the saves queued
  // meanwhile meet in the next batch. The held work then fails, so its batch commits nothing
  // and the counts are those of the saves alone.
  void close_gate() {
    gate_open_ = false;
    gate_entered_ = false;
    writer_.submit(
        [this](sql::Connection&) -> std::expected<void, StorageError> {
          std::unique_lock lock(gate_mutex_);
          gate_entered_ = true;
          gate_wake_.notify_all();
          gate_wake_.wait(lock, [&] { return gate_open_; });
          return std::unexpected(StorageError::database("held"));
        },
        std::nullopt, [](auto) {});
    std::unique_lock lock(gate_mutex_);
    gate_wake_.wait(lock, [&] { return gate_entered_; });
  }

  void open_gate() {
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
    gate_wake_.notify_all();
  }

  // Runs the works from threads of their own while the writer is held, so that all of them are
  // queued before it can start their transaction; returns their outcomes in order.
  std::vector<std::expected<void, StorageError>> run_together(
      const std::vector<BatchWriter::Work>& works) {
    std::vector<std::expected<void, StorageError>> outcomes(works.size());
    close_gate();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < works.size(); ++i) {
      threads.emplace_back([&, i] { outcomes[i] = writer_.run(works[i]); });
      // Queued in this order.
      while (writer_.queued() < i + 1) std::this_thread::sleep_for(1ms);
    }
    open_gate();
    for (auto& t : threads) t.join();
    return outcomes;
  }

  struct LogGrowth {
    std::uintmax_t largest = 0;
    bool started_over = false;
  };

  // The checkpoint sequence number in the log's header, which each start of the log over
  // changes; none while there is no log.
  std::optional<std::uint32_t> log_generation() {
    std::ifstream log(temp_.path() / "w.db-wal", std::ios::binary);
    unsigned char header[16];
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    return std::uint32_t{header[12]} << 24 | std::uint32_t{header[13]} << 16 |
           std::uint32_t{header[14]} << 8 | std::uint32_t{header[15]};
  }

  // Saves of about 17 pages each; watches the size of the write-ahead log, and whether it
  // started over, after each.
  LogGrowth write_big(int saves) {
    const BatchWriter::Work big = [](sql::Connection& db) {
      return db.exec(
          "CREATE TABLE IF NOT EXISTS big (b BLOB); INSERT INTO big VALUES (zeroblob(65536))");
    };
    LogGrowth growth;
    std::optional<std::uint32_t> first;
    for (int i = 0; i < saves; ++i) {
      EXPECT_TRUE(writer_.run(big));
      const auto generation = log_generation();
      if (!first) first = generation;
      growth.started_over = growth.started_over || (generation && generation != first);
      std::error_code ec;
      const std::uintmax_t size = std::filesystem::file_size(temp_.path() / "w.db-wal", ec);
      if (!ec) growth.largest = std::max(growth.largest, size);
    }
    return growth;
  }

  // Starts a read on a connection of the test's own and keeps it inside that read until
  // `end_read`: the log cannot be started over meanwhile.
  void hold_read() {
    auto reader = sql::Connection::open({.file = temp_.path() / "w.db"});
    ASSERT_TRUE(reader);
    reader_ = std::move(*reader);
    ASSERT_TRUE(reader_->exec("BEGIN"));
    auto read = reader_->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->step());
    read_.emplace(std::move(*read));
  }

  void end_read() {
    read_->reset();
    ASSERT_TRUE(reader_->exec("COMMIT"));
  }

  TempRoot temp_;
  std::shared_ptr<ConnectionPool> pool_ =
      ConnectionPool::create({.file = temp_.path() / "w.db"}, {});
  BatchWriter writer_{{.file = temp_.path() / "w.db"}, 64};
  std::mutex gate_mutex_;
  std::condition_variable gate_wake_;
  bool gate_entered_ = false;
  bool gate_open_ = false;
  std::unique_ptr<sql::Connection> reader_;
  std::optional<sql::Statement> read_;
};

TEST_F(BatchWriterTest, SavesQueuedTogetherShareOneTransaction) {
  const auto outcomes = run_together({insert(1), insert(2), insert(3), insert(4)});
  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(writer_.transactions(), 1u);
}

TEST_F(BatchWriterTest, SavesSubmittedInQuickSuccessionShareCommits) {
  // Queued every 100 us, as an engine under load queues them, each well after the last was
  // taken: they are still written a few to a commit instead of one each.
  constexpr int kSaves = 200;
  std::mutex mutex;
  std::condition_variable wake;
  int told = 0;
  bool all_saved = true;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSaves; ++i) {
    // Behind time, it catches up at once.
    while (std::chrono::steady_clock::now() < start + i * 100us) {
    }
    writer_.submit(insert(i + 1), std::nullopt, [&](auto outcome) {
      std::lock_guard lock(mutex);
      all_saved = all_saved && outcome.has_value();
      ++told;
      wake.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return told == kSaves; });
  }
  EXPECT_TRUE(all_saved);
  EXPECT_EQ(rows().size(), std::size_t{kSaves});
  EXPECT_LE(writer_.transactions(), std::size_t{kSaves / 4});
}

TEST_F(BatchWriterTest, FailingSaveIsRolledBackAloneInsideTheBatch) {
  const BatchWriter::Work half_then_fail = [](sql::Connection& db) {
    if (auto r = db.exec("INSERT INTO t VALUES (20)"); !r) return r;
    return db.exec("INSERT INTO t VALUES (1)");  // duplicate key
  };
  const auto outcomes = run_together({insert(1), half_then_fail, insert(3)});
  EXPECT_TRUE(outcomes[0]);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().kind(), StorageErrorKind::Database);
  EXPECT_TRUE(outcomes[2]);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(writer_.transactions(), 1u);
}

TEST_F(BatchWriterTest, SavesOfATransactionSqliteDroppedAreWrittenAgain) {
  // A save whose failure ends the whole transaction takes the earlier saves of the batch down
  // with it; they must still land.
  const BatchWriter::Work drops_transaction = [](sql::Connection& db) {
    (void)db.exec("ROLLBACK");
    return std::expected<void, StorageError>(std::unexpected(StorageError::database("gone")));
  };
  const auto outcomes = run_together({insert(1), insert(2), drops_transaction, insert(4)});
  EXPECT_TRUE(outcomes[0]);
  EXPECT_TRUE(outcomes[1]);
  ASSERT_FALSE(outcomes[2]);
  EXPECT_EQ(outcomes[2].error().detail(), "gone");
  EXPECT_TRUE(outcomes[3]);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2, 4}));
  EXPECT_EQ(writer_.transactions(), 1u);
}

TEST_F(BatchWriterTest, WriteAheadLogStartsOverUnderSteadyWriting) {
  // Checkpoints that never stop the writer cannot empty the log while saves keep coming; the
  // log must still start over instead of growing with every save.
  const LogGrowth growth = write_big(1000);
  EXPECT_TRUE(growth.started_over);
  EXPECT_GT(writer_.checkpoints(), 0u);
  EXPECT_LT(growth.largest, std::uintmax_t{2} * BatchWriter::kRestartFrames * (4096 + 24));
}

TEST_F(BatchWriterTest, SavesDoNotWaitForARunningCheckpoint) {
  // A checkpoint on a slow disk takes hundreds of milliseconds; a save that comes due to start
  // the log over meanwhile must not wait for it, and the log starts over once it has ended.
  struct Hold {
    std::mutex mutex;
    std::condition_variable wake;
    bool held = false;
    bool released = false;
  };
  auto hold = std::make_shared<Hold>();
  writer_.hold_checkpoints_for_tests([hold] {
    std::unique_lock lock(hold->mutex);
    hold->held = true;
    hold->wake.notify_all();
    hold->wake.wait(lock, [&] { return hold->released; });
  });
  // Past kRestartFrames and short of kDeferredRestartFrames (about 17 frames a save) while the
  // first checkpoint is held.
  auto writing = std::async(std::launch::async, [&] { return write_big(700); });
  const bool finished = writing.wait_for(60s) == std::future_status::ready;
  const auto generation = log_generation();
  {
    std::lock_guard lock(hold->mutex);
    EXPECT_TRUE(hold->held);
    hold->released = true;
    hold->wake.notify_all();
  }
  EXPECT_TRUE(finished) << "the saves waited for the held checkpoint";
  EXPECT_FALSE(writing.get().started_over);
  write_big(300);
  EXPECT_NE(log_generation(), generation);
}

TEST_F(BatchWriterTest, LongReadKeepsTheLogWithoutFailingSavesUntilItEnds) {
  ASSERT_NO_FATAL_FAILURE(hold_read());
  const LogGrowth held = write_big(1000);
  EXPECT_FALSE(held.started_over);
  ASSERT_NO_FATAL_FAILURE(end_read());
  EXPECT_TRUE(write_big(700).started_over);
}

TEST_F(BatchWriterTest, ReadHoldingTheLogPastTheBackstopDoesNotHoldEverySave) {
  // A commit's own checkpoint would wait the whole busy time-out for the reader, at every commit
  // once the log is that long; the writer bounds its log itself.
  ASSERT_NO_FATAL_FAILURE(hold_read());
  // About 17 frames a save: past the backstop's frames.
  auto writing = std::async(std::launch::async, [&] { return write_big(1400); });
  const bool finished = writing.wait_for(60s) == std::future_status::ready;
  ASSERT_NO_FATAL_FAILURE(end_read());
  EXPECT_TRUE(finished) << "saves waited for the reader";
  const LogGrowth held = writing.get();
  EXPECT_FALSE(held.started_over);
  EXPECT_GT(held.largest, std::uintmax_t{sql::Connection::kBackstopCheckpointFrames} * 4096);
  EXPECT_TRUE(write_big(700).started_over);
}

// A save for the queue: `key` empty for unkeyed work; `fail_after` makes the work insert its value
// and then break the primary key with 99, so it fails after writing.
struct Submitted {
  std::string key;
  unsigned parts = 0;
  int value = 0;
  bool fail_after = false;
};

class SubmitTest : public BatchWriterTest {
 protected:
  // Submits every save while the writer is held, so that all of them meet in one batch, and
  // waits for their outcomes; returns the indexes of the saves in the order they were told.
  std::vector<std::size_t> submit_together(const std::vector<Submitted>& saves) {
    close_gate();
    outcomes_.assign(saves.size(), std::nullopt);
    for (std::size_t i = 0; i < saves.size(); ++i) {
      const Submitted save = saves[i];
      BatchWriter::Work work = [save](sql::Connection& db) -> std::expected<void, StorageError> {
        if (auto r = db.exec("INSERT INTO t VALUES (" + std::to_string(save.value) + ")"); !r) {
          return r;
        }
        if (save.fail_after) return db.exec("INSERT INTO t VALUES (99)");
        return {};
      };
      std::optional<BatchWriter::Key> key;
      if (!save.key.empty()) key = BatchWriter::Key{save.key, save.parts};
      writer_.submit(std::move(work), std::move(key), [this, i](auto outcome) {
        std::lock_guard lock(told_mutex_);
        told_.push_back(i);
        outcomes_[i] = std::move(outcome);
        told_wake_.notify_all();
      });
    }
    open_gate();
    std::unique_lock lock(told_mutex_);
    told_wake_.wait(lock, [&] { return told_.size() == saves.size(); });
    return told_;
  }

  std::mutex told_mutex_;
  std::condition_variable told_wake_;
  std::vector<std::size_t> told_;
  std::vector<std::optional<std::expected<void, StorageError>>> outcomes_;
};

struct MergeCase {
  const char* name;
  std::vector<Submitted> saves;
  std::vector<std::int64_t> rows;
  std::size_t merged;
};

class MergeTest : public SubmitTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTest, LaterSaveOfAKeyStandsForTheEarlierOnesItCovers) {
  const MergeCase& c = GetParam();
  const auto told = submit_together(c.saves);
  std::vector<std::size_t> in_order(c.saves.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  EXPECT_EQ(told, in_order);
  for (const auto& outcome : outcomes_) EXPECT_TRUE(outcome && *outcome);
  EXPECT_EQ(rows(), c.rows);
  EXPECT_EQ(writer_.merged(), c.merged);
  EXPECT_EQ(writer_.transactions(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, MergeTest,
    ::testing::Values(
        MergeCase{"LaterReplacesEarlier", {{"x", 0, 1}, {"x", 0, 2}}, {2}, 1},
        MergeCase{"EarlierSetsAPartTheLaterLacks", {{"x", 1, 1}, {"x", 2, 2}}, {1, 2}, 0},
        MergeCase{"LaterCoversTheEarliersParts", {{"x", 1, 1}, {"x", 3, 2}}, {2}, 1},
        MergeCase{"OtherKeysBetween", {{"x", 0, 1}, {"y", 0, 5}, {"x", 0, 2}}, {2, 5}, 1},
        MergeCase{"UnkeyedWorkBetween", {{"x", 0, 1}, {"", 0, 5}, {"x", 0, 2}}, {1, 2, 5}, 0},
        MergeCase{"ThreeSavesOfOneKey", {{"x", 0, 1}, {"x", 0, 2}, {"x", 0, 3}}, {3}, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SubmitTest, FailedLaterSaveLeavesTheEarlierOneWrittenOnItsOwn) {
  ASSERT_TRUE(writer_.run(insert(99)));
  const auto told = submit_together({{"x", 0, 1}, {"x", 0, 2, true}, {"y", 0, 3}});
  EXPECT_EQ(told, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(*outcomes_[0]);
  ASSERT_FALSE(*outcomes_[1]);
  EXPECT_EQ(outcomes_[1]->error().kind(), StorageErrorKind::Database);
  EXPECT_TRUE(*outcomes_[2]);
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 3, 99}));
  EXPECT_EQ(writer_.merged(), 0u);
}

TEST_F(BatchWriterTest, SubmittedSavesAreWrittenBeforeTheWriterGoes) {
  std::atomic<int> told{0};
  {
    auto writer = BatchWriter::create({.file = temp_.path() / "w.db"}, 4);
    ASSERT_TRUE(writer);
    for (int i = 1; i <= 10; ++i) {
      (*writer)->submit(insert(i), std::nullopt, [&](auto outcome) {
        EXPECT_TRUE(outcome);
        ++told;
      });
    }
  }
  EXPECT_EQ(told, 10);
  EXPECT_EQ(rows().size(), 10u);
}

TEST_F(BatchWriterTest, SavesDoNotWaitForReadersHoldingEveryPooledConnection) {
  auto pool = ConnectionPool::create({.file = temp_.path() / "w.db"}, {.acquire_timeout = 30ms});
  testing::HeldReaders readers;
  readers.hold([&] { return pool->acquire(); }, "t");
  if (HasFatalFailure()) return;
  ASSERT_FALSE(pool->acquire());
  BatchWriter writer({.file = temp_.path() / "w.db"}, 64);
  auto ran = writer.run(insert(1));
  EXPECT_TRUE(ran) << ran.error().to_string();
  std::promise<std::expected<void, StorageError>> told;
  writer.submit(insert(2), std::nullopt, [&](auto outcome) { told.set_value(std::move(outcome)); });
  auto submitted = told.get_future().get();
  EXPECT_TRUE(submitted) << submitted.error().to_string();
  readers.release();
  EXPECT_EQ(rows(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(BatchWriterTest, SavesFailWhileTheDatabaseCannotBeOpenedAndSucceedOnceItCan) {
  const auto folder = temp_.path() / "later";
  EXPECT_FALSE(BatchWriter::create({.file = folder / "w.db", .create_if_missing = true}, 64));
  BatchWriter writer({.file = folder / "w.db"}, 64);
  const BatchWriter::Work create = [](sql::Connection& db) {
    return db.exec("CREATE TABLE IF NOT EXISTS t (v INTEGER)");
  };
  auto refused = writer.run(create);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::Database);
  std::filesystem::create_directory(folder);
  auto ran = writer.run(create);
  EXPECT_TRUE(ran) << ran.error().to_string();
}

}  // namespace
}  // namespace tamberlow::traffic_storage
