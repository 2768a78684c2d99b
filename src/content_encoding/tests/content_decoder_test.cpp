#include "tamberlow/content_encoding/content_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tamberlow::content_encoding {
namespace {

using testing::TempDir;
using testing::to_bytes;

using Encoder = std::function<Bytes(const Bytes&, const TempDir&)>;

Encoder tool(std::string command) {
  return [command](const Bytes& payload, const TempDir& dir) {
    return testing::run_filter(command, payload, dir);
  };
}

Encoder with_zlib(Bytes (*encode)(const Bytes&)) {
  return [encode](const Bytes& payload, const TempDir&) { return encode(payload); };
}

struct CodingCase {
  std::string name;
  std::string header;
  Encoder encode;
};

// Short parameter texts keep the discovered test names readable.
void PrintTo(const CodingCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<CodingCase> coding_cases() {
  return {
      {"GzipTool", "gzip", tool("gzip -c")},
      {"GzipZlib", "x-gzip", with_zlib(testing::gzip_member)},
      {"DeflateZlibWrapped", "deflate", with_zlib(testing::zlib_wrapped)},
      {"DeflateRaw", "deflate", with_zlib(testing::raw_deflate)},
      {"BrotliTool", "br", tool("brotli -c")},
      {"ZstdTool", "zstd", tool("zstd -q -c")},
  };
}

// Names each instantiated case after its `name` member.
template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

struct Streamed {
  Bytes output;
  std::optional<ContentEncodingError> error;
};

// Feeds `input` in chunks of `chunk` bytes the way body capture does: take after every push,
// then finish and take the rest.
Streamed stream(ContentDecoder& decoder, const Bytes& input, std::size_t chunk) {
  Streamed result;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const std::size_t n = std::min(chunk, input.size() - at);
    auto pushed = decoder.push(std::span(input).subspan(at, n));
    Bytes piece = decoder.take_output();
    result.output.insert(result.output.end(), piece.begin(), piece.end());
    if (!pushed) {
      result.error = pushed.error();
      return result;
    }
  }
  auto finished = decoder.finish();
  Bytes last = decoder.take_output();
  result.output.insert(result.output.end(), last.begin(), last.end());
  if (!finished) result.error = finished.error();
  return result;
}

// --- choosing the decoder --------------------------------------------------------------------

struct HeaderCase {
  std::string value;
  std::optional<Coding> coding;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << "'" << c.value << "'";
}

class FromHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FromHeaderTest, ChoosesTheSingleCoding) {
  const HeaderCase& c = GetParam();
  auto decoder = ContentDecoder::from_header(c.value, ContentDecoder::kNoLimit);
  ASSERT_EQ(decoder.has_value(), c.coding.has_value()) << "'" << c.value << "'";
  if (decoder) {
    EXPECT_EQ(decoder->coding(), *c.coding) << "'" << c.value << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, FromHeaderTest,
    ::testing::Values(
        HeaderCase{"gzip", Coding::Gzip}, HeaderCase{"  x-gzip  ", Coding::Gzip},
        HeaderCase{"Identity, GZIP", Coding::Gzip}, HeaderCase{"gzip, identity,", Coding::Gzip},
        HeaderCase{",, gzip ,identity", Coding::Gzip}, HeaderCase{"deflate", Coding::Deflate},
        HeaderCase{"Br", Coding::Brotli}, HeaderCase{"zstd", Coding::Zstd},
        HeaderCase{"X-ZSTD", Coding::Zstd}, HeaderCase{"\tzstd\r\n", Coding::Zstd},
        // No-break space, ideographic space and medium mathematical space.
        HeaderCase{"\xC2\xA0"
                   "br\xE3\x80\x80",
                   Coding::Brotli},
        HeaderCase{"gzip\xE2\x81\x9F", Coding::Gzip}, HeaderCase{"identity", std::nullopt},
        HeaderCase{"", std::nullopt}, HeaderCase{" , identity, ", std::nullopt},
        HeaderCase{"gzip, br", std::nullopt}, HeaderCase{"gzip, gzip", std::nullopt},
        HeaderCase{"compress", std::nullopt}, HeaderCase{"gzip;q=1", std::nullopt},
        HeaderCase{"g zip", std::nullopt},
        // A non-ASCII letter is not lower-cased into a coding name.
        HeaderCase{"\xC3\x89zstd", std::nullopt}));

// --- round trips through every coding --------------------------------------------------------

class RoundTripTest : public ::testing::TestWithParam<CodingCase> {
 protected:
  TempDir dir_;
};

TEST_P(RoundTripTest, DecodesInOneCallAndInAnyChunking) {
  const CodingCase& c = GetParam();
  const std::vector<Bytes> payloads = {{},
                                       to_bytes("hello"),
                                       testing::text_payload(300 * 1024),
                                       testing::random_payload(100 * 1024)};
  for (const Bytes& payload : payloads) {
    SCOPED_TRACE("payload of " + std::to_string(payload.size()) + " bytes");
    const Bytes encoded = c.encode(payload, dir_);

    auto whole = ContentDecoder::decode_limited(c.header, encoded, ContentDecoder::kNoLimit);
    ASSERT_TRUE(whole.has_value());
    EXPECT_FALSE(whole->truncated);
    EXPECT_TRUE(whole->bytes == payload);

    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, encoded.size()}) {
      if (chunk == 0) continue;
      SCOPED_TRACE("chunks of " + std::to_string(chunk));
      auto decoder = ContentDecoder::from_header(c.header, ContentDecoder::kNoLimit);
      ASSERT_TRUE(decoder.has_value());
      Streamed streamed = stream(*decoder, encoded, chunk);
      EXPECT_FALSE(streamed.error.has_value()) << streamed.error->message;
      EXPECT_TRUE(streamed.output == payload);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codings, RoundTripTest, ::testing::ValuesIn(coding_cases()),
                         case_name<CodingCase>);

// --- the output limit ------------------------------------------------------------------------

struct LimitCase {
  std::string name;
  std::size_t payload_size;
  std::size_t limit;
  std::size_t expected_size;
  bool truncated;
};

class LimitTest : public ::testing::TestWithParam<CodingCase> {
 protected:
  TempDir dir_;
};

TEST_P(LimitTest, CutsAtTheLimitAndFlagsOnlyARealCut) {
  const CodingCase& c = GetParam();
  constexpr std::size_t kSize = 100'000;
  const std::vector<LimitCase> cases = {
      {"limit 0 on a non-empty payload", kSize, 0, 0, true},
      {"limit 0 on a payload that decodes to nothing", 0, 0, 0, false},
      {"output exactly at the limit", kSize, kSize, kSize, false},
      {"output one past the limit", kSize + 1, kSize, kSize, true},
      {"output well under the limit", kSize, kSize * 4, kSize, false},
      {"output a buffer past the limit", kSize + ContentDecoder::kBufferSize, kSize, kSize, true},
  };
  for (const LimitCase& l : cases) {
    SCOPED_TRACE(l.name);
    const Bytes payload = testing::text_payload(l.payload_size);
    auto decoded = ContentDecoder::decode_limited(c.header, c.encode(payload, dir_), l.limit);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->truncated, l.truncated);
    ASSERT_EQ(decoded->bytes.size(), l.expected_size);
    EXPECT_TRUE(std::equal(decoded->bytes.begin(), decoded->bytes.end(), payload.begin()));
  }
}

