#include "tamberlow/common/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include "tamberlow/common/json_sorted.hpp"

namespace demo {

enum class Color { Red, Green };
enum class Mode { Light, Dark, System };
enum class Single { Only };

struct Label {
  std::string label;
  bool operator==(const Label&) const = default;
};

struct Item {
  std::string name;
  std::optional<std::uint16_t> port;
  bool enabled = true;
  Label tag;
  std::vector<Label> tags;
  Color color = Color::Red;
  bool operator==(const Item&) const = default;
};

struct Numbers {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
};

struct Modes {
  Mode mode = Mode::Dark;
  Single single = Single::Only;
  std::map<std::string, std::uint32_t> counts;
  nlohmann::ordered_json extra;
};

struct Block {
  std::string reason;
  bool operator==(const Block&) const = default;
};
struct Delay {
  std::uint32_t ms = 0;
  bool operator==(const Delay&) const = default;
};
using Action = std::variant<Block, Delay>;

inline constexpr auto json_enum(tamberlow::common::json::Tag<Color>) {
  namespace j = tamberlow::common::json;
  return j::enumeration("Color", j::unit(Color::Red, "red"), j::unit(Color::Green, "green"));
}
inline constexpr auto json_enum(tamberlow::common::json::Tag<Mode>) {
  namespace j = tamberlow::common::json;
  return j::enumeration("Mode", j::unit(Mode::Light, "light"), j::unit(Mode::Dark, "dark"),
                        j::unit(Mode::System, "system"))
      .with_unit_object();
}
inline constexpr auto json_enum(tamberlow::common::json::Tag<Single>) {
  namespace j = tamberlow::common::json;
  return j::enumeration("Single", j::unit(Single::Only, "only"));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Label>) {
  namespace j = tamberlow::common::json;
  return j::record<Label>("Label", j::required("label", &Label::label));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Item>) {
  namespace j = tamberlow::common::json;
  return j::record<Item>("Item", j::required("name", &Item::name), j::optional("port", &Item::port),
                         j::defaulted("enabled", &Item::enabled), j::required("tag", &Item::tag),
                         j::defaulted("tags", &Item::tags), j::required("color", &Item::color));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Numbers>) {
  namespace j = tamberlow::common::json;
  return j::record<Numbers>("Numbers", j::defaulted("u8", &Numbers::u8),
                            j::defaulted("u16", &Numbers::u16), j::defaulted("u32", &Numbers::u32),
                            j::defaulted("u64", &Numbers::u64), j::defaulted("i32", &Numbers::i32),
                            j::defaulted("i64", &Numbers::i64), j::defaulted("f32", &Numbers::f32),
                            j::defaulted("f64", &Numbers::f64));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Modes>) {
  namespace j = tamberlow::common::json;
  return j::record<Modes>(
      "Modes", j::defaulted("mode", &Modes::mode), j::defaulted("single", &Modes::single),
      j::defaulted("counts", &Modes::counts), j::defaulted("extra", &Modes::extra));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Block>) {
  namespace j = tamberlow::common::json;
  return j::record<Block>("Block", j::required("reason", &Block::reason));
}
inline constexpr auto json_record(tamberlow::common::json::Tag<Delay>) {
  namespace j = tamberlow::common::json;
  return j::record<Delay>("Delay", j::required("ms", &Delay::ms));
}
// A format's required member the record does not keep, and one left out when absent.
struct Sparse {
  std::string id;
  std::optional<std::string> note;
  std::uint32_t size = 0;
  bool operator==(const Sparse&) const = default;
};
inline constexpr auto json_record(tamberlow::common::json::Tag<Sparse>) {
  namespace j = tamberlow::common::json;
  return j::record<Sparse>(
      "Sparse", j::required("id", &Sparse::id), j::write_only("cache", j::Fixed::EmptyObject),
      j::omitted_when_absent("note", &Sparse::note), j::write_only("cookies", j::Fixed::EmptyList),
      j::defaulted("size", &Sparse::size));
}
inline constexpr auto json_union(tamberlow::common::json::Tag<Action>) {
  namespace j = tamberlow::common::json;
  return j::tagged_union<Action>("Action", "type", j::alternative<Block>("block"),
                                 j::alternative<Delay>("delay"));
}

// A leaf type with a codec of its own: eight hexadecimal digits.
struct Hex32 {
  std::uint32_t value = 0;
  bool operator==(const Hex32&) const = default;
};

}  // namespace demo

namespace tamberlow::common::json {

template <>
struct Codec<demo::Hex32> {
  static Status read(const Value& v, demo::Hex32& out, ReadContext& cx) {
    if (v.kind() != Kind::String) return std::unexpected(cx.invalid_type(v, "a hex string"));
    const std::string& s = v.as_string();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out.value, 16);
    if (s.size() != 8 || ec != std::errc() || end != s.data() + s.size())
      return std::unexpected(cx.custom(v, "malformed hex `" + s + "`"));
    return {};
  }
  static void write(Writer& w, const demo::Hex32& h) { w.string(fmt::format("{:08x}", h.value)); }
};

