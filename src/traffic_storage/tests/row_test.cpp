#include "tamberlow/traffic_storage/row.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono;

Timestamp at(sys_days day, nanoseconds since_midnight) {
  return Timestamp(day) + since_midnight;
}

TEST(FormatTimeTest, WritesTwentyFourCharactersAndCutsToMilliseconds) {
  const auto day = sys_days(2026y / January / 31);
  EXPECT_EQ(format_time(at(day, 8h + 5min + 9s + 120ms)), "2026-01-31T08:05:09.120Z");
  // 999,999 microseconds stays in its second.
  EXPECT_EQ(format_time(at(day, 23h + 59min + 59s + 999999us)), "2026-01-31T23:59:59.999Z");
  EXPECT_EQ(format_time(at(day, 0ns)), "2026-01-31T00:00:00.000Z");
}

TEST(ParseTimeTest, ConvertsOffsetsToUtc) {
  auto parsed = parse_time("2026-01-31T09:05:09.120+01:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(format_time(*parsed), "2026-01-31T08:05:09.120Z");
  auto nanos = parse_time("2026-01-31T08:05:09.123456789Z");
  ASSERT_TRUE(nanos);
  EXPECT_EQ(nanos->time_since_epoch().count() % 1000000000, 123456789);
}

TEST(ParseTimeTest, RefusesTextsWithoutTimeOrOffset) {
  for (std::string_view text : {"2026-01-31", "2026-01-31T08:05:09", "yesterday", ""}) {
    auto parsed = parse_time(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), StorageErrorKind::InvalidData);
    EXPECT_EQ(parsed.error().detail().rfind(fmt::format("invalid timestamp '{}': ", text), 0), 0u)
        << parsed.error().detail();
  }
}

TEST(ParseUuidTest, AcceptsEitherCaseAndNamesTheLabelOnFailure) {
  auto upper = parse_uuid("0190B2A4-7C3E-7ABC-8DEF-0123456789AB", "exchange id");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->to_string(), "0190b2a4-7c3e-7abc-8def-0123456789ab");

  auto bad = parse_uuid("not-a-uuid", "approval id");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(bad.error().detail().rfind("invalid approval id 'not-a-uuid': ", 0), 0u);
}

struct NarrowCase {
  std::int64_t value;
  bool u16_ok;
  bool u64_ok;
};

std::ostream& operator<<(std::ostream& out, const NarrowCase& c) {
  return out << c.value;
}

class NarrowingTest : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowingTest, ChecksTheRange) {
  const NarrowCase& c = GetParam();
  auto small = row_u16(c.value, "port");
  ASSERT_EQ(small.has_value(), c.u16_ok);
  if (small) {
    EXPECT_EQ(*small, c.value);
  } else {
    EXPECT_EQ(small.error().kind(), StorageErrorKind::InvalidData);
    EXPECT_EQ(small.error().detail(), fmt::format("invalid port value {}", c.value));
  }
  auto big = row_u64(c.value, "upload size");
  ASSERT_EQ(big.has_value(), c.u64_ok);
  if (big) {
    EXPECT_EQ(static_cast<std::int64_t>(*big), c.value);
  } else {
    EXPECT_EQ(big.error().detail(), fmt::format("negative upload size value {}", c.value));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NarrowingTest,
    ::testing::Values(NarrowCase{0, true, true}, NarrowCase{65535, true, true},
                      NarrowCase{65536, false, true}, NarrowCase{-1, false, false},
                      NarrowCase{std::numeric_limits<std::int64_t>::min(), false, false},
                      NarrowCase{std::numeric_limits<std::int64_t>::max(), false, true}));

TEST(ClampTest, UnsignedCountsAboveTheSignedRangeAreClamped) {
  EXPECT_EQ(clamp_to_i64(0), 0);
  EXPECT_EQ(clamp_to_i64(9223372036854775807ull), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(clamp_to_i64(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tamberlow::traffic_storage