TEST_P(LimitTest, StreamingStopsOncePastTheLimitAndRefusesToFinish) {
  const CodingCase& c = GetParam();
  const Bytes payload = testing::text_payload(1 << 20);
  const Bytes encoded = c.encode(payload, dir_);
  constexpr std::size_t kLimit = 10'000;

  auto decoder = ContentDecoder::from_header(c.header, kLimit);
  ASSERT_TRUE(decoder.has_value());
  ASSERT_TRUE(decoder->push(encoded).has_value());
  EXPECT_TRUE(decoder->limit_exceeded());
  const Bytes out = decoder->take_output();
  EXPECT_GT(out.size(), kLimit);
  EXPECT_LE(out.size(), kLimit + ContentDecoder::kBufferSize);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), payload.begin()));

  // Input after the cut is ignored; the unchecked rest means the stream cannot end cleanly.
  EXPECT_TRUE(decoder->push(encoded).has_value());
  EXPECT_TRUE(decoder->take_output().empty());
  auto finished = decoder->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message, "decoded output exceeds the limit");
}

INSTANTIATE_TEST_SUITE_P(Codings, LimitTest, ::testing::ValuesIn(coding_cases()),
                         case_name<CodingCase>);

// --- gzip members and deflate framing --------------------------------------------------------

class FramingTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(FramingTest, GzipMembersDecodeJoined) {
  const Bytes a = to_bytes("first member\n");
  const Bytes b = testing::text_payload(70'000);
  Bytes body = testing::gzip_member(a);
  const Bytes empty_member = testing::gzip_member({});
  const Bytes tool_member = testing::run_filter("gzip -c", b, dir_);
  body.insert(body.end(), empty_member.begin(), empty_member.end());
  body.insert(body.end(), tool_member.begin(), tool_member.end());
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());

  auto decoded = ContentDecoder::decode_limited("gzip", body, ContentDecoder::kNoLimit);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->truncated);
  EXPECT_TRUE(decoded->bytes == joined);
}

TEST_F(FramingTest, DeflateIsReadAsZlibOnlyWithAZlibHeader) {
  const Bytes payload = testing::text_payload(5000);
  const Bytes wrapped = testing::zlib_wrapped(payload);
  const Bytes raw = testing::raw_deflate(payload);
  ASSERT_TRUE(std::equal(raw.begin(), raw.end(), wrapped.begin() + 2))
      << "the zlib stream is the raw stream behind a two-byte header";

  // The raw stream fed through the zlib framing would fail the header check, and the wrapped
  // one through the raw framing would fail its first block: both decoding proves the choice.
  for (const Bytes* body : {&wrapped, &raw}) {
    auto decoded = ContentDecoder::decode_limited("deflate", *body, ContentDecoder::kNoLimit);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->truncated);
    EXPECT_TRUE(decoded->bytes == payload);
  }
}

TEST_F(FramingTest, DeflateUndecidedAfterOneByteEndsEmpty) {
  auto decoded = ContentDecoder::decode_limited("deflate", to_bytes("x"), 1000);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->truncated);
  EXPECT_TRUE(decoded->bytes.empty());

  auto decoder = ContentDecoder::from_header("deflate", ContentDecoder::kNoLimit);
  ASSERT_TRUE(decoder.has_value());
  ASSERT_TRUE(decoder->push(to_bytes("x")).has_value());
  EXPECT_TRUE(decoder->take_output().empty());
  EXPECT_TRUE(decoder->finish().has_value());
}

TEST_F(FramingTest, EmptyBodyDecodesToNothingForEveryCoding) {
  for (const char* header : {"gzip", "deflate", "br", "zstd"}) {
    SCOPED_TRACE(header);
    auto decoded = ContentDecoder::decode_limited(header, Bytes{}, 100);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_FALSE(decoded->truncated);
    EXPECT_TRUE(decoded->bytes.empty());
  }
}

// --- broken streams --------------------------------------------------------------------------

struct BrokenCase {
  std::string name;
  std::string header;
  // Makes the body from the payload.
  std::function<Bytes(const Bytes&, const TempDir&)> make;
  // The streaming error, exactly; empty to accept any.
  std::string error;
  // Whether decode_limited keeps a truncated prefix (else it gives nothing).
  bool keeps_prefix;
};

Bytes cut_end(Bytes bytes, std::size_t n) {
  bytes.resize(bytes.size() - std::min(n, bytes.size()));
  return bytes;
}

Bytes first(Bytes bytes, std::size_t n) {
  bytes.resize(std::min(n, bytes.size()));
  return bytes;
}

