#include "tamberlow/common/log_pipeline.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tamberlow/common/os_error.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::common::log {
namespace {

namespace fs = std::filesystem;

// Writes all of `text`, retrying partial writes; gives up silently on an error.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Formatted lines between the logging threads and the writer. A full queue drops the new line.
class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity) {}

  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || lines_.size() >= capacity_) return;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

  // Waits for lines and moves them all into `out`; false once closed and empty.
  bool take_all(std::deque<std::string>& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    if (lines_.empty()) return false;
    out.swap(lines_);
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// The day's file, owned by the writer thread once it runs.
class DailyFile {
 public:
  DailyFile(fs::path directory, const Clock& clock)
      : directory_(std::move(directory)), clock_(clock) {}
  ~DailyFile() { close(); }

  // Opens the file of the day `now` falls in and moves the rotation instant to the next midnight.
  std::expected<void, std::string> open_day(Timestamp now) {
    using namespace std::chrono;
    const auto day = floor<days>(now);
    name_ = log_file_name(now);
    next_rotation_ = day + days{1};
    close();
    return reopen();
  }

  void write_line(std::string_view line) {
    const Timestamp now = clock_.now();
    if (now >= next_rotation_) {
      (void)open_day(now);
    } else if (fd_ < 0) {
      // A day's file that could not be opened is tried again at every line; until then file
      // lines are dropped.
      (void)reopen();
    }
    if (fd_ < 0) return;
    std::string text(line);
    text.push_back('\n');
    write_all(fd_, text);
  }

 private:
  std::expected<void, std::string> reopen() {
    std::error_code ec;
    if (!fs::is_directory(directory_, ec)) {
      fs::create_directories(directory_, ec);
      if (ec) return std::unexpected("failed to create log directory: " + ec.message());
      fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    const fs::path path = directory_ / name_;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(fmt::format("failed to open log file {}: {}",
                                         lossy_utf8(path.native()), os_error_text(errno)));
    }
    fd_ = fd;
    return {};
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  fs::path directory_;
  const Clock& clock_;
  std::string name_;
  Timestamp next_rotation_{};
  int fd_ = -1;
};

}  // namespace

Filter filter_from_variable(const char* value) {
  if (value != nullptr && is_valid_utf8(value)) {
    if (auto filter = Filter::parse(value)) return *filter;
  }
  return *Filter::parse(kDefaultFilter);
}

std::string log_file_name(Timestamp at) {
  using namespace std::chrono;
  const year_month_day date{floor<days>(at)};
  return fmt::format("tamberlow.log.{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// The installed sink: filters, writes standard error in place and queues the file line.
class Pipeline final : public Sink {
 public:
  Pipeline(Filter filter, std::shared_ptr<const Clock> clock, int stderr_fd, size_t queue_lines,
           std::unique_ptr<DailyFile> file)
      : filter_(std::move(filter)),
        clock_(std::move(clock)),
        stderr_fd_(stderr_fd),
        colour_(::isatty(stderr_fd) == 1),
        queue_(queue_lines),
        file_(std::move(file)) {}

  ~Pipeline() override { stop(); }

  std::expected<void, std::string> start() {
    try {
      writer_ = std::thread([this] { run_writer(); });
    } catch (const std::system_error& error) {
      return std::unexpected(
          fmt::format("failed to start the log writer thread: {}", error.what()));
    }
    return {};
  }

  // Writes what is queued and joins the writer; idempotent.
  void stop() {
    queue_.close();
    std::lock_guard lock(stop_mutex_);
    if (writer_.joinable()) writer_.join();
  }

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  void write(const Event& event) override {
    const Timestamp at = clock_->now();
    std::string plain = format_line(event, at, false);
    if (colour_) {
      std::string coloured = format_line(event, at, true);
      coloured.push_back('\n');
      write_all(stderr_fd_, coloured);
    } else {
      plain.push_back('\n');
      write_all(stderr_fd_, plain);
      plain.pop_back();
    }
    queue_.push(std::move(plain));
  }

 private:
  void run_writer() {
    pthread_setname_np(pthread_self(), "log-writer");
    std::deque<std::string> batch;
    while (queue_.take_all(batch)) {
      for (const auto& line : batch) file_->write_line(line);
      batch.clear();
    }
  }

  const Filter filter_;
  const std::shared_ptr<const Clock> clock_;
  const int stderr_fd_;
  // Decided once, at installation.
  const bool colour_;
  LineQueue queue_;
  std::unique_ptr<DailyFile> file_;
  std::mutex stop_mutex_;
  std::thread writer_;
};

LogGuard::LogGuard(std::shared_ptr<Pipeline> pipeline) : pipeline_(std::move(pipeline)) {}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
  if (this != &other) {
    release();
    pipeline_ = std::move(other.pipeline_);
  }
  return *this;
}

LogGuard::~LogGuard() {
  release();
}

void LogGuard::release() {
  if (!pipeline_) return;
  uninstall_sink(pipeline_.get());
  pipeline_->stop();
  pipeline_.reset();
}

std::expected<LogGuard, std::string> init_logging(const fs::path& directory,
                                                  PipelineOptions options) {
  const char* value = nullptr;
  if (options.filter_value) {
    value = options.filter_value->c_str();
  } else {
    value = std::getenv(std::string(kFilterVariable).c_str());
  }
  Filter filter = filter_from_variable(value);

  std::shared_ptr<const Clock> clock = options.clock;
  if (!clock) clock = std::make_shared<SystemClock>();
  auto file = std::make_unique<DailyFile>(directory, *clock);
  if (auto opened = file->open_day(clock->now()); !opened) {
    return std::unexpected("initializing rolling file appender failed: " + opened.error());
  }

  auto pipeline = std::make_shared<Pipeline>(filter, clock, options.stderr_fd, options.queue_lines,
                                             std::move(file));
  if (auto started = pipeline->start(); !started) return std::unexpected(started.error());
  LogGuard guard(pipeline);
  if (!install_sink(pipeline)) {
    return std::unexpected("a process-wide logging pipeline is already installed");
  }
  if (options.bridge) {
    if (auto bridged = options.bridge(filter.most_verbose()); !bridged) {
      return std::unexpected(bridged.error());
    }
  }
  return guard;
}

}  // namespace tamberlow::common::log
