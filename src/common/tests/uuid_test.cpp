#include "tamberlow/common/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <unordered_set>
#include <vector>

namespace tamberlow::common {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCanonical = "0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6";

struct FormCase {
  const char* text;
  bool accepted;
};

class UuidParseTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(UuidParseTest, ReadsStandardForms) {
  const FormCase& c = GetParam();
  auto parsed = Uuid::parse(c.text);
  ASSERT_EQ(parsed.has_value(), c.accepted) << c.text;
  if (c.accepted) {
    EXPECT_EQ(parsed->to_string(), kCanonical);
  } else {
    EXPECT_FALSE(Uuid::parse_checked(c.text).error().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UuidParseTest,
    ::testing::Values(FormCase{"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6", true},
                      FormCase{"0192F3A4-5B6C-7D8E-9FA0-B1C2D3E4F5A6", true},
                      FormCase{"0192f3a45b6c7d8e9fa0b1c2d3e4f5a6", true},
                      FormCase{"0192F3A45B6C7D8E9FA0B1C2D3E4F5A6", true},
                      FormCase{"{0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6}", true},
                      FormCase{"urn:uuid:0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6", true},
                      FormCase{"URN:UUID:0192F3A4-5B6C-7D8E-9FA0-B1C2D3E4F5A6", true},
                      FormCase{"", false}, FormCase{"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a", false},
                      FormCase{"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a67", false},
                      FormCase{"0192f3a45-b6c-7d8e-9fa0-b1c2d3e4f5a6", false},
                      FormCase{"0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5ag", false},
                      FormCase{"0192f3a4+5b6c+7d8e+9fa0+b1c2d3e4f5a6", false},
                      FormCase{"0192f3a4-5b6c-7d8e-9fa0b1c2-d3e4f5a6", false},
                      FormCase{"0192f3a45b6c7d8e9fa0b1c2d3e4f5a-", false},
                      FormCase{"{0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6)", false},
                      FormCase{"(0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6}", false},
                      FormCase{"{0192f3a45b6c7d8e9fa0b1c2d3e4f5a6}", false},
                      FormCase{"urn:uid:00192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6", false},
                      FormCase{"urn:uuid:0192f3a45b6c7d8e9fa0b1c2d3e4f5a6", false},
                      FormCase{" 0192f3a4-5b6c-7d8e-9fa0-b1c2d3e4f5a6", false}));

TEST(Uuid, NilAndVersion) {
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_EQ(Uuid::nil().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid::nil().version(), 0);
  EXPECT_EQ(Uuid::parse(kCanonical)->version(), 7);
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
}

void expect_rfc_variant(const Uuid& id) {
  EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80) << id.to_string();
}

TEST(Uuid, V4HasVersionVariantAndRoundTrips) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    expect_rfc_variant(id);
    EXPECT_EQ(Uuid::parse(id.to_string()), id);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Uuid, V7InARowAreVersion7AndSortInCreationOrder) {
  std::vector<Uuid> ids;
  ids.reserve(10'000);
  auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  for (int i = 0; i < 10'000; ++i) ids.push_back(Uuid::v7());
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i].version(), 7);
    expect_rfc_variant(ids[i]);
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << i;
      // Text order agrees with byte order, which the store relies on.
      ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
    }
  }
  int64_t first_ms = 0;
  for (int b = 0; b < 6; ++b) first_ms = first_ms << 8 | ids.front().bytes()[b];
  EXPECT_GE(first_ms, before.time_since_epoch().count());
  EXPECT_LE(first_ms, before.time_since_epoch().count() + 60'000);
}

TEST(Uuid, V7FromManyThreadsIsUnique) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Uuid::v7());
    });
  }
  for (auto& thread : threads) thread.join();
  std::unordered_set<Uuid> all;
  for (const auto& list : made) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

int64_t time_field(const Uuid& id) {
  int64_t ms = 0;
  for (int b = 0; b < 6; ++b) ms = ms << 8 | id.bytes()[b];
  return ms;
}

TEST(UuidV7Generator, StaysIncreasingWhenTheClockStandsStillOrStepsBack) {
  using Ms = std::chrono::sys_time<std::chrono::milliseconds>;
  UuidV7Generator generator;
  Uuid first = generator.next(Ms{1'700'000'000'000ms});
  EXPECT_EQ(time_field(first), 1'700'000'000'000);
  Uuid previous = first;
  for (Ms now : {Ms{1'700'000'000'000ms}, Ms{1'700'000'000'000ms}, Ms{1'699'999'999'000ms},
                 Ms{1'700'000'000'000ms}}) {
    Uuid id = generator.next(now);
    EXPECT_LT(previous, id);
    EXPECT_EQ(time_field(id), 1'700'000'000'000);
    previous = id;
  }
  Uuid later = generator.next(Ms{1'700'000'000'005ms});
  EXPECT_LT(previous, later);
  EXPECT_EQ(time_field(later), 1'700'000'000'005);
}

// Random bytes are kept per thread between ids; a forked child that went on from its parent's
// block would make the very ids its parent makes next.
TEST(UuidV7Generator, ForkedChildDrawsOtherIdsThanItsParent) {
  using Ms = std::chrono::sys_time<std::chrono::milliseconds>;
  const Ms now{1'700'000'000'000ms};
  UuidV7Generator generator;
  (void)generator.next(now);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid id = generator.next(now);
    const bool written = ::write(pipe_fds[1], id.bytes().data(), id.bytes().size()) ==
                         static_cast<ssize_t>(id.bytes().size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  const Uuid parent_id = generator.next(now);
  Uuid::Bytes child_bytes{};
  const auto got = ::read(pipe_fds[0], child_bytes.data(), child_bytes.size());
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(child_bytes.size()));
  EXPECT_NE(Uuid{child_bytes}, parent_id);
}

}  // namespace
}  // namespace tamberlow::common
