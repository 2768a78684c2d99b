#include "tamberlow/common/log_pipeline.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace tamberlow::common::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct VariableCase {
  const char* name;
  const char* value;
  Level level;
  const char* target;
  bool passes;
};

class FilterVariableTest : public ::testing::TestWithParam<VariableCase> {};

TEST_P(FilterVariableTest, UsesTheValueOnlyWhenEveryDirectiveParses) {
  const auto& c = GetParam();
  EXPECT_EQ(filter_from_variable(c.value).enabled(c.level, c.target), c.passes) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Values, FilterVariableTest,
    ::testing::Values(
        VariableCase{"unset: storage info", nullptr, Level::Info, "traffic_storage::storage", true},
        VariableCase{"unset: desktop debug", nullptr, Level::Debug,
                     "tamberlow_desktop_lib::maintenance", true},
        VariableCase{"unset: composer debug", nullptr, Level::Debug, "composer::executor", false},
        VariableCase{"valid value", "warn,composer=debug", Level::Debug, "composer::executor",
                     true},
        VariableCase{"valid value replaces the default", "warn", Level::Info, "traffic_storage",
                     false},
        // The good directive of a value with a bad one is not used either.
        VariableCase{"one bad directive", "composer=debug,proxy_core=loud", Level::Debug,
                     "composer::executor", false},
        VariableCase{"one bad directive keeps the default", "composer=debug,x=loud", Level::Info,
                     "traffic_storage", true},
        VariableCase{"not UTF-8", "composer=debug,\xff", Level::Debug, "composer::executor",
                     false}),
    [](const auto& test) {
      std::string name;
      for (char c : std::string(test.param.name)) name += std::isalnum(c) ? c : '_';
      return name;
    });

TEST(FormatLine, PeersTextsStayOnOneLineWithoutRawControls) {
  const Event event{Level::Warn,
                    "proxy_core::upstream",
                    "upstream failed\nINFO forged",
                    {{"error", "reset\r\n\x1b[31mred\x7f"},
                     {"header",
                      "a\xc2\x9b"
                      "b\xff"}}};
  const std::string line = format_line(event, Timestamp{}, false);
  EXPECT_EQ(line,
            "1970-01-01T00:00:00.000Z  WARN proxy_core::upstream: upstream failed\\nINFO forged "
            "error=reset\\r\\n\\u{1b}[31mred\\u{7f} header=a\\u{9b}b\xef\xbf\xbd");
  EXPECT_EQ(format_line(Event{Level::Info, "t", "caf\xc3\xa9 \xe2\x9c\x93", {}}, Timestamp{}),
            "1970-01-01T00:00:00.000Z  INFO t: caf\xc3\xa9 \xe2\x9c\x93");
}

// A clock the test can hold: the writer thread reads it before each line, and a read past the
// allowed count waits until the test allows it; the logging thread (the test's own) never waits.
class GatedClock final : public Clock {
 public:
  explicit GatedClock(Timestamp start) : now_(start), owner_(std::this_thread::get_id()) {}
  Timestamp now() const override {
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() != owner_) {
      const int index = ++writer_reads_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !allowed_ || index <= *allowed_; });
    }
    return now_;
  }
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds) override { co_return; }

  void set(Timestamp now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  // The writer's reads up to `reads` pass; nullopt lets every read pass.
  void allow(std::optional<int> reads) {
    std::lock_guard lock(mutex_);
    allowed_ = reads;
    changed_.notify_all();
  }
  // Waits until the writer has begun its `count`th read.
  void wait_for_writer(int count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writer_reads_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int writer_reads_ = 0;
  Timestamp now_;
  std::optional<int> allowed_;
  std::thread::id owner_;
};

Timestamp at(const char* text) {
  return *parse_rfc3339(text);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_fd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("log-pipeline-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(logs());
    err_ = root_ / "stderr.txt";
    err_fd_ = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd_, 0);
  }
  void TearDown() override {
    ::close(err_fd_);
    fs::remove_all(root_);
  }

  fs::path logs() const { return root_ / "logs"; }

  std::expected<LogGuard, std::string> start(std::shared_ptr<const Clock> clock,
                                             size_t queue_lines = kWriterQueueLines) {
    PipelineOptions options;
    options.clock = std::move(clock);
    options.filter_value = std::string(kDefaultFilter);
    options.stderr_fd = err_fd_;
    options.queue_lines = queue_lines;
    return init_logging(logs(), options);
  }

  fs::path root_;
  fs::path err_;
  int err_fd_ = -1;
};

