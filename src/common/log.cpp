#include "tamberlow/common/log.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <iterator>
#include <mutex>

#include "tamberlow/common/text.hpp"

namespace tamberlow::common::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<Sink> current_sink;
std::atomic<bool> have_sink{false};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The ANSI colour of each level: purple, blue, green, yellow, red.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "35";
    case Level::Debug:
      return "34";
    case Level::Info:
      return "32";
    case Level::Warn:
      return "33";
    case Level::Error:
      return "31";
  }
  return "0";
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto directive = trim_ascii(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      filter.default_level_ = *level;
      continue;
    }
    const auto target = trim_ascii(directive.substr(0, eq));
    auto level = parse_level(trim_ascii(directive.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    filter.directives_.emplace_back(std::string(target), *level);
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  Level threshold = default_level_;
  size_t best = 0;
  for (const auto& [prefix, directive_level] : directives_) {
    if (target.starts_with(prefix) && prefix.size() >= best) {
      best = prefix.size();
      threshold = directive_level;
    }
  }
  return level >= threshold;
}

Level Filter::most_verbose() const {
  Level most = default_level_;
  for (const auto& [prefix, level] : directives_) most = std::min(most, level);
  return most;
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> next) {
  std::lock_guard lock(sink_mutex);
  have_sink.store(next != nullptr, std::memory_order_release);
  return std::exchange(current_sink, std::move(next));
}

bool install_sink(std::shared_ptr<Sink> next) {
  std::lock_guard lock(sink_mutex);
  if (current_sink) return false;
  have_sink.store(next != nullptr, std::memory_order_release);
  current_sink = std::move(next);
  return true;
}

void uninstall_sink(const Sink* sink) {
  std::lock_guard lock(sink_mutex);
  if (current_sink.get() != sink) return;
  have_sink.store(false, std::memory_order_release);
  current_sink.reset();
}

bool enabled(Level level, std::string_view target) {
  if (!have_sink.load(std::memory_order_acquire)) return false;
  auto s = sink();
  return s && s->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields) {
  auto s = sink();
  if (!s || !s->enabled(level, target)) return;
  s->write(Event{level, target, message, std::move(fields)});
}

std::string escape_log_text(std::string_view text) {
  if (!contains_control(text) && is_valid_utf8(text)) return std::string(text);
  const std::string clean = lossy_utf8(text);
  std::string out;
  out.reserve(clean.size() + 8);
  for (size_t i = 0; i < clean.size(); ++i) {
    const auto byte = static_cast<unsigned char>(clean[i]);
    unsigned code = byte;
    if (byte == 0xC2 && i + 1 < clean.size()) {
      const auto next = static_cast<unsigned char>(clean[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code = next;
        ++i;
      }
    }
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", code);
    } else {
      out.push_back(clean[i]);
    }
  }
  return out;
}

std::string format_line(const Event& event, Timestamp at, bool colour) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  const std::string_view level = level_name(event.level);
  std::string line = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
      time.minutes().count(), time.seconds().count(), time.subseconds().count());
  if (colour) {
    fmt::format_to(std::back_inserter(line), "\x1b[{}m{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ",
                   level_colour(event.level), level, event.target);
  } else {
    fmt::format_to(std::back_inserter(line), "{:>5} {}: ", level, event.target);
  }
  line += escape_log_text(event.message);
  for (const auto& field : event.fields) {
    fmt::format_to(std::back_inserter(line), " {}={}", field.name, escape_log_text(field.value));
  }
  return line;
}

std::string format_line(const Event& event) {
  return format_line(event,
                     time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

void MemorySink::write(const Event& event) {
  Record record{event.level, std::string(event.target), std::string(event.message), {}};
  for (const auto& f : event.fields) record.fields.emplace_back(std::string(f.name), f.value);
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

std::vector<MemorySink::Record> MemorySink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool MemorySink::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& r : records_)
    if (r.message == message) return true;
  return false;
}

}  // namespace tamberlow::common::log