void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<BrokenCase> broken_cases() {
  const std::string checksum = "corrupt gzip stream does not have a matching checksum";
  return {
      {"GzipTrailerCut", "gzip",
       [](const Bytes& p, const TempDir& d) { return cut_end(tool("gzip -c")(p, d), 3); }, checksum,
       true},
      {"GzipCrcWrong", "gzip",
       [](const Bytes& p, const TempDir&) {
         Bytes body = testing::gzip_member(p);
         body[body.size() - 8] ^= 0x01;
         return body;
       },
       checksum, true},
      {"GzipLengthWrong", "gzip",
       [](const Bytes& p, const TempDir&) {
         Bytes body = testing::gzip_member(p);
         body[body.size() - 1] ^= 0x01;
         return body;
       },
       checksum, true},
      {"GzipCutInHeader", "gzip",
       [](const Bytes& p, const TempDir&) { return first(testing::gzip_member(p), 6); }, checksum,
       false},
      {"GzipNotGzip", "gzip", [](const Bytes& p, const TempDir&) { return p; },
       "incorrect header check", false},
      {"GzipGarbageAfterMember", "gzip",
       [](const Bytes& p, const TempDir&) {
         Bytes body = testing::gzip_member(p);
         body.insert(body.end(), {'j', 'u', 'n', 'k'});
         return body;
       },
       "incorrect header check", true},
      {"DeflateCut", "deflate",
       [](const Bytes& p, const TempDir&) { return cut_end(testing::raw_deflate(p), 200); },
       "unexpected end of deflate stream", true},
      {"DeflateTrailingData", "deflate",
       [](const Bytes& p, const TempDir&) {
         Bytes body = testing::zlib_wrapped(p);
         body.push_back(0);
         return body;
       },
       "trailing data after the end of the deflate stream", true},
      {"ZstdCut", "zstd",
       [](const Bytes& p, const TempDir& d) { return cut_end(tool("zstd -q -c")(p, d), 100); },
       "incomplete frame", true},
      {"ZstdCutInHeader", "zstd",
       [](const Bytes& p, const TempDir& d) { return first(tool("zstd -q -c")(p, d), 3); },
       "incomplete frame", false},
      {"ZstdNotZstd", "zstd", [](const Bytes& p, const TempDir&) { return p; }, "", false},
      {"BrotliCut", "br",
       [](const Bytes& p, const TempDir& d) { return cut_end(tool("brotli -c")(p, d), 100); },
       "unexpected end of brotli stream", true},
      {"BrotliTrailingData", "br",
       [](const Bytes& p, const TempDir& d) {
         Bytes body = tool("brotli -c")(p, d);
         body.push_back(0);
         return body;
       },
       "Invalid Data", true},
      {"BrotliCorruptAtStart", "br", [](const Bytes&, const TempDir&) { return Bytes(64, 0xff); },
       "Invalid Data", false},
  };
}

class BrokenStreamTest : public ::testing::TestWithParam<BrokenCase> {
 protected:
  TempDir dir_;
  // Large enough that every coding emits output before its end.
  Bytes payload_ = testing::text_payload(400 * 1024);
};

TEST_P(BrokenStreamTest, KeepsTheDecodedPrefixOrGivesNothing) {
  const BrokenCase& c = GetParam();
  const Bytes body = c.make(payload_, dir_);

  auto decoded = ContentDecoder::decode_limited(c.header, body, ContentDecoder::kNoLimit);
  if (!c.keeps_prefix) {
    EXPECT_FALSE(decoded.has_value());
    return;
  }
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->truncated);
  ASSERT_FALSE(decoded->bytes.empty());
  ASSERT_LE(decoded->bytes.size(), payload_.size());
  EXPECT_TRUE(std::equal(decoded->bytes.begin(), decoded->bytes.end(), payload_.begin()));
}

TEST_P(BrokenStreamTest, StreamingReportsTheErrorAndKeepsReportingIt) {
  const BrokenCase& c = GetParam();
  const Bytes body = c.make(payload_, dir_);
  auto decoder = ContentDecoder::from_header(c.header, ContentDecoder::kNoLimit);
  ASSERT_TRUE(decoder.has_value());

  Streamed streamed = stream(*decoder, body, 4096);
  ASSERT_TRUE(streamed.error.has_value());
  if (!c.error.empty()) {
    EXPECT_EQ(streamed.error->message, c.error);
  }
  EXPECT_TRUE(std::equal(streamed.output.begin(), streamed.output.end(), payload_.begin()));

  auto again = decoder->push(to_bytes("more"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, streamed.error->message);
  EXPECT_FALSE(decoder->finish().has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenStreamTest, ::testing::ValuesIn(broken_cases()),
                         case_name<BrokenCase>);

TEST(DecodeLimitedTest, UndecodableHeaderGivesNothingEvenForAValidBody) {
  const Bytes body = testing::gzip_member(to_bytes("payload"));
  for (const char* header : {"compress", "gzip, br", "identity", ""}) {
    EXPECT_FALSE(ContentDecoder::decode_limited(header, body, 1000).has_value()) << header;
  }
}

}  // namespace
}  // namespace tamberlow::content_encoding
