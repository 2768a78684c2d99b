#include "tamberlow/common/time.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamberlow::common {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

Timestamp at(int y, unsigned m, unsigned d, hours h, minutes mi, seconds s,
             nanoseconds frac = 0ns) {
  return sys_days{year{y} / month{m} / day{d}} + h + mi + s + frac;
}

struct FormatCase {
  const char* name;
  Timestamp t;
  const char* stored;
  const char* json;
};

class TimeFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(TimeFormatTest, StoredAndJsonForms) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(format_stored_time(c.t), c.stored);
  EXPECT_EQ(format_json_time(c.t), c.json);
  // Both forms read back: the JSON form exactly, the stored form cut to milliseconds.
  EXPECT_EQ(parse_rfc3339(c.json), c.t);
  EXPECT_EQ(parse_rfc3339(c.stored), floor<milliseconds>(c.t));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeFormatTest,
    ::testing::Values(FormatCase{"Millis", at(2026, 1, 31, 8h, 5min, 9s, 120ms),
                                 "2026-01-31T08:05:09.120Z", "2026-01-31T08:05:09.120Z"},
                      FormatCase{"WholeSecond", at(2026, 1, 31, 8h, 5min, 9s),
                                 "2026-01-31T08:05:09.000Z", "2026-01-31T08:05:09Z"},
                      FormatCase{"CutNotRounded", at(2026, 12, 31, 23h, 59min, 59s, 999'999us),
                                 "2026-12-31T23:59:59.999Z", "2026-12-31T23:59:59.999999Z"},
                      FormatCase{"Micros", at(2026, 1, 1, 0h, 0min, 0s, 1us),
                                 "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000001Z"},
                      FormatCase{"Nanos", at(2024, 2, 29, 12h, 0min, 0s, 1ns),
                                 "2024-02-29T12:00:00.000Z", "2024-02-29T12:00:00.000000001Z"},
                      FormatCase{"Epoch", Timestamp{}, "1970-01-01T00:00:00.000Z",
                                 "1970-01-01T00:00:00Z"},
                      FormatCase{"BeforeEpoch", at(1969, 12, 31, 23h, 59min, 59s, 500ms),
                                 "1969-12-31T23:59:59.500Z", "1969-12-31T23:59:59.500Z"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TimeFormat, StoredFormIsFixedWidthAndSortsInTimeOrder) {
  std::vector<Timestamp> times = {at(1999, 12, 31, 23h, 59min, 59s, 999ms),
                                  at(2000, 1, 1, 0h, 0min, 0s), at(2000, 1, 1, 0h, 0min, 0s, 1ms),
                                  at(2026, 1, 31, 8h, 5min, 9s, 120ms)};
  for (size_t i = 0; i < times.size(); ++i) {
    EXPECT_EQ(format_stored_time(times[i]).size(), 24u);
    if (i > 0) {
      EXPECT_LT(format_stored_time(times[i - 1]), format_stored_time(times[i]));
    }
  }
}

TEST(TimeFormat, UtcSecondsForm) {
  EXPECT_EQ(format_utc_seconds(at(2026, 1, 31, 8h, 5min, 9s, 999ms)), "2026-01-31 08:05:09 UTC");
}

struct ParseCase {
  const char* text;
  std::optional<Timestamp> expected;
};

class TimeParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TimeParseTest, Parses) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

const Timestamp kNoon = at(2026, 1, 31, 12h, 0min, 0s);

INSTANTIATE_TEST_SUITE_P(
    Accepted, TimeParseTest,
    ::testing::Values(ParseCase{"2026-01-31T12:00:00Z", kNoon},
                      ParseCase{"2026-01-31T13:00:00+01:00", kNoon},
                      ParseCase{"2026-01-31T06:30:00-05:30", kNoon},
                      ParseCase{"2026-02-01T00:00:00+12:00", kNoon},
                      ParseCase{"2026-01-31T12:00:00+00:00", kNoon},
                      ParseCase{"2026-01-31t12:00:00z", kNoon},
                      ParseCase{"2026-01-31 12:00:00Z", kNoon},
                      ParseCase{"2026-01-31T12:00:00.5Z", kNoon + 500ms},
                      ParseCase{"2026-01-31T12:00:00.123456789Z", kNoon + 123'456'789ns},
                      // Digits past nanoseconds are cut, not rounded.
                      ParseCase{"2026-01-31T12:00:00.9999999999999Z", kNoon + 999'999'999ns},
                      ParseCase{"2026-01-31T13:00:00.25+01:00", kNoon + 250ms},
                      ParseCase{"2024-02-29T00:00:00Z", at(2024, 2, 29, 0h, 0min, 0s)}));

INSTANTIATE_TEST_SUITE_P(Refused, TimeParseTest,
                         ::testing::Values(ParseCase{"", std::nullopt},
                                           ParseCase{"2026-01-31", std::nullopt},
                                           ParseCase{"2026-01-31T12:00:00", std::nullopt},
                                           ParseCase{"2026-01-31T12:00Z", std::nullopt},
                                           ParseCase{"2026-01-31T12:00:00.Z", std::nullopt},
                                           ParseCase{"2026-01-31T12:00:00+0100", std::nullopt},
                                           ParseCase{"2026-01-31T12:00:00+01", std::nullopt},
                                           ParseCase{"2026-01-31T12:00:00+24:00", std::nullopt},
                                           ParseCase{"2026-01-31T12:00:00Z ", std::nullopt},
                                           ParseCase{" 2026-01-31T12:00:00Z", std::nullopt},
                                           ParseCase{"2026-1-31T12:00:00Z", std::nullopt},
                                           ParseCase{"2026-13-01T12:00:00Z", std::nullopt},
                                           ParseCase{"2026-00-01T12:00:00Z", std::nullopt},
                                           ParseCase{"2025-02-29T12:00:00Z", std::nullopt},
                                           ParseCase{"2026-04-31T12:00:00Z", std::nullopt},
                                           ParseCase{"2026-01-31T24:00:00Z", std::nullopt},
                                           ParseCase{"2026-01-31T12:60:00Z", std::nullopt},
                                           ParseCase{"2026-01-31T23:59:60Z", std::nullopt},
                                           ParseCase{"2026-01-31X12:00:00Z", std::nullopt},
                                           ParseCase{"9999-12-31T23:59:59Z", std::nullopt},
                                           ParseCase{"0001-01-01T00:00:00Z", std::nullopt}));

TEST(TimeParse, ReasonsNameTheFault) {
  EXPECT_EQ(parse_rfc3339_checked("2026-01-31").error(), "premature end of input");
  EXPECT_EQ(parse_rfc3339_checked("2026-01-31T12:00:00Q").error(),
            "input contains invalid characters");
  EXPECT_EQ(parse_rfc3339_checked("2026-02-30T12:00:00Z").error(), "input is out of range");
  EXPECT_EQ(parse_rfc3339_checked("2026-01-31T12:00:00Zjunk").error(), "trailing input");
}

}  // namespace
}  // namespace tamberlow::common