namespace {

struct TextCase {
  const char* name;
  std::string text;
  std::string expected;  // the full message, or the written form on success
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.name;
}

std::string case_name(const ::testing::TestParamInfo<TextCase>& param_info) {
  return param_info.param.name;
}

// ---------------------------------------------------------------------------------------------
// Grammar

class ParseErrorTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParseErrorTest, RefusesWithPositionedMessage) {
  auto doc = parse(GetParam().text);
  ASSERT_FALSE(doc) << GetParam().text;
  EXPECT_EQ(doc.error().message(), GetParam().expected);
}

// Skipping checks the same grammar without building anything and gives the same messages.
TEST_P(ParseErrorTest, SkippingRefusesTheSame) {
  Scanner sc(GetParam().text);
  Status st = sc.skip_value();
  if (st) st = sc.finish();
  ASSERT_FALSE(st) << GetParam().text;
  EXPECT_EQ(st.error().message(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseErrorTest,
    ::testing::Values(
        TextCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        TextCase{"OnlySpace", "  \n ", "EOF while parsing a value at line 2 column 1"},
        TextCase{"TrailingAfterNumber", "1234x", "trailing characters at line 1 column 5"},
        TextCase{"TrailingAfterSpace", "{} x", "trailing characters at line 1 column 4"},
        TextCase{"SecondValue", "{}{}", "trailing characters at line 1 column 3"},
        TextCase{"TrailingNextLine", "{\"a\":1}\n x", "trailing characters at line 2 column 2"},
        TextCase{"Bom", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        TextCase{"BadStart", "\n\n  x", "expected value at line 3 column 3"},
        TextCase{"Comment", "// c\n{}", "expected value at line 1 column 1"},
        TextCase{"ListEof", "[1,2", "EOF while parsing a list at line 1 column 4"},
        TextCase{"ListTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
        TextCase{"ListMissingComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        TextCase{"ObjectEof", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        TextCase{"ObjectMissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        TextCase{"ObjectTrailingComma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        TextCase{"ObjectMissingComma", "{\"a\":1 \"b\":2}",
                 "expected `,` or `}` at line 1 column 8"},
        TextCase{"KeyNotString", "{1:2}", "key must be a string at line 1 column 2"},
        TextCase{"IdentEof", "tru", "EOF while parsing a value at line 1 column 3"},
        TextCase{"IdentWrong", "trux", "expected ident at line 1 column 4"},
        TextCase{"Capitalised", "True", "expected value at line 1 column 1"},
        TextCase{"LeadingZero", "01", "invalid number at line 1 column 2"},
        TextCase{"LonelyMinus", "-", "invalid number at line 1 column 1"},
        TextCase{"MinusLetter", "-a", "invalid number at line 1 column 2"},
        TextCase{"PointEof", "1.", "EOF while parsing a value at line 1 column 2"},
        TextCase{"PointLetter", "1.x", "invalid number at line 1 column 3"},
        TextCase{"ExponentEof", "1e", "EOF while parsing a value at line 1 column 2"},
        TextCase{"ExponentLetter", "1e+x", "invalid number at line 1 column 4"},
        TextCase{"PlusSign", "+1", "expected value at line 1 column 1"},
        TextCase{"Overflow", "1e400", "number out of range at line 1 column 5"},
        TextCase{"StringEof", "\"abc", "EOF while parsing a string at line 1 column 4"},
        TextCase{"BadEscape", "\"a\\x\"", "invalid escape at line 1 column 4"},
        TextCase{"BadHex", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
        TextCase{"RawControl", "\"a\x01\"",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                 "column 3"},
        TextCase{"RawNewline", "\"a\nb\"",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                 "column 0"},
        TextCase{"LoneLowSurrogate", "\"\\udc00\"",
                 "lone leading surrogate in hex escape at line 1 column 7"},
        TextCase{"HighSurrogateAlone", "\"\\ud800x\"",
                 "unexpected end of hex escape at line 1 column 8"},
        TextCase{"HighThenNonLow", "\"\\ud800\\u0041\"",
                 "lone leading surrogate in hex escape at line 1 column 13"},
        TextCase{"InvalidUtf8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
        TextCase{"OverlongUtf8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        TextCase{"EncodedSurrogate", "\"\xed\xa0\x80\"",
                 "invalid unicode code point at line 1 column 2"}),
    case_name);

// Parses, then writes the free-form value back with the writer's rules.
class ParseAcceptTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParseAcceptTest, ReadsAndWritesBack) {
  auto value = parse_dynamic(GetParam().text);
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(write_dynamic(*value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseAcceptTest,
    ::testing::Values(
        TextCase{"SurroundingSpace", " \t\r\n[1, 2.5e3 ,true,null] \n", "[1,2500.0,true,null]"},
        TextCase{"SurrogatePair", "\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
        TextCase{"Escapes", "\"\\/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u00e9\"",
                 "\"/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\xC3\xA9\""},
        TextCase{"NegativeZero", "-0", "-0.0"}, TextCase{"Underflow", "1e-400", "0.0"},
        TextCase{"HugeInteger", "18446744073709551616", "1.8446744073709552e19"},
        TextCase{"LargestUnsigned", "18446744073709551615", "18446744073709551615"},
        TextCase{"SmallestSigned", "-9223372036854775808", "-9223372036854775808"},
        TextCase{"ExponentCapital", "1E2", "100.0"},
        TextCase{"LastDuplicateWins", "{\"a\":1,\"b\":2,\"a\":3}", "{\"a\":3,\"b\":2}"},
        TextCase{"RawUnicode", "\"\xE2\x80\xA8\xF4\x8F\xBF\xBF\"",
                 "\"\xE2\x80\xA8\xF4\x8F\xBF\xBF\""}),
    case_name);

std::string nested(std::size_t depth, std::string_view open, std::string_view leaf,
                   std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += leaf;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(JsonDepth, ReadsBelowTheLimitAndRefusesAtIt) {
  EXPECT_TRUE(parse(nested(127, "[", "", "]")));
  EXPECT_TRUE(parse(nested(127, "{\"a\":", "1", "}")));
  EXPECT_TRUE(parse(nested(126, "[", "{}", "]")));

  auto arrays = parse(nested(128, "[", "", "]"));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().message(), "recursion limit exceeded at line 1 column 128");

  auto objects = parse(nested(128, "{\"a\":", "1", "}"));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().reason(), "recursion limit exceeded");
}

TEST(JsonDepth, MillionDeepInputIsRefusedWithoutExhaustingTheStack) {
  const std::string deep(1'000'000, '[');
  auto doc = parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "recursion limit exceeded at line 1 column 128");

  auto as_record = from_text<demo::Item>(deep);
  ASSERT_FALSE(as_record);
  EXPECT_EQ(as_record.error().reason(), "recursion limit exceeded");
}

TEST(JsonDepth, ScannerSkipsAnyDepthAndKeepsTheLimitForReadMembers) {
  const std::string deep = nested(200'000, "{\"a\":[", "1", "]}");
  Scanner sc(deep);
  ASSERT_TRUE(sc.skip_value());
  EXPECT_TRUE(sc.finish());

  // An unknown member may be as deep as it likes; a member that is read may not.
  const std::string unknown_deep =
      R"({"name":"n","x":)" + deep + R"(,"tag":{"label":"t"},"color":"red"})";
  auto item = from_text_streaming<demo::Item>(unknown_deep);
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->name, "n");
  auto known_deep =
      from_text_streaming<demo::Modes>(R"({"extra":)" + nested(130, "[", "", "]") + "}");
  ASSERT_FALSE(known_deep);
  EXPECT_EQ(known_deep.error().reason(), "recursion limit exceeded");

  Scanner broken(R"({"a":[[[1,]]]})");
  auto st = broken.skip_value();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "trailing comma at line 1 column 11");
}

TEST(JsonDepth, DeepValuesAreRefusedAndWrittenWithoutRecursion) {
  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  for (int i = 0; i < 100'000; ++i) {
    nlohmann::ordered_json outer = nlohmann::ordered_json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(write_dynamic(deep).size(), 2 * 100'001u);
  nlohmann::ordered_json wrapper = nlohmann::ordered_json::object();
  wrapper["extra"] = std::move(deep);
  auto read = from_value<demo::Modes>(wrapper);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "recursion limit exceeded");
}

// ---------------------------------------------------------------------------------------------
// Typed records

struct RecordCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the read succeeds
  demo::Item expected{};
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

std::string record_case_name(const ::testing::TestParamInfo<RecordCase>& param_info) {
  return param_info.param.name;
}

class RecordReadTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordReadTest, ReadsOrRefuses) {
  const RecordCase& c = GetParam();
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "through a scanner" : "through a tree");
    auto item = streaming ? from_text_streaming<demo::Item>(c.text) : from_text<demo::Item>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(item) << item.error().message();
      EXPECT_EQ(*item, c.expected);
    } else {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error().message(), c.error);
    }
  }
}

const demo::Item kMinimal{"n", std::nullopt, true, {"t"}, {}, demo::Color::Red};

INSTANTIATE_TEST_SUITE_P(
    Records, RecordReadTest,
    ::testing::Values(
        RecordCase{"Minimal", R"({"name":"n","tag":{"label":"t"},"color":"red"})", "", kMinimal},
        RecordCase{"AllMembers",
                   R"({"name":"n","port":8080,"enabled":false,"tag":{"label":"t"},)"
                   R"("tags":[{"label":"a"},["b"]],"color":"green"})",
                   "",
                   {"n", 8080, false, {"t"}, {{"a"}, {"b"}}, demo::Color::Green}},
        RecordCase{"UnknownKeysSkipped",
                   R"({"x":1,"x":[{"deep":null}],"name":"n","tag":{"label":"t","more":{}},)"
                   R"("color":"red","zz":{"a":[1,2]}})",
                   "", kMinimal},
        RecordCase{"OptionalNull", R"({"name":"n","port":null,"tag":{"label":"t"},"color":"red"})",
                   "", kMinimal},
        RecordCase{"ArrayForm",
                   R"(["n",8080,false,["t"],[],"green"])",
                   "",
                   {"n", 8080, false, {"t"}, {}, demo::Color::Green}},
        RecordCase{"ArrayFormTrailingDefaulted", R"(["n",null,true,["t"],[],"red"])", "", kMinimal},
        RecordCase{"MissingField", R"({"tag":{"label":"t"},"color":"red"})",
                   "missing field `name` at line 1 column 35"},
        RecordCase{"MissingNestedField", R"({"name":"n","tag":{}})",
                   "missing field `label` at line 1 column 20"},
        RecordCase{"DuplicateField", R"({"name":"a","name":"a"})",
                   "duplicate field `name` at line 1 column 19"},
        RecordCase{"DuplicateOptionalField", R"({"port":1,"name":"a","port":null})",
                   "duplicate field `port` at line 1 column 28"},
        RecordCase{"WrongType", R"({"name":5})",
                   "invalid type: integer `5`, expected a string at line 1 column 9"},
        RecordCase{"WrongTypeOnLaterLine", "{\n  \"name\": 1\n}",
                   "invalid type: integer `1`, expected a string at line 2 column 11"},
        RecordCase{"DefaultedNull", R"({"name":"n","enabled":null})",
                   "invalid type: null, expected a boolean at line 1 column 26"},
        RecordCase{"PortOutOfRange", R"({"name":"n","port":70000})",
                   "invalid value: integer `70000`, expected u16 at line 1 column 24"},
        RecordCase{"SequenceExpected", R"({"name":"n","tags":{}})",
                   "invalid type: map, expected a sequence at line 1 column 19"},
        RecordCase{"StringGivenForRecord", R"({"name":"n","tag":"abc"})",
                   "invalid type: string \"abc\", expected struct Label at line 1 column 23"},
        RecordCase{"NotARecord", "5",
                   "invalid type: integer `5`, expected struct Item at line 1 column 1"},
        RecordCase{"FloatGivenForRecord", "1.5",
                   "invalid type: floating point `1.5`, expected struct Item at line 1 column 3"},
        RecordCase{"BooleanGivenForRecord", "true",
                   "invalid type: boolean `true`, expected struct Item at line 1 column 4"},
        RecordCase{"NullGivenForRecord", "null",
                   "invalid type: null, expected struct Item at line 1 column 4"},
        RecordCase{"ArrayTooShort", R"(["x"])",
                   "invalid length 1, expected struct Item with 6 elements at line 1 column 5"},
        RecordCase{"NestedArrayTooShort", R"({"name":"n","tag":[]})",
                   "invalid length 0, expected struct Label with 1 element at line 1 column 20"},
        RecordCase{"ArrayTooLong", R"(["x",null,true,["t"],[],"red",1])",
                   "trailing characters at line 1 column 31"},
        RecordCase{"UnknownVariant", R"({"name":"n","tag":["t"],"color":"blue"})",
                   "unknown variant `blue`, expected `red` or `green` at line 1 column 38"},
        RecordCase{"VariantCase", R"({"name":"n","tag":["t"],"color":"Red"})",
                   "unknown variant `Red`, expected `red` or `green` at line 1 column 37"},
        RecordCase{"VariantNotString", R"({"name":"n","tag":["t"],"color":1})",
                   "invalid type: integer `1`, expected enum Color at line 1 column 33"},
        RecordCase{"UnitObjectNotAccepted", R"({"name":"n","tag":["t"],"color":{"red":null}})",
                   "invalid type: map, expected enum Color at line 1 column 32"},
        RecordCase{"SyntaxBeatsMissing", R"({"name":)",
                   "EOF while parsing a value at line 1 column 8"}),
    record_case_name);

TEST(JsonRecord, PrettyLayout) {
  const demo::Item item{"n", std::nullopt, true, {"t"}, {}, demo::Color::Red};
  EXPECT_EQ(to_pretty_text(item),
            "{\n  \"name\": \"n\",\n  \"port\": null,\n  \"enabled\": true,\n  \"tag\": {\n"
            "    \"label\": \"t\"\n  },\n  \"tags\": [],\n  \"color\": \"red\"\n}");
  std::string out;
  Writer w(out, Layout::Pretty);
  w.begin_array();
  w.element();
  w.begin_object();
  w.end_object();
  w.element();
  w.begin_array();
  w.element();
  w.unsigned_integer(1);
  w.end_array();
  w.end_array();
  EXPECT_EQ(out, "[\n  {},\n  [\n    1\n  ]\n]");
}

TEST(JsonRecord, WritesDeclarationOrderWithNulls) {
  EXPECT_EQ(
      to_text(kMinimal),
      R"({"name":"n","port":null,"enabled":true,"tag":{"label":"t"},"tags":[],"color":"red"})");
  const demo::Item full{"n\"", 65535, false, {"t"}, {{"a"}, {"b"}}, demo::Color::Green};
  const std::string text = to_text(full);
  EXPECT_EQ(text, R"({"name":"n\"","port":65535,"enabled":false,"tag":{"label":"t"},)"
                  R"("tags":[{"label":"a"},{"label":"b"}],"color":"green"})");
  auto back = from_text<demo::Item>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(JsonRecord, WriteOnlyMembersAreWrittenAndSkippedOnReading) {
  EXPECT_EQ(to_text(demo::Sparse{"a", std::nullopt, 3}),
            R"({"id":"a","cache":{},"cookies":[],"size":3})");
  EXPECT_EQ(to_text(demo::Sparse{"a", "", 0}),
            R"({"id":"a","cache":{},"note":"","cookies":[],"size":0})");

  // Whatever a document holds under a write-only name, given twice even, reads as unknown; in
  // the array form write-only members take no place.
  const std::string object = R"({"cookies":[{"name":"c"}],"id":"a","cache":{"x":[1,{}]},)"
                             R"("cache":null,"note":"n","size":4})";
  const demo::Sparse expected{"a", "n", 4};
  for (const std::string& text : {object, std::string(R"(["a","n",4])")}) {
    SCOPED_TRACE(text);
    auto tree = from_text<demo::Sparse>(text);
    ASSERT_TRUE(tree) << tree.error().message();
    EXPECT_EQ(*tree, expected);
    auto streamed = from_text_streaming<demo::Sparse>(text);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(*streamed, expected);
    auto value = from_value<demo::Sparse>(nlohmann::ordered_json::parse(text));
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(*value, expected);
  }
  auto long_array = from_value<demo::Sparse>(nlohmann::ordered_json::parse(R"(["a","n",4,{}])"));
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().reason(), "invalid length 4, expected fewer elements in array");
  auto missing = from_text_streaming<demo::Sparse>(R"({"cache":{}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason(), "missing field `id`");
}

TEST(JsonRecord, FromValueAppliesTheSameRulesWithoutPositions) {
  auto ok = from_value<demo::Item>(
      nlohmann::ordered_json::parse(R"({"zz":[1],"name":"n","tag":["t"],"color":"red"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kMinimal);

  auto wrong = from_value<demo::Item>(nlohmann::ordered_json{{"name", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(wrong.error().position());

  auto missing = from_value<demo::Item>(nlohmann::ordered_json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `name`");

  auto too_long = from_value<demo::Label>(nlohmann::ordered_json{"a", "b"});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "invalid length 2, expected fewer elements in array");

  auto null_name = from_value<demo::Item>(nlohmann::ordered_json{{"name", nullptr}});
  ASSERT_FALSE(null_name);
  EXPECT_EQ(null_name.error().message(), "invalid type: unit value, expected a string");

  auto negative = from_value<demo::Numbers>(nlohmann::ordered_json{{"u16", -1}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid value: integer `-1`, expected u16");
}

// ---------------------------------------------------------------------------------------------
// Numbers by member width

struct WidthCase {
  const char* name;
  std::string key;
  std::string value;
  std::string error;    // reason; empty when the read succeeds
  std::string written;  // the member as written back after a successful read
};

class WidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(WidthTest, ReadsByMemberWidth) {
  const WidthCase& c = GetParam();
  const std::string text = "{\"" + c.key + "\":" + c.value + "}";
  auto numbers = from_text<demo::Numbers>(text);
  if (c.error.empty()) {
    ASSERT_TRUE(numbers) << numbers.error().message();
    EXPECT_NE(to_text(*numbers).find("\"" + c.key + "\":" + c.written), std::string::npos)
        << to_text(*numbers);
  } else {
    ASSERT_FALSE(numbers);
    EXPECT_EQ(numbers.error().reason(), c.error);
    ASSERT_TRUE(numbers.error().position());
    // Scalars are refused after they are read, containers before.
    const bool container = c.value[0] == '[' || c.value[0] == '{';
    EXPECT_EQ(numbers.error().position()->column,
              c.key.size() + 4 + (container ? 0 : c.value.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, WidthTest,
    ::testing::Values(
        WidthCase{"U8Max", "u8", "255", "", "255"},
        WidthCase{"U8Over", "u8", "256", "invalid value: integer `256`, expected u8"},
        WidthCase{"U16Plain", "u16", "9090", "", "9090"},
        WidthCase{"U16Over", "u16", "70000", "invalid value: integer `70000`, expected u16"},
        WidthCase{"U16Negative", "u16", "-1", "invalid value: integer `-1`, expected u16"},
        WidthCase{"U16WholeFloat", "u16", "9090.0",
                  "invalid type: floating point `9090.0`, expected u16"},
        WidthCase{"U16Exponent", "u16", "1e3",
                  "invalid type: floating point `1000.0`, expected u16"},
        WidthCase{"U16OnePointZero", "u16", "1.0",
                  "invalid type: floating point `1.0`, expected u16"},
        WidthCase{"U16NegativeZero", "u16", "-0",
                  "invalid type: floating point `-0.0`, expected u16"},
        WidthCase{"U16String", "u16", "\"5\"", "invalid type: string \"5\", expected u16"},
        WidthCase{"U16Bool", "u16", "true", "invalid type: boolean `true`, expected u16"},
        WidthCase{"U16Null", "u16", "null", "invalid type: null, expected u16"},
        WidthCase{"U16Sequence", "u16", "[1]", "invalid type: sequence, expected u16"},
        WidthCase{"U16Map", "u16", "{}", "invalid type: map, expected u16"},
        WidthCase{"U32Max", "u32", "4294967295", "", "4294967295"},
        WidthCase{"U32Over", "u32", "4294967296",
                  "invalid value: integer `4294967296`, expected u32"},
        WidthCase{"U64Max", "u64", "18446744073709551615", "", "18446744073709551615"},
        WidthCase{"U64Over", "u64", "18446744073709551616",
                  "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        WidthCase{"I32Min", "i32", "-2147483648", "", "-2147483648"},
        WidthCase{"I32Under", "i32", "-2147483649",
                  "invalid value: integer `-2147483649`, expected i32"},
        WidthCase{"I32Over", "i32", "2147483648",
                  "invalid value: integer `2147483648`, expected i32"},
        WidthCase{"I64Min", "i64", "-9223372036854775808", "", "-9223372036854775808"},
        WidthCase{"I64Over", "i64", "9223372036854775808",
                  "invalid value: integer `9223372036854775808`, expected i64"},
        WidthCase{"I64Under", "i64", "-9223372036854775809",
                  "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        WidthCase{"F32FromInteger", "f32", "5", "", "5.0"},
        WidthCase{"F32Nearest", "f32", "0.1", "", "0.1"},
        WidthCase{"F32Negative", "f32", "-12.5", "", "-12.5"},
        // Through a double this text would round twice and land one float higher.
        WidthCase{"F32RoundedOnce", "f32", "1.000000178813934326171874", "", "1.0000001"},
        WidthCase{"F32Overflow", "f32", "1e39", "", "null"},
        WidthCase{"F32String", "f32", "\"x\"", "invalid type: string \"x\", expected f32"},
        WidthCase{"F64FromNegativeInteger", "f64", "-3", "", "-3.0"},
        WidthCase{"F64Small", "f64", "1e-7", "", "1e-7"},
        WidthCase{"F64Null", "f64", "null", "invalid type: null, expected f64"}),
    [](const ::testing::TestParamInfo<WidthCase>& param_info) { return param_info.param.name; });

// ---------------------------------------------------------------------------------------------
// Enums, maps, free-form members

TEST(JsonEnum, UnitObjectFormWhenOptedIn) {
  struct Case {
    std::string text;
    std::string error;
    demo::Mode mode = demo::Mode::Dark;
  };
  const Case cases[] = {
      {R"({"mode":"system"})", "", demo::Mode::System},
      {R"({"mode":{"light":null}})", "", demo::Mode::Light},
      {R"({"mode":{ "system" : null }})", "", demo::Mode::System},
      {R"({"mode":"Dark"})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system` at line 1 column 14"},
      {R"({"mode":{"bogus":null}})",
       "unknown variant `bogus`, expected one of `light`, `dark`, `system` at line 1 column 16"},
      {R"({"mode":{"light":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 18"},
      {R"({"mode":{}})", "invalid value: map, expected map with a single key at line 1 column 10"},
      {R"({"mode":{"light":null,"dark":null}})",
       "invalid value: map, expected map with a single key at line 1 column 34"},
      {R"({"single":"other"})", "unknown variant `other`, expected `only` at line 1 column 17"},
  };
  for (const Case& c : cases) {
    auto modes = from_text<demo::Modes>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(modes) << c.text << ": " << modes.error().message();
      EXPECT_EQ(modes->mode, c.mode) << c.text;
    } else {
      ASSERT_FALSE(modes) << c.text;
      EXPECT_EQ(modes.error().message(), c.error);
    }
  }
  demo::Modes modes;
  modes.mode = demo::Mode::System;
  EXPECT_EQ(to_text(modes), R"({"mode":"system","single":"only","counts":{},"extra":null})");
}

TEST(JsonMessages, VariantListForms) {
  const std::array<std::string_view, 3> names{"a", "b", "c"};
  EXPECT_EQ(one_of(std::span(names).first(1)), "`a`");
  EXPECT_EQ(one_of(std::span(names).first(2)), "`a` or `b`");
  EXPECT_EQ(one_of(names), "one of `a`, `b`, `c`");
  ReadContext cx({}, false);
  EXPECT_EQ(cx.unknown_variant(Value::make_string("x"), "x", {}).message(),
            "unknown variant `x`, there are no variants");
}

TEST(JsonMap, WrittenInByteOrderAndFreeFormKept) {
  auto modes = from_text<demo::Modes>(
      R"({"counts":{"b":2,"\u00e9":3,"B":1,"a":0},"extra":{"z":[1.5,null],"a":"x"}})");
  ASSERT_TRUE(modes) << modes.error().message();
  EXPECT_EQ(to_text(*modes),
            "{\"mode\":\"dark\",\"single\":\"only\",\"counts\":{\"B\":1,\"a\":0,\"b\":2,"
            "\"\xC3\xA9\":3},\"extra\":{\"z\":[1.5,null],\"a\":\"x\"}}");

  auto bad = from_text<demo::Modes>(R"({"counts":{"a":-1}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value: integer `-1`, expected u32 at line 1 column 17");
}

// ---------------------------------------------------------------------------------------------
// Internally tagged unions

TEST(JsonUnion, TagAnywhereAndItsErrors) {
  struct Case {
    std::string text;
    std::string error;
    demo::Action expected{};
  };
  const Case cases[] = {
      {R"({"type":"block","reason":"r"})", "", demo::Block{"r"}},
      {R"({"ms":5,"other":1,"type":"delay"})", "", demo::Delay{5}},
      {R"({"ms":5})", "missing field `type` at line 1 column 8"},
      {R"({"type":"jump"})",
       "unknown variant `jump`, expected `block` or `delay` at line 1 column 14"},
      {R"({"type":"delay"})", "missing field `ms` at line 1 column 16"},
      {R"({"type":"delay","ms":1,"type":"delay"})", "duplicate field `type` at line 1 column 30"},
      {R"({"type":5})",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"(["delay",5])",
       "invalid type: sequence, expected internally tagged enum Action at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto action = from_text<demo::Action>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(action) << c.text << ": " << action.error().message();
      EXPECT_EQ(*action, c.expected) << c.text;
    } else {
      ASSERT_FALSE(action) << c.text;
      EXPECT_EQ(action.error().message(), c.error);
    }
  }
  EXPECT_EQ(to_text(demo::Action{demo::Delay{5}}), R"({"type":"delay","ms":5})");
  EXPECT_EQ(to_text(std::vector<demo::Action>{demo::Block{"x"}}),
            R"([{"type":"block","reason":"x"}])");
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWriter, FloatTexts) {
  const std::pair<double, std::string> doubles[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {100.0, "100.0"},
      {3.4e38, "3.4e38"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : doubles) EXPECT_EQ(to_text(v), text) << text;

  const std::pair<float, std::string> floats[] = {
      {0.0f, "0.0"},
      {0.1f, "0.1"},
      {12.5f, "12.5"},
      {5.0f, "5.0"},
      {3.4e38f, "3.4e38"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [v, text] : floats) EXPECT_EQ(to_text(v), text) << text;
}

TEST(JsonWriter, FloatTextsReadBackToTheSameBits) {
  std::mt19937_64 rng(20260101);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    const std::string text = format_f64(d);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;

    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (!std::isfinite(f)) continue;
    const std::string ftext = format_f32(f);
    float fback = 0;
    std::from_chars(ftext.data(), ftext.data() + ftext.size(), fback);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(fback), std::bit_cast<std::uint32_t>(f)) << ftext;
    ASSERT_TRUE(ftext.find_first_of(".e") != std::string::npos) << ftext;
  }
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b", R"("a\"b")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/<>&'", "\"\x7f/<>&'\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      // Escapes at either end of a text, side by side and between long plain runs.
      {"\"\"plain text of some length\n\t", R"("\"\"plain text of some length\n\t")"},
      {std::string(40, 'x') + "\\" + std::string(3, 'y') + "\x01",
       "\"" + std::string(40, 'x') + R"(\\)" + "yyy" + R"(\u0001")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_text(in), out);
}

TEST(JsonWriter, InvalidUtf8IsMadeLossy) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe2\x82", r},
      {"\xe2\x82x", r + "x"},
      {"\xc0\xaf", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xf0\x9f\x98", r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      // Invalid bytes just before, at and after an 8-byte boundary; a valid sequence across it.
      {"abcdefg\xff", "abcdefg" + r},
      {"abcdefgh\xffijklmnop", "abcdefgh" + r + "ijklmnop"},
      {"abcdefgh12345678\xe2\x82", "abcdefgh12345678" + r},
      {"abcdefg\xC3\xA9" + std::string(9, 'z') + "\xc0",
       "abcdefg\xC3\xA9" + std::string(9, 'z') + r},
      {"\x80\x80", r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_FALSE(is_valid_utf8(in)) << in;
    EXPECT_TRUE(is_valid_utf8(out)) << out;
    EXPECT_EQ(to_valid_utf8(in), out);
    EXPECT_EQ(to_text(in), "\"" + out + "\"");
  }
  // A free-form value holding invalid UTF-8 (which nlohmann's own dump refuses) writes too.
  const nlohmann::ordered_json value{{"k\xff", "v\xe2\x82"}};
  EXPECT_EQ(write_dynamic(value), "{\"k" + r + "\":\"v" + r + "\"}");
}

TEST(JsonWriter, DynamicValuesKeepMemberOrder) {
  nlohmann::ordered_json value;
  value["z"] = 1;
  value["a"] = -2;
  value["m"] = {0.5, nullptr, true, "s", std::numeric_limits<double>::quiet_NaN()};
  value["e"] = nlohmann::ordered_json::object();
  EXPECT_EQ(write_dynamic(value), R"({"z":1,"a":-2,"m":[0.5,null,true,"s",null],"e":{}})");
  auto back = parse_dynamic(write_dynamic(value));
  ASSERT_TRUE(back);
  EXPECT_EQ(to_value(demo::Label{"x"}), (nlohmann::ordered_json{{"label", "x"}}));
}

TEST(JsonWriter, SortedFormsOrderMembersByBytesAtEveryLevel) {
  nlohmann::ordered_json value;
  value["b"] = {{"z", 1}, {"B", nlohmann::ordered_json::array()}, {"a\xff", 2.0}};
  value["a"] = nlohmann::ordered_json::array({nlohmann::ordered_json::object(), "\n"});
  EXPECT_EQ(write_compact_sorted(value),
            "{\"a\":[{},\"\\n\"],\"b\":{\"B\":[],\"a\xef\xbf\xbd\":2.0,\"z\":1}}");
  EXPECT_EQ(write_compact_sorted(nlohmann::json(value)), write_compact_sorted(value));
  EXPECT_EQ(write_pretty_sorted(nlohmann::json(value)), write_pretty_sorted(value));
  EXPECT_EQ(write_pretty_sorted(nlohmann::json::object()), "{}");
  // A parsed value gives the same text as the free-form value read from it.
  for (const std::string& text : {write_dynamic(value), std::string(R"([-3,1e300,"\u00e9",{}])"),
                                  std::string(R"({"n":null,"t":true,"f":false,"x":[[]]})")}) {
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(write_pretty_sorted(parsed->root),
              write_pretty_sorted(nlohmann::json(*parse_dynamic(text))))
        << text;
  }
  EXPECT_EQ(write_pretty_sorted(value),
            "{\n  \"a\": [\n    {},\n    \"\\n\"\n  ],\n  \"b\": {\n    \"B\": [],\n"
            "    \"a\xef\xbf\xbd\": 2.0,\n    \"z\": 1\n  }\n}");
}

}  // namespace
}  // namespace tamberlow::common::json

namespace tamberlow::common::json {
namespace {

TEST(JsonCodec, LeafTypesOfOtherComponents) {
  auto ids = from_text<std::vector<std::optional<demo::Hex32>>>(R"(["0000002a",null])");
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ((*ids)[0], demo::Hex32{42});
  EXPECT_FALSE((*ids)[1]);
  EXPECT_EQ(to_text(*ids), R"(["0000002a",null])");

  auto bad = from_text<std::vector<demo::Hex32>>(R"(["0000002a", "xyz"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "malformed hex `xyz` at line 1 column 18");
  auto wrong = from_text<std::vector<demo::Hex32>>("[7]");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "invalid type: integer `7`, expected a hex string at line 1 column 2");
}

}  // namespace
}  // namespace tamberlow::common::json
