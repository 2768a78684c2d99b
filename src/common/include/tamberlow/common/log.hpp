#pragma once

// Levelled, structured logging: an event has a level, a target (the emitting module, e.g.
// "proxy_core::engine"), a short lower-case message and named fields. Events go to the one
// process-wide sink; until one is installed they are discarded, which is what the helper modes
// of the program want.

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/common/time.hpp"

namespace tamberlow::common::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
  std::string_view name;
  std::string value;

  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::vector<Field> fields;
};

// Which events pass: a list of directives, each a bare level (for every target) or
// "target=level" (for every target that begins with that text); the longest matching prefix wins.
class Filter {
 public:
  // Parses a comma-separated directive list; nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that passes for any target.
  Level most_verbose() const;

 private:
  Level default_level_ = Level::Error;
  std::vector<std::pair<std::string, Level>> directives_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Event& event) = 0;
};

// Installs the process-wide sink (nullptr uninstalls); returns the one it replaced.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
// Installs `sink` only when none is installed; false (and nothing changes) otherwise.
bool install_sink(std::shared_ptr<Sink> sink);
// Uninstalls the process-wide sink if it is `sink`.
void uninstall_sink(const Sink* sink);
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

// One text line: "2026-01-31T08:05:09.120Z  WARN proxy_core::engine: proxy accept failed error=..."
// Messages and field values carry peers' texts, so their controls (C0, DEL, C1) are escaped and
// malformed UTF-8 made U+FFFD: every event stays one line and no escape sequence reaches a
// terminal. `colour` wraps the level in ANSI colours.
std::string format_line(const Event& event, Timestamp at, bool colour = false);
std::string format_line(const Event& event);

// `text` made safe for one log line: malformed UTF-8 as U+FFFD, `\n \r \t` short and the other
// controls as `\u{1b}`. Text without either comes back unchanged.
std::string escape_log_text(std::string_view text);

inline void trace(std::string_view target, std::string_view message, std::vector<Field> f = {}) {
  if (enabled(Level::Trace, target)) emit(Level::Trace, target, message, std::move(f));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> f = {}) {
  if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, std::move(f));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> f = {}) {
  if (enabled(Level::Info, target)) emit(Level::Info, target, message, std::move(f));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> f = {}) {
  if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, std::move(f));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> f = {}) {
  if (enabled(Level::Error, target)) emit(Level::Error, target, message, std::move(f));
}

// Keeps every event in memory; for tests.
class MemorySink : public Sink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  explicit MemorySink(Level level = Level::Trace) : level_(level) {}
  bool enabled(Level level, std::string_view) const override { return level >= level_; }
  void write(const Event& event) override;
  std::vector<Record> records() const;
  bool contains(std::string_view message) const;

 private:
  Level level_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace tamberlow::common::log