TEST_F(PipelineTest, TwoStartsOnOneDayAppendToTheSameFileAndTheNextDayGetsItsOwn) {
  auto clock = std::make_shared<ManualClock>(at("2026-03-04T10:00:00Z"));
  {
    auto guard = start(clock);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    info("tamberlow_desktop_lib", "first start");
  }
  clock->set(at("2026-03-04T23:59:00Z"));
  {
    auto guard = start(clock);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    info("tamberlow_desktop_lib", "second start");
  }
  clock->set(at("2026-03-05T00:01:00Z"));
  {
    auto guard = start(clock);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    info("tamberlow_desktop_lib", "after midnight");
  }
  const auto first_day = lines_of(logs() / "tamberlow.log.2026-03-04");
  ASSERT_EQ(first_day.size(), 2u);
  EXPECT_EQ(first_day[0], "2026-03-04T10:00:00.000Z  INFO tamberlow_desktop_lib: first start");
  EXPECT_EQ(first_day[1], "2026-03-04T23:59:00.000Z  INFO tamberlow_desktop_lib: second start");
  EXPECT_EQ(lines_of(logs() / "tamberlow.log.2026-03-05"),
            std::vector<std::string>{
                "2026-03-05T00:01:00.000Z  INFO tamberlow_desktop_lib: after midnight"});
  struct stat st {};
  ASSERT_EQ(::stat((logs() / "tamberlow.log.2026-03-04").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PipelineTest, RotationRecreatesADeletedFolderAndAFailedOpenOnlyDropsLines) {
  auto clock = std::make_shared<GatedClock>(at("2026-03-04T23:59:59Z"));
  auto guard = start(clock);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  clock->allow(1);
  info("traffic_storage", "before");
  clock->wait_for_writer(1);
  fs::remove_all(logs());
  // The folder's place is taken by a file: the new day's file cannot be opened.
  std::ofstream(logs()) << "";
  clock->set(at("2026-03-05T00:00:01Z"));
  info("traffic_storage", "dropped");
  info("traffic_storage", "after");
  clock->wait_for_writer(2);
  clock->allow(2);
  clock->wait_for_writer(3);
  fs::remove(logs());
  clock->allow(std::nullopt);
  guard->release();

  EXPECT_EQ(fs::status(logs()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(lines_of(logs() / "tamberlow.log.2026-03-05"),
            std::vector<std::string>{"2026-03-05T00:00:01.000Z  INFO traffic_storage: after"});
}

TEST_F(PipelineTest, AStalledWriterNeverBlocksLoggingAndAFullQueueDropsTheNewLines) {
  auto clock = std::make_shared<GatedClock>(at("2026-03-04T10:00:00Z"));
  constexpr size_t kQueue = 50;
  auto guard = start(clock, kQueue);
  ASSERT_TRUE(guard.has_value()) << guard.error();
  clock->allow(0);
  info("traffic_storage", "held by the writer");
  clock->wait_for_writer(1);
  for (int i = 0; i < 80; ++i) info("traffic_storage", "queued", {{"n", i}});
  clock->allow(std::nullopt);
  guard->release();

  const auto lines = lines_of(logs() / "tamberlow.log.2026-03-04");
  ASSERT_EQ(lines.size(), 1 + kQueue);
  EXPECT_TRUE(lines.back().ends_with("n=49")) << lines.back();
  // Standard error is written on the logging thread and drops nothing.
  std::ifstream in(err_);
  EXPECT_EQ(std::count(std::istreambuf_iterator<char>(in), {}, '\n'), 81);
}

TEST_F(PipelineTest, ReleasingTheGuardWritesEveryQueuedLine) {
  auto guard = start(std::make_shared<ManualClock>(at("2026-03-04T10:00:00Z")));
  ASSERT_TRUE(guard.has_value()) << guard.error();
  for (int i = 0; i < 5000; ++i) info("traffic_storage", "line", {{"n", i}});
  guard->release();
  const auto lines = lines_of(logs() / "tamberlow.log.2026-03-04");
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_TRUE(lines.back().ends_with("n=4999"));
  info("traffic_storage", "after release");
  EXPECT_EQ(lines_of(logs() / "tamberlow.log.2026-03-04").size(), 5000u);
}

TEST_F(PipelineTest, ASecondInstallationFailsAndTheFirstKeepsWorking) {
  auto clock = std::make_shared<ManualClock>(at("2026-03-04T10:00:00Z"));
  auto first = start(clock);
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = start(clock);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "a process-wide logging pipeline is already installed");
  info("traffic_storage", "still logged");
  first->release();
  EXPECT_EQ(lines_of(logs() / "tamberlow.log.2026-03-04").size(), 1u);
}

TEST_F(PipelineTest, AFailingBridgeUndoesTheInstallation) {
  PipelineOptions options;
  options.clock = std::make_shared<ManualClock>();
  options.stderr_fd = err_fd_;
  Level seen = Level::Error;
  options.bridge = [&](Level most_verbose) -> std::expected<void, std::string> {
    seen = most_verbose;
    return std::unexpected("bridge already installed");
  };
  options.filter_value = "warn,composer=trace";
  auto guard = init_logging(logs(), options);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "bridge already installed");
  EXPECT_EQ(seen, Level::Trace);
  EXPECT_FALSE(enabled(Level::Error, "composer"));
}

TEST_F(PipelineTest, AnUnopenableFileEndsInstallation) {
  std::ofstream(root_ / "blocker") << "";
  PipelineOptions options;
  options.stderr_fd = err_fd_;
  auto guard = init_logging(root_ / "blocker" / "logs", options);
  ASSERT_FALSE(guard.has_value());
  EXPECT_TRUE(guard.error().starts_with(
      "initializing rolling file appender failed: failed to create log directory"))
      << guard.error();
  EXPECT_FALSE(enabled(Level::Error, "anything"));
}

TEST_F(PipelineTest, ColoursOnlyWhenStandardErrorIsATerminal) {
  auto clock = std::make_shared<ManualClock>(at("2026-03-04T10:00:00Z"));
  {
    auto guard = start(clock);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    warn("traffic_storage", "plain");
  }
  std::ifstream in(err_);
  const std::string plain((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(plain, "2026-03-04T10:00:00.000Z  WARN traffic_storage: plain\n");

  int master = -1;
  int replica = -1;
  ASSERT_EQ(::openpty(&master, &replica, nullptr, nullptr, nullptr), 0);
  {
    PipelineOptions options;
    options.clock = clock;
    options.stderr_fd = replica;
    auto guard = init_logging(logs(), options);
    ASSERT_TRUE(guard.has_value()) << guard.error();
    warn("traffic_storage", "coloured");
  }
  ::close(replica);
  const std::string terminal = read_fd(master);
  ::close(master);
  EXPECT_NE(terminal.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << terminal;
  const auto file = lines_of(logs() / "tamberlow.log.2026-03-04");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[1], "2026-03-04T10:00:00.000Z  WARN traffic_storage: coloured");
}

}  // namespace
}  // namespace tamberlow::common::log
