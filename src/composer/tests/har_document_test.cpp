// HAR records: what the reader accepts, fills in and refuses, and the writer's layout.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "tamberlow/composer/har.hpp"

namespace tamberlow::composer::har {
namespace {

constexpr std::string_view kRequest = R"({"method":"GET","url":"http://a/","httpVersion":"h"})";
constexpr std::string_view kResponse = R"({"status":200,"statusText":"OK","httpVersion":"h"})";

std::string entry(std::string_view request = kRequest, std::string_view response = kResponse,
                  std::string_view more = "") {
  return std::string(R"({"startedDateTime":"s","time":1,"request":)") + std::string(request) +
         R"(,"response":)" + std::string(response) + std::string(more) + "}";
}

std::string document(std::string_view entries,
                     std::string_view creator = R"({"name":"a","version":"1"})") {
  return std::string(R"({"log":{"version":"1.2","creator":)") + std::string(creator) +
         R"(,"entries":[)" + std::string(entries) + "]}}";
}

struct RefusalCase {
  const char* name;
  std::string text;
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class HarReadRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HarReadRefusal, NamesTheProblemAndWhereReadingStopped) {
  auto read = read_document(GetParam().text);
  ASSERT_FALSE(read) << GetParam().text;
  EXPECT_EQ(read.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Members, HarReadRefusal,
    ::testing::Values(
        RefusalCase{
            "SizeWithFraction",
            document(entry(R"({"method":"m","url":"u","httpVersion":"h","headersSize":12.0})")),
            "invalid type: floating point `12.0`, expected i64 at line 1 column 174"},
        RefusalCase{"SizeWithExponent",
                    document(entry(R"({"method":"m","url":"u","httpVersion":"h","bodySize":1e3})")),
                    "invalid type: floating point `1000.0`, expected i64 at line 1 column 170"},
        RefusalCase{
            "StatusAboveRange",
            document(entry(kRequest, R"({"status":70000,"statusText":"","httpVersion":"h"})")),
            "invalid value: integer `70000`, expected u16 at line 1 column 193"},
        RefusalCase{"NegativeStatus",
                    document(entry(kRequest, R"({"status":-1,"statusText":"","httpVersion":"h"})")),
                    "invalid value: integer `-1`, expected u16 at line 1 column 190"},
        RefusalCase{
            "FractionalStatus",
            document(entry(kRequest, R"({"status":200.5,"statusText":"","httpVersion":"h"})")),
            "invalid type: floating point `200.5`, expected u16 at line 1 column 193"},
        RefusalCase{"PostDataTextNull",
                    document(entry(R"({"method":"m","url":"u","httpVersion":"h",)"
                                   R"("postData":{"mimeType":"x","text":null}})")),
                    "invalid type: null, expected a string at line 1 column 194"},
        RefusalCase{"PostDataWithoutMimeType",
                    document(entry(R"({"method":"m","url":"u","httpVersion":"h",)"
                                   R"("postData":{"text":"a"}})")),
                    "missing field `mimeType` at line 1 column 179"},
        RefusalCase{"CreatorWithoutVersion", document(entry(), R"({"name":"a"})"),
                    "missing field `version` at line 1 column 46"},
        RefusalCase{"RequestWithoutMethodOrUrl", document(entry(R"({"httpVersion":"h"})")),
                    "missing field `method` at line 1 column 133"},
        RefusalCase{"KnownKeyTwiceAfterNull",
                    document(entry(R"({"method":"m","url":"u","httpVersion":"h",)"
                                   R"("postData":null,"postData":null})")),
                    "duplicate field `postData` at line 1 column 183"},
        RefusalCase{"TimeNull", document(R"({"startedDateTime":"s","time":null})"),
                    "invalid type: null, expected f64 at line 1 column 106"},
        RefusalCase{
            "ShortArrayForm", document(R"(["s",1])"),
            "invalid length 2, expected struct HarEntry with 5 elements at line 1 column 79"},
        RefusalCase{"LongArrayForm",
                    document(entry(R"({"method":"m","url":"u","httpVersion":"h",)"
                                   R"("headers":[["a","b","c"]]})")),
                    "trailing characters at line 1 column 177"},
        RefusalCase{
            "EntriesNotAList",
            R"({"log":{"version":"1.2","creator":{"name":"a","version":"1"},"entries":{}}})",
            "invalid type: map, expected a sequence at line 1 column 71"},
        RefusalCase{"StringForARecord", document(entry(R"("x")")),
                    "invalid type: string \"x\", expected struct HarRequest at line 1 column 117"},
        RefusalCase{"TrailingCharacters", document(entry()) + " x",
                    "trailing characters at line 1 column 234"},
        RefusalCase{"ByteOrderMark", "\xEF\xBB\xBF" + document(entry()),
                    "expected value at line 1 column 1"},
        RefusalCase{"NotJson", document(entry()).substr(0, 40),
                    "EOF while parsing a string at line 1 column 40"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HarRead, FillsMissingMembersAndSkipsUnknownOnes) {
  // An unknown member nested 10,000 levels deep in the second entry is skipped, not built.
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += R"({"x":[)";
  deep += "1";
  for (int i = 0; i < 10'000; ++i) deep += "]}";
  const std::string text = document(
      entry(R"({"method":"GET","Method":1,"url":"http://a/","httpVersion":"h","headersSize":-1,)"
            R"("cookies":[{"name":"c"}],"postData":null})",
            R"({"status":0,"statusText":"","httpVersion":"h","_transferSize":5,)"
            R"("content":{"mimeType":"t","text":null,"comment":"c"}})",
            R"(,"pages":[1,{"a":[]}],"_securityDetails":{"protocol":"TLS"})") +
      "," +
      entry(R"({"method":"POST","url":"u","httpVersion":"h","postData":["m"]})",
            R"(["200","OK","h",[["n","v"]]])", R"(,"_webSocketMessages":)" + deep));
  auto read = read_document(text);
  // The second response's status is a string: refused, so fix that and read again.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().reason(), "invalid type: string \"200\", expected u16");

  std::string fixed = text;
  fixed.replace(fixed.find(R"(["200")"), 6, "[200");
  read = read_document(fixed);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->log.entries.size(), 2u);
  const HarEntry& first = read->log.entries[0];
  EXPECT_EQ(first.request.method, "GET");
  EXPECT_EQ(first.request.headers_size, -1);
  EXPECT_EQ(first.request.body_size, 0);
  EXPECT_EQ(first.request.post_data, std::nullopt);
  EXPECT_EQ(first.response.status, 0);
  EXPECT_EQ(first.response.redirect_url, "");
  EXPECT_EQ(first.response.content, (HarContent{0, "t", std::nullopt, std::nullopt}));
  EXPECT_EQ(first.timings, HarTimings{});
  const HarEntry& second = read->log.entries[1];
  EXPECT_EQ(second.request.post_data, (HarPostData{"m", "", std::nullopt}));
  EXPECT_EQ(second.response.headers, (std::vector<HarNameValue>{{"n", "v"}}));
  EXPECT_EQ(second.response.content, HarContent{});

  auto empty = read_document(R"({"log":{"version":"1.2","creator":{"name":"a","version":"1"}}})");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->log.entries.empty());
}

// Every member kind, empty lists, absent values, non-ASCII text, a tab, U+001F, whole and
// negative doubles and a NaN.
HarDocument golden_document() {
  HarEntry entry;
  entry.started_date_time = "2024-05-01T08:00:00.123+00:00";
  entry.time = 250;
  entry.request = {"POST",
                   "https://例え.jp/a?x=1",
                   "HTTP/1.1",
                   {{"Content-Type", "application/json"}, {"X-Tab", "a\tb"}},
                   {{"x", "1"}},
                   -1,
                   7,
                   HarPostData{"application/json", "{\"k\":1}", std::nullopt}};
  entry.response = {200, "OK", "HTTP/1.1", {}, HarContent{3, "image/png", "iVBO", "base64"},
                    "",  0,    3};
  entry.timings = {-1, std::nan(""), 2.5, 0, 40, 210, -1};
  HarEntry bare;
  bare.started_date_time = "u\x1f";
  bare.request = {"GET", "http://a/", "HTTP/2.0", {}, {}, 0, 0, std::nullopt};
  bare.response.http_version = "HTTP/1.1";
  return HarDocument{HarLog{"1.2", HarCreator{"Tamberlow", "0.6.0"}, {entry, bare}}};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HarWrite, MatchesTheGoldenFileByteForByte) {
  const std::string golden = read_file(TAMBERLOW_TEST_DATA_DIR "/har/golden.har");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(write_document(golden_document()), golden);
  // Read back, the NaN timing is refused where it was written as null.
  auto back = read_document(golden);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().reason(), "invalid type: null, expected f64");
}

// Random documents: writing and reading back gives equal records.
class HarGenerator {
 public:
  explicit HarGenerator(unsigned seed) : rng_(seed) {}

  HarDocument document() {
    HarDocument doc{HarLog{text(), HarCreator{text(), text()}, {}}};
    const int entries = pick(0, 4);
    for (int i = 0; i < entries; ++i) doc.log.entries.push_back(entry());
    return doc;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }
  std::string text() {
    static constexpr std::string_view kPieces[] = {"a",    "Z",    " ", "\"", "\\", "/", "\t", "\n",
                                                   "\x01", "\x1f", "é", "例", "😀",  "=", ""};
    std::string out;
    for (int n = pick(0, 6); n > 0; --n) out += kPieces[pick(0, std::size(kPieces) - 1)];
    return out;
  }
  std::optional<std::string> maybe_text() {
    if (coin()) return std::nullopt;
    return text();
  }
  double number() {
    switch (pick(0, 4)) {
      case 0:
        return 0;
      case 1:
        return -1;
      case 2:
        return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
      case 3:
        return std::numeric_limits<double>::max();
      default:
        return static_cast<double>(pick(0, 100000));
    }
  }
  std::int64_t size() {
    switch (pick(0, 3)) {
      case 0:
        return -1;
      case 1:
        return std::numeric_limits<std::int64_t>::min();
      case 2:
        return std::numeric_limits<std::int64_t>::max();
      default:
        return pick(0, 1 << 20);
    }
  }
  std::vector<HarNameValue> pairs() {
    std::vector<HarNameValue> out;
    for (int n = pick(0, 3); n > 0; --n) out.push_back({text(), text()});
    return out;
  }
  HarEntry entry() {
    HarEntry e;
    e.started_date_time = text();
    e.time = number();
    e.request = {text(), text(), text(), pairs(), pairs(), size(), size(), std::nullopt};
    if (coin()) e.request.post_data = HarPostData{text(), text(), maybe_text()};
    e.response = {static_cast<std::uint16_t>(pick(0, 65535)),
                  text(),
                  text(),
                  pairs(),
                  HarContent{size(), text(), maybe_text(), maybe_text()},
                  text(),
                  size(),
                  size()};
    e.timings = {number(), number(), number(), number(), number(), number(), number()};
    return e;
  }

  std::mt19937 rng_;
};

TEST(HarWrite, GeneratedDocumentsReadBackEqual) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const HarDocument doc = HarGenerator(seed).document();
    const std::string text = write_document(doc);
    auto back = read_document(text);
    ASSERT_TRUE(back) << "seed " << seed << ": " << back.error().message() << "\n" << text;
    ASSERT_EQ(*back, doc) << "seed " << seed << "\n" << text;
  }
}

}  // namespace
}  // namespace tamberlow::composer::har
