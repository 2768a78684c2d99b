#include "tamberlow/websocket_inspector/frame_parser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frame_parser_check.hpp"

namespace tamberlow::websocket_inspector {
namespace {

using Bytes = std::vector<std::uint8_t>;

enum class LengthForm { Short, Medium, Long };

struct WireFrame {
  bool fin = true;
  std::uint8_t opcode = 0x1;
  Bytes payload;
  std::optional<std::array<std::uint8_t, 4>> mask;
  // Medium and Long force the 16- and 64-bit forms whatever the length.
  LengthForm form = LengthForm::Short;
};

Bytes encode(const WireFrame& w) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>((w.fin ? 0x80 : 0) | w.opcode));
  const std::uint8_t mask_bit = w.mask ? 0x80 : 0;
  const std::uint64_t n = w.payload.size();
  if (w.form == LengthForm::Short) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else {
    const int width = w.form == LengthForm::Medium ? 2 : 8;
    out.push_back(static_cast<std::uint8_t>(mask_bit | (width == 2 ? 126 : 127)));
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
  if (w.mask) out.insert(out.end(), w.mask->begin(), w.mask->end());
  for (std::size_t i = 0; i < w.payload.size(); ++i) {
    out.push_back(w.mask ? static_cast<std::uint8_t>(w.payload[i] ^ (*w.mask)[i % 4])
                         : w.payload[i]);
  }
  return out;
}

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

constexpr std::array<std::uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};
const Timestamp kNow{std::chrono::seconds{1'767'225'600}};
Timestamp fixed_now() {
  return kNow;
}

// Every length form, masked and not, an empty Ping, reserved opcodes and a Close without FIN.
std::vector<WireFrame> fixture_frames() {
  return {
      {true, 0x1, text_bytes("hello"), std::nullopt},
      {true, 0x2, counting(100), kMask},
      {false, 0x1, counting(125), kMask},
      {true, 0x0, counting(126), std::nullopt, LengthForm::Medium},
      {true, 0x9, {}, std::nullopt},
      {true, 0x2, counting(300), kMask, LengthForm::Long},
      {true, 0x3, text_bytes("three"), std::nullopt},
      {true, 0xb, text_bytes("eleven"), kMask},
      {true, 0xa, text_bytes("pong"), kMask},
      {false, 0x8, {0x03, 0xe8, 'b', 'y', 'e'}, kMask},
      {true, 0x1, counting(10), std::nullopt, LengthForm::Long},
  };
}

Bytes fixture_stream() {
  Bytes stream;
  for (const WireFrame& w : fixture_frames()) {
    const Bytes b = encode(w);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  return stream;
}

std::vector<ParsedFrame> expected_frames(std::uint64_t limit, FrameDirection direction) {
  std::vector<ParsedFrame> frames;
  for (const WireFrame& w : fixture_frames()) {
    ParsedFrame f;
    const std::size_t kept = std::min<std::uint64_t>(w.payload.size(), limit);
    f.payload.assign(w.payload.begin(), w.payload.begin() + static_cast<std::ptrdiff_t>(kept));
    f.payload_size = w.payload.size();
    f.captured_bytes = kept;
    f.timestamp = kNow;
    f.direction = direction;
    f.fin = w.fin;
    f.truncated = kept < w.payload.size();
    f.frame_type = frame_type_of_opcode(w.opcode);
    frames.push_back(std::move(f));
  }
  return frames;
}

void append(std::vector<ParsedFrame>& to, std::vector<ParsedFrame> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

class FixtureByLimit : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FixtureByLimit, WholeSplitAndByteByBytePushesGiveTheSameFrames) {
  const std::uint64_t limit = GetParam();
  const Bytes stream = fixture_stream();
  const auto expected = expected_frames(limit, FrameDirection::Outgoing);

  FrameParser whole(FrameDirection::Outgoing, limit, fixed_now);
  ASSERT_EQ(whole.push(stream), expected);

  const std::span<const std::uint8_t> all(stream);
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameParser parser(FrameDirection::Outgoing, limit, fixed_now);
    auto got = parser.push(all.first(cut));
    append(got, parser.push(all.subspan(cut)));
    ASSERT_EQ(got, expected) << "split at " << cut;
  }

  FrameParser bytewise(FrameDirection::Outgoing, limit, fixed_now);
  std::vector<ParsedFrame> got;
  for (std::size_t i = 0; i < stream.size(); ++i) append(got, bytewise.push(all.subspan(i, 1)));
  EXPECT_EQ(got, expected);

  // Masks must carry on across chunks of odd sizes.
  FrameParser odd(FrameDirection::Outgoing, limit, fixed_now);
  got.clear();
  const std::size_t sizes[] = {1, 3, 5};
  for (std::size_t pos = 0, i = 0; pos < stream.size(); ++i) {
    const std::size_t n = std::min(sizes[i % 3], stream.size() - pos);
    append(got, odd.push(all.subspan(pos, n)));
    pos += n;
  }
  EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(Limits, FixtureByLimit,
                         ::testing::Values(std::uint64_t{0}, std::uint64_t{10},
                                           FrameParser::kUnlimited));

struct HeaderCase {
  LengthForm form;
  bool masked;
  std::size_t header_size;
};

class HeaderForms : public ::testing::TestWithParam<HeaderCase> {};

// An empty frame completes with its header, so the byte that completes it shows the header size.
TEST_P(HeaderForms, EmptyFrameCompletesWithTheLastHeaderByte) {
  const HeaderCase c = GetParam();
  WireFrame w{true, 0x9, {}, std::nullopt, c.form};
  if (c.masked) w.mask = kMask;
  const Bytes wire = encode(w);
  ASSERT_EQ(wire.size(), c.header_size);
  FrameParser parser(FrameDirection::Incoming, FrameParser::kUnlimited, fixed_now);
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    ASSERT_TRUE(parser.push(std::span(wire).subspan(i, 1)).empty()) << "byte " << i;
  }
  const auto frames = parser.push(std::span(wire).last(1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame_type, FrameType::Ping);
  EXPECT_EQ(frames[0].payload_size, 0u);
  EXPECT_EQ(frames[0].captured_bytes, 0u);
  EXPECT_FALSE(frames[0].truncated);
}

INSTANTIATE_TEST_SUITE_P(Forms, HeaderForms,
                         ::testing::Values(HeaderCase{LengthForm::Short, false, 2},
                                           HeaderCase{LengthForm::Short, true, 6},
                                           HeaderCase{LengthForm::Medium, false, 4},
                                           HeaderCase{LengthForm::Medium, true, 8},
                                           HeaderCase{LengthForm::Long, false, 10},
                                           HeaderCase{LengthForm::Long, true, 14}));

TEST(FrameParser, ReadsTheDeclaredLengthOfEachForm) {
  struct Case {
    Bytes header;
    std::uint64_t payload_size;
  };
  const Case cases[] = {
      {{0x82, 125}, 125},
      {{0x82, 126, 0x01, 0x2c}, 300},
      {{0x82, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}, 65536},
      // The top bit of a 64-bit length is used as it is.
      {{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0x05}, 0x8000000000000005ull},
  };
  for (const Case& c : cases) {
    // With a limit of 0 a frame's bytes are only counted, so the declared length can be huge:
    // the frame stays pending, and a Ping after it shows the length was not misread.
    FrameParser parser(FrameDirection::Incoming, 0, fixed_now);
    EXPECT_TRUE(parser.push(c.header).empty());
    if (c.payload_size > 65536) continue;
    const Bytes rest(c.payload_size, 0);
    const Bytes ping{0x89, 0x00};
    auto frames = parser.push(rest);
    append(frames, parser.push(ping));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload_size, c.payload_size);
    EXPECT_EQ(frames[1].frame_type, FrameType::Ping);
  }
}

TEST(FrameParser, AFrameCompletedByALaterCallIsReportedByThatCall) {
  Bytes stream = encode({true, 0x1, text_bytes("one"), std::nullopt});
  const Bytes second = encode({true, 0x2, counting(4), kMask});
  const Bytes third = encode({true, 0x1, text_bytes("three"), std::nullopt});
  stream.insert(stream.end(), second.begin(), second.end());
  stream.push_back(third[0]);

  Timestamp now = kNow;
  FrameParser parser(FrameDirection::Incoming, FrameParser::kUnlimited, [&] { return now; });
  const auto first_two = parser.push(stream);
  ASSERT_EQ(first_two.size(), 2u);
  EXPECT_EQ(first_two[0].payload, text_bytes("one"));
  EXPECT_EQ(first_two[1].payload, counting(4));

  // The time is read when the frame completes, not when it began.
  now += std::chrono::seconds{5};
  const auto last = parser.push(std::span(third).subspan(1));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].payload, text_bytes("three"));
  EXPECT_EQ(last[0].timestamp, now);
}

