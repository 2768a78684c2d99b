#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "tamberlow/content_encoding/content_decoder.hpp"
#include "test_support.hpp"

namespace tamberlow::content_encoding {
namespace {

// The limit with which stored bodies are read back.
constexpr std::size_t kLimit = 67'108'864;
// Room for the decoder's own buffers and bookkeeping on top of the limit.
constexpr std::size_t kSlack = 1 << 20;

struct BombCase {
  std::string name;
  std::string header;
  // Writes the compressed zeros to "$OUT".
  std::string pipeline;
};

void PrintTo(const BombCase& c, std::ostream* os) {
  *os << c.name;
}

class BombTest : public ::testing::TestWithParam<BombCase> {
 protected:
  void SetUp() override { bomb_ = testing::run_producer(GetParam().pipeline, dir_); }

  testing::TempDir dir_;
  Bytes bomb_;
};

TEST_P(BombTest, DecodeLimitedStopsAtTheLimitWithoutHoldingTheWholeOutput) {
  testing::reset_peak_heap_bytes();
  const std::size_t before = testing::live_heap_bytes();
  auto decoded = ContentDecoder::decode_limited(GetParam().header, bomb_, kLimit);
  const std::size_t peak = testing::peak_heap_bytes() - before;

  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->truncated);
  ASSERT_EQ(decoded->bytes.size(), kLimit);
  EXPECT_TRUE(std::all_of(decoded->bytes.begin(), decoded->bytes.end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_LE(peak, kLimit + kSlack) << "peak heap " << peak;
}

TEST_P(BombTest, OneStreamingPushHoldsAtMostTheLimitAndOneBuffer) {
  auto decoder = ContentDecoder::from_header(GetParam().header, kLimit);
  ASSERT_TRUE(decoder.has_value());
  testing::reset_peak_heap_bytes();
  const std::size_t before = testing::live_heap_bytes();
  ASSERT_TRUE(decoder->push(bomb_).has_value());
  const std::size_t peak = testing::peak_heap_bytes() - before;

  EXPECT_TRUE(decoder->limit_exceeded());
  EXPECT_LE(decoder->take_output().size(), kLimit + ContentDecoder::kBufferSize);
  EXPECT_LE(peak, kLimit + kSlack) << "peak heap " << peak;
}

// A gibibyte of zeros: brotli and zstd squeeze it into a few kilobytes, which the body reader
// takes in a single 8 KiB piece; deflate's ratio is bounded, so a smaller gzip bomb suffices.
INSTANTIATE_TEST_SUITE_P(
    Codings, BombTest,
    ::testing::Values(
        BombCase{"Zstd", "zstd",
                 "dd if=/dev/zero bs=1M count=1024 status=none | zstd -q -c > \"$OUT\""},
        BombCase{"Brotli", "br",
                 "dd if=/dev/zero bs=1M count=1024 status=none | brotli -q 4 -c > \"$OUT\""},
        BombCase{"Gzip", "gzip",
                 "dd if=/dev/zero bs=1M count=256 status=none | gzip -1 -c > \"$OUT\""}),
    [](const ::testing::TestParamInfo<BombCase>& param) { return param.param.name; });

}  // namespace
}  // namespace tamberlow::content_encoding
