#include "tamberlow/common/text.hpp"

#include <gtest/gtest.h>

namespace tamberlow::common {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string input;
  bool valid;
  std::string lossy;
  size_t code_points;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, ValidityLossyFormAndCount) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.input), c.valid);
  EXPECT_EQ(lossy_utf8(c.input), c.lossy);
  EXPECT_EQ(code_point_count(c.input), c.code_points);
  EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.input)));
}

std::string fffd(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(
        Utf8Case{"Empty", "", true, "", 0}, Utf8Case{"Ascii", "abc", true, "abc", 3},
        Utf8Case{"Nul", "a\0b"s, true, "a\0b"s, 3},
        Utf8Case{"TwoThreeFourByte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
        Utf8Case{"Limits", "\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true,
                 "\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", 4},
        // The example of the Unicode standard for maximal subparts.
        Utf8Case{"StandardExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
                 "a" + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d", 10},
        Utf8Case{"OverlongTwoByte", "\xC0\xAF", false, fffd(2), 2},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", false, fffd(3), 3},
        Utf8Case{"Surrogate", "\xED\xA0\x80", false, fffd(3), 3},
        Utf8Case{"AboveMax", "\xF4\x90\x80\x80", false, fffd(4), 4},
        Utf8Case{"InvalidLead", "\xF5\xFF", false, fffd(2), 2},
        Utf8Case{"LoneContinuation", "a\x80z", false, "a" + kFffd + "z", 3},
        Utf8Case{"TruncatedAtEnd", "x\xE2\x82", false, "x" + kFffd, 2},
        Utf8Case{"TruncatedFourByte", "\xF0\x9F\x98z", false, kFffd + "z", 2},
        Utf8Case{"BrokenThenValid", "\xE2\x82\xC3\xA9", false, kFffd + "\xC3\xA9", 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct TrimCase {
  const char* name;
  std::string input;
  std::string trimmed;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, RemovesWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_unicode_whitespace(GetParam().input), GetParam().trimmed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrimTest,
    ::testing::Values(
        TrimCase{"Empty", "", ""}, TrimCase{"OnlySpace", " \t\n\v\f\r", ""},
        TrimCase{"AsciiEnds", "  a b  ", "a b"},
        TrimCase{"NoBreakSpace", "\xC2\xA0name\xC2\xA0", "name"},
        TrimCase{"NextLine", "\xC2\x85x", "x"}, TrimCase{"Ogham", "\xE1\x9A\x80x", "x"},
        TrimCase{"EnQuadToHairSpace", "\xE2\x80\x80\xE2\x80\x8Ax", "x"},
        TrimCase{"LineParagraphSeparators", "x\xE2\x80\xA8\xE2\x80\xA9", "x"},
        TrimCase{"NarrowAndMathSpace", "\xE2\x80\xAF\xE2\x81\x9Fx", "x"},
        TrimCase{"IdeographicSpace", "\xE3\x80\x80x\xE3\x80\x80", "x"},
        // Not White_Space: zero width space, word joiner, BOM, Mongolian vowel separator.
        TrimCase{"ZeroWidthKept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        TrimCase{"ByteOrderMarkKept", "x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},
        TrimCase{"MongolianSeparatorKept", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
        TrimCase{"InnerKept", " a\xC2\xA0\xE3\x80\x80z ", "a\xC2\xA0\xE3\x80\x80z"},
        TrimCase{"InvalidBytesKept", " \xFF x \xC2", "\xFF x \xC2"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct ControlCase {
  const char* name;
  std::string input;
  bool control;
};

class ControlTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlTest, FindsGeneralCategoryCc) {
  EXPECT_EQ(contains_control(GetParam().input), GetParam().control);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ControlTest,
    ::testing::Values(ControlCase{"Plain", "hello world", false}, ControlCase{"Empty", "", false},
                      ControlCase{"Nul", "a\0b"s, true}, ControlCase{"Tab", "a\tb", true},
                      ControlCase{"UnitSeparator", "\x1F", true},
                      ControlCase{"Delete", "\x7F", true}, ControlCase{"FirstC1", "\xC2\x80", true},
                      ControlCase{"LastC1", "\xC2\x9F", true},
                      ControlCase{"NoBreakSpaceIsNot", "\xC2\xA0", false},
                      ControlCase{"LineSeparatorIsNot", "\xE2\x80\xA8", false},
                      ControlCase{"ZeroWidthJoinerIsNot", "\xE2\x80\x8D", false},
                      // A stray continuation byte with a C1 value is not a control character.
                      ControlCase{"InvalidByteIsNot", "\x85", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DebugQuoted, EscapesLikeAMessageShowsAString) {
  struct Case {
    std::string input;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"nul\0end"s, R"("nul\0end")"},
      {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC3\x89"
       "cole",
       "\"\xC3\x89"
       "cole\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.input), c.quoted) << c.input;
}

TEST(AsciiCase, LowersAndComparesOnlyAscii) {
  EXPECT_EQ(ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  // '[' and '{' differ from letters by the case bit; they must not match.
  EXPECT_FALSE(ascii_iequals("[", "{"));
  EXPECT_FALSE(ascii_iequals("@", "`"));
}

TEST(FormUrlencodedSerializer, KeepsOnlyTheUnreservedSetAndJoinsPairs) {
  FormUrlencodedSerializer form;
  EXPECT_EQ(form.text(), "");
  form.append_pair("a", "1 2");
  form.append_pair("b", "x&y=z");
  form.append_pair("", "");
  form.append_pair("*-._~", "\xC3\xA9/+%\n");
  EXPECT_EQ(form.text(), "a=1+2&b=x%26y%3Dz&=&*-._%7E=%C3%A9%2F%2B%25%0A");
}

}  // namespace
}  // namespace tamberlow::common