TEST(FrameParser, OpcodesMapToTypesAndTexts) {
  const char* const texts[16] = {"continuation", "text",   "binary", "binary", "binary", "binary",
                                 "binary",       "binary", "close",  "ping",   "pong",   "binary",
                                 "binary",       "binary", "binary", "binary"};
  for (std::uint8_t op = 0; op < 16; ++op) {
    EXPECT_EQ(frame_type_text(frame_type_of_opcode(op)), texts[op]) << int(op);
  }
  EXPECT_EQ(frame_direction_text(FrameDirection::Incoming), "incoming");
  EXPECT_EQ(frame_direction_text(FrameDirection::Outgoing), "outgoing");
}

struct PayloadCase {
  const char* name;
  FrameType type;
  Bytes payload;
  std::size_t max_bytes;
  std::string preview;
  std::optional<CloseDetails> close;
};

std::string repeat(char c, std::size_t n) {
  return std::string(n, c);
}

const std::string kCut = "\xEF\xBF\xBD";
const std::string kEllipsis = "\xE2\x80\xA6";

class Payloads : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(Payloads, PreviewAndCloseDetails) {
  const PayloadCase& c = GetParam();
  EXPECT_EQ(frame_preview(c.type, c.payload, c.max_bytes), c.preview);
  ParsedFrame frame;
  frame.frame_type = c.type;
  frame.payload = c.payload;
  EXPECT_EQ(close_details(frame), c.close);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Payloads,
    ::testing::Values(
        PayloadCase{"close_code_and_reason",
                    FrameType::Close,
                    {0x03, 0xe8, 'b', 'y', 'e'},
                    4096,
                    "\x03" + kCut + "bye",
                    CloseDetails{1000, "bye"}},
        PayloadCase{"close_code_only",
                    FrameType::Close,
                    {0x03, 0xe8},
                    4096,
                    "\x03" + kCut,
                    CloseDetails{1000, ""}},
        PayloadCase{"close_one_byte", FrameType::Close, {0x03}, 4096, "\x03", CloseDetails{}},
        PayloadCase{"close_empty", FrameType::Close, {}, 4096, "", CloseDetails{}},
        PayloadCase{"close_invalid_reason",
                    FrameType::Close,
                    {0x03, 0xe8, 0xff},
                    4096,
                    "\x03" + kCut + kCut,
                    CloseDetails{1000, std::nullopt}},
        PayloadCase{"close_reserved_code_utf8_reason",
                    FrameType::Close,
                    {0xff, 0xff, 0xc3, 0xa9},
                    4096,
                    kCut + kCut + "\xC3\xA9",
                    CloseDetails{65535, "\xC3\xA9"}},
        PayloadCase{"binary_hex",
                    FrameType::Binary,
                    {0x00, 0x01, 0x0a, 0xff, 0x10},
                    4096,
                    "00010aff10",
                    std::nullopt},
        PayloadCase{"binary_long_min_16", FrameType::Binary, Bytes(17, 0xab), 0,
                    [] {
                      std::string hex;
                      for (int i = 0; i < 16; ++i) hex += "ab";
                      return hex;
                    }() +
                        kEllipsis + " (17 bytes total)",
                    std::nullopt},
        PayloadCase{"text_5000", FrameType::Text, Bytes(5000, 'a'), 4096,
                    repeat('a', 4096) + kEllipsis + " (5000 bytes total)", std::nullopt},
        PayloadCase{"text_max_8_acts_as_16", FrameType::Text, Bytes(20, 'a'), 8,
                    repeat('a', 16) + kEllipsis + " (20 bytes total)", std::nullopt},
        PayloadCase{"text_exactly_the_limit", FrameType::Text, Bytes(16, 'a'), 8, repeat('a', 16),
                    std::nullopt},
        PayloadCase{"text_character_cut_at_limit", FrameType::Continuation,
                    [] {
                      Bytes b(15, 'a');
                      b.push_back(0xc3);
                      b.push_back(0xa9);
                      return b;
                    }(),
                    16, repeat('a', 15) + kCut + kEllipsis + " (17 bytes total)", std::nullopt},
        PayloadCase{"text_invalid_sequences",
                    FrameType::Text,
                    {0xf0, 0x9f, 0x98, 'x', 0xc0, 0xaf, 0xed, 0xa0, 0x80, 0xe2, 0x82, 0xac},
                    4096,
                    kCut + "x" + kCut + kCut + kCut + kCut + kCut + "\xE2\x82\xAC",
                    std::nullopt},
        PayloadCase{"ping_text", FrameType::Ping, text_bytes("hi"), 4096, "hi", std::nullopt},
        PayloadCase{"pong_empty", FrameType::Pong, {}, 4096, "", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The fuzz target's checks over the committed seed corpus, so a regression found by fuzzing
// stays found in the ordinary test run.
TEST(FrameParserCorpus, EverySeedPassesTheFuzzChecks) {
  namespace fs = std::filesystem;
  bool any = false;
  for (const auto& entry : fs::directory_iterator(TAMBERLOW_FUZZ_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto failure = fuzz::check_frame_parser_input(data.data(), data.size());
    EXPECT_FALSE(failure) << entry.path() << ": " << *failure;
    any = true;
  }
  EXPECT_TRUE(any) << "no seed in " << TAMBERLOW_FUZZ_CORPUS_DIR;
}

}  // namespace
}  // namespace tamberlow::websocket_inspector
