#include "tamberlow/common/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace tamberlow::common {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

struct Parts {
  int year;
  unsigned month;
  unsigned day;
  int64_t hour;
  int64_t minute;
  int64_t second;
  int64_t nanos;
};

Parts split(Timestamp t) {
  auto day_point = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day_point};
  int64_t in_day = (t - day_point).count();
  int64_t secs = in_day / 1'000'000'000;
  return Parts{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               secs / 3600,
               secs / 60 % 60,
               secs % 60,
               in_day % 1'000'000'000};
}

std::string date_time(const Parts& p, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", p.year, p.month, p.day, separator,
                     p.hour, p.minute, p.second);
}

// Reads the fixed fields left to right; the first failure sticks and later reads are no-ops, so
// the parser checks for an error only where it branches.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  void fail(const char* why) {
    if (!error_) error_ = why;
  }

  // The next character, if any, without consuming it.
  std::optional<char> peek() const {
    if (failed() || pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
  }
  bool at_end() const { return pos_ == text_.size(); }

  char next() {
    if (failed()) return '\0';
    if (pos_ == text_.size()) {
      fail("premature end of input");
      return '\0';
    }
    return text_[pos_++];
  }

  // Exactly `width` decimal digits.
  int64_t digits(size_t width) {
    int64_t value = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = next();
      if (failed()) return 0;
      if (!is_digit(c)) {
        fail("input contains invalid characters");
        return 0;
      }
      value = value * 10 + (c - '0');
    }
    return value;
  }

  void expect(char wanted) {
    char c = next();
    if (!failed() && c != wanted) fail("input contains invalid characters");
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

std::string format_stored_time(Timestamp t) {
  Parts p = split(t);
  return fmt::format("{}.{:03}Z", date_time(p, 'T'), p.nanos / 1'000'000);
}

std::string format_json_time(Timestamp t) {
  Parts p = split(t);
  std::string out = date_time(p, 'T');
  if (p.nanos == 0) {
  } else if (p.nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", p.nanos / 1'000'000);
  } else if (p.nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", p.nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", p.nanos);
  }
  out += 'Z';
  return out;
}

std::string format_utc_seconds(Timestamp t) {
  return date_time(split(t), ' ') + " UTC";
}

std::expected<Timestamp, std::string> parse_rfc3339_checked(std::string_view text) {
  Reader r(text);
  int64_t year = r.digits(4);
  r.expect('-');
  int64_t month = r.digits(2);
  r.expect('-');
  int64_t day = r.digits(2);
  char separator = r.next();
  if (!r.failed() && separator != 'T' && separator != 't' && separator != ' ') {
    r.fail("input contains invalid characters");
  }
  int64_t hour = r.digits(2);
  r.expect(':');
  int64_t minute = r.digits(2);
  r.expect(':');
  int64_t second = r.digits(2);

  int64_t nanos = 0;
  if (r.peek() == '.') {
    r.next();
    size_t count = 0;
    while (r.peek() && Reader::is_digit(*r.peek())) {
      char c = r.next();
      if (count < 9) nanos = nanos * 10 + (c - '0');
      ++count;
    }
    if (count == 0)
      r.fail(r.at_end() ? "premature end of input" : "input contains invalid characters");
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }

  int64_t offset_seconds = 0;
  char zone = r.next();
  if (zone == '+' || zone == '-') {
    int64_t offset_hours = r.digits(2);
    r.expect(':');
    int64_t offset_minutes = r.digits(2);
    if (!r.failed() && (offset_hours > 23 || offset_minutes > 59)) r.fail("input is out of range");
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (zone == '-' ? -1 : 1);
  } else if (zone != 'Z' && zone != 'z') {
    r.fail("input contains invalid characters");
  }
  if (!r.failed() && !r.at_end()) r.fail("trailing input");
  if (r.failed()) return std::unexpected(r.error());

  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(year)},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::unexpected("input is out of range");
  }

  int64_t day_count = std::chrono::sys_days{ymd}.time_since_epoch().count();
  int64_t total_seconds = day_count * 86'400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // One second of margin on each side keeps the nanosecond sum below from overflowing.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (total_seconds >= kMaxSeconds || total_seconds <= -kMaxSeconds) {
    return std::unexpected("input is out of range");
  }
  return Timestamp{nanoseconds{total_seconds * 1'000'000'000 + nanos}};
}

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  auto parsed = parse_rfc3339_checked(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace tamberlow::common
