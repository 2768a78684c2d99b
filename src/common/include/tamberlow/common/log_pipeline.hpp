#pragma once

// The desktop application's logging pipeline: one filter, standard error written on the emitting
// thread, and a daily file in the logs folder written by a thread of its own behind a bounded,
// lossy queue, so no thread that logs ever waits for the disk.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::common::log {

inline constexpr std::string_view kFilterVariable = "TAMBERLOW_LOG";
inline constexpr std::string_view kDefaultFilter =
    "info,tamberlow_desktop=debug,traffic_storage=debug";
inline constexpr std::size_t kWriterQueueLines = 128'000;

// The filter a value of the filter variable describes; the default filter when the variable is
// unset, is not UTF-8 or holds any directive that does not parse (the value is ignored whole).
Filter filter_from_variable(const char* value);

// "tamberlow.log.YYYY-MM-DD", the UTC date of `at`.
std::string log_file_name(Timestamp at);

// Installs a bridge from another logging facility, forwarding its records up to `most_verbose`.
using BridgeInstaller = std::function<std::expected<void, std::string>(Level most_verbose)>;

struct PipelineOptions {
  // Dates the file and each line; the system clock when empty.
  std::shared_ptr<const Clock> clock;
  // The filter variable's value; read from the environment when empty.
  std::optional<std::string> filter_value;
  int stderr_fd = 2;
  std::size_t queue_lines = kWriterQueueLines;
  // Run after the pipeline is installed; its error undoes the installation.
  BridgeInstaller bridge;
};

class Pipeline;

// Keeps the pipeline's file output alive. Releasing it (or destroying it) writes every line still
// queued, ends the writer thread and uninstalls the pipeline if it is still the process's sink.
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(std::shared_ptr<Pipeline> pipeline);
  LogGuard(LogGuard&&) noexcept = default;
  LogGuard& operator=(LogGuard&& other) noexcept;
  ~LogGuard();

  void release();
  explicit operator bool() const { return pipeline_ != nullptr; }

 private:
  std::shared_ptr<Pipeline> pipeline_;
};

// Builds the filter, opens the day's file in `directory` (recreating the folder when it is gone),
// starts the writer and installs the pipeline as the process's sink, then the bridge. Fails when
// the file cannot be opened ("initializing rolling file appender failed: ..."), the writer cannot
// start, or a sink (or the bridge) is already installed; nothing stays installed then.
std::expected<LogGuard, std::string> init_logging(const std::filesystem::path& directory,
                                                  PipelineOptions options = {});

}  // namespace tamberlow::common::log
