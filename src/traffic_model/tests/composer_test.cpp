#include "tamberlow/traffic_model/composer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::traffic_model {
namespace {

namespace j = common::json;

enum class Reader { Request, Auth, Collection, Saved };

// The record read and written back, or the reader's message.
template <class T>
std::expected<std::string, JsonError> written(std::expected<T, JsonError> read) {
  if (!read) return std::unexpected(read.error());
  return j::to_text(*read);
}

std::expected<std::string, JsonError> read_text(Reader reader, std::string_view text) {
  switch (reader) {
    case Reader::Request:
      return written(composer_request_from_json(text));
    case Reader::Auth:
      return written(composer_auth_from_json(text));
    case Reader::Collection:
      return written(collection_from_json(text));
    case Reader::Saved:
      break;
  }
  return written(saved_request_from_json(text));
}

std::expected<std::string, JsonError> read_value(Reader reader,
                                                 const nlohmann::ordered_json& value) {
  switch (reader) {
    case Reader::Request:
      return written(composer_request_from_value(value));
    case Reader::Auth:
      return written(composer_auth_from_value(value));
    case Reader::Collection:
      return written(collection_from_value(value));
    case Reader::Saved:
      break;
  }
  return written(saved_request_from_value(value));
}

constexpr std::string_view kTextOnly = "-";

struct ReadCase {
  Reader reader;
  std::string input;
  // The record written back, or the failure's reason.
  std::string expected;
  // " at line L column C" for a failure read from text; empty for a success.
  std::string position;
  // The reason when read from a parsed value, where it differs; kTextOnly where a parsed value
  // cannot hold the input (a repeated member).
  std::string from_value = {};
};

const std::string kRequestGet =
    R"({"method":"GET","url":"http://a/{{p}}","headers":[],"query":[],"body":null,)"
    R"("bodyType":null,"auth":null})";
const std::string kUnknownTags = "expected one of `none`, `basic`, `bearer`, `apiKey`";
constexpr std::string_view kId = "0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b";

std::string collection(std::string_view id, std::string_view sort_order,
                       std::string_view created_at = "2026-01-31T08:05:09Z") {
  return std::string(R"({"id":")") + std::string(id) + R"(","name":"n","description":null,)" +
         R"("sortOrder":)" + std::string(sort_order) + R"(,"createdAt":")" +
         std::string(created_at) + R"(","updatedAt":"2026-01-31T08:05:09Z"})";
}

std::string request_with_auth(std::string_view auth) {
  return R"({"method":"GET","url":"http://a/{{p}}","auth":)" + std::string(auth) + "}";
}

std::string written_request_with_auth(std::string_view auth) {
  return R"({"method":"GET","url":"http://a/{{p}}","headers":[],"query":[],"body":null,)"
         R"("bodyType":null,"auth":)" +
         std::string(auth) + "}";
}

std::vector<ReadCase> read_cases() {
  const std::string id = std::string(kId);
  return {
      // Requests: the defaulted members, the array form, the lists.
      {Reader::Request, R"({"method":"GET","url":"http://a/{{p}}"})", kRequestGet, ""},
      {Reader::Request, R"(["GET","http://a/{{p}}"])", kRequestGet, ""},
      {Reader::Request, R"({"method":"GET"})", "missing field `url`", " at line 1 column 16"},
      {Reader::Request, R"({"x":1})", "missing field `method`", " at line 1 column 7"},
      {Reader::Request, R"({"method":"GET","url":"u","headers":null})",
       "invalid type: null, expected a sequence", " at line 1 column 40",
       "invalid type: unit value, expected a sequence"},
      {Reader::Request, R"(["GET"])",
       "invalid length 1, expected struct ComposerRequest with 7 elements", " at line 1 column 7"},
      {Reader::Request, R"(["GET","u",[],[],null,null,null,1])", "trailing characters",
       " at line 1 column 33", "invalid length 8, expected fewer elements in array"},
      {Reader::Request,
       R"(["POST","u",[["A","1"]],[{"value":"v","name":"q","x":{"y":[]}}],"b","text/plain",)"
       R"(["bearer","t"]])",
       R"({"method":"POST","url":"u","headers":[{"name":"A","value":"1"}],)"
       R"("query":[{"name":"q","value":"v"}],"body":"b","bodyType":"text/plain",)"
       R"("auth":{"type":"bearer","token":"t"}})",
       ""},
      {Reader::Request, R"({"url":5,"extra":{"a":[1,{"b":null}]}})",
       "invalid type: integer `5`, expected a string", " at line 1 column 8"},
      {Reader::Request, R"("GET")", "invalid type: string \"GET\", expected struct ComposerRequest",
       " at line 1 column 5"},

      // Auth inside a request: null is no auth, "none" is None; each written back as read.
      {Reader::Request, request_with_auth("null"), written_request_with_auth("null"), ""},
      {Reader::Request, request_with_auth(R"({"type":"none","token":"x"})"),
       written_request_with_auth(R"({"type":"none"})"), ""},
      {Reader::Request, request_with_auth(R"({"header":"h","token":"t","type":"bearer"})"),
       written_request_with_auth(R"({"type":"bearer","token":"t"})"), ""},
      {Reader::Request, request_with_auth(R"(["apiKey","X-Key","v"])"),
       written_request_with_auth(R"({"type":"apiKey","header":"X-Key","value":"v"})"), ""},
      {Reader::Request, request_with_auth(R"({"username":"a"})"), "missing field `type`",
       " at line 1 column 62"},
      {Reader::Request, request_with_auth(R"({"type":"Basic"})"),
       "unknown variant `Basic`, " + kUnknownTags, " at line 1 column 61"},
      {Reader::Request, request_with_auth(R"({"type":"basic","username":"a"})"),
       "missing field `password`", " at line 1 column 77"},
      {Reader::Request, request_with_auth(R"({"password":"p","type":"basic"})"),
       "missing field `username`", " at line 1 column 77"},
      {Reader::Request, request_with_auth(R"({"type":"basic","username":1,"password":"p"})"),
       "invalid type: integer `1`, expected a string", " at line 1 column 74"},
      {Reader::Request,
       request_with_auth(R"({"type":"basic","username":"a","username":"b","password":"p"})"),
       "duplicate field `username`", " at line 1 column 88", std::string(kTextOnly)},
      {Reader::Request, request_with_auth(R"({"type":"none","type":"none"})"),
       "duplicate field `type`", " at line 1 column 68", std::string(kTextOnly)},
      {Reader::Request, request_with_auth(R"({"type":5})"),
       "invalid type: integer `5`, expected variant identifier", " at line 1 column 55"},
      {Reader::Request, request_with_auth(R"("basic")"),
       "invalid type: string \"basic\", expected internally tagged enum ComposerAuth",
       " at line 1 column 53"},
      {Reader::Request, request_with_auth("[]"), "missing field `type`", " at line 1 column 48"},
      {Reader::Request, request_with_auth(R"(["basic","u"])"),
       "invalid length 1, expected struct variant ComposerAuth::Basic with 2 elements",
       " at line 1 column 59"},
      {Reader::Request, request_with_auth(R"(["bearer"])"),
       "invalid length 0, expected struct variant ComposerAuth::Bearer with 1 element",
       " at line 1 column 56"},
      {Reader::Request, request_with_auth(R"(["apiKey","h"])"),
       "invalid length 1, expected struct variant ComposerAuth::ApiKey with 2 elements",
       " at line 1 column 60"},
      {Reader::Request, request_with_auth(R"(["none",null])"), "trailing characters",
       " at line 1 column 55", "invalid length 1, expected fewer elements in array"},
      {Reader::Request, request_with_auth(R"(["Bearer","t"])"),
       "unknown variant `Bearer`, " + kUnknownTags, " at line 1 column 55"},

      // The stored auth column: a required auth refuses null.
      {Reader::Auth, "null", "invalid type: null, expected internally tagged enum ComposerAuth",
       " at line 1 column 4",
       "invalid type: unit value, expected internally tagged enum ComposerAuth"},
      {Reader::Auth, R"( {"password":"p","username":"u","type":"basic"} )",
       R"({"type":"basic","username":"u","password":"p"})", ""},

      // Collections: the four UUID forms, offsets and fractions, counts.
      {Reader::Collection,
       collection("{0190A5B4-1C2D-7E3F-8A9B-0C1D2E3F4A5B}", "4294967295",
                  "2026-01-31T10:05:09.120+02:00"),
       collection(id, "4294967295", "2026-01-31T08:05:09.120Z"), ""},
      {Reader::Collection,
       collection("0190A5B41C2D7E3F8A9B0C1D2E3F4A5B", "0", "2026-01-31T10:05:09.000005+02:00"),
       collection(id, "0", "2026-01-31T08:05:09.000005Z"), ""},
      {Reader::Collection,
       collection("URN:UUID:0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b", "7",
                  "2026-01-31T10:05:09.000+02:00"),
       collection(id, "7", "2026-01-31T08:05:09Z"), ""},
      {Reader::Collection,
       collection("0190A5B4-1C2D-7E3F-8A9B-0C1D2E3F4A5B", "7", "2026-01-31T08:05:09.123456789Z"),
       collection(id, "7", "2026-01-31T08:05:09.123456789Z"), ""},
      {Reader::Collection, collection(id, "4294967296"),
       "invalid value: integer `4294967296`, expected u32", " at line 1 column 97"},
      {Reader::Collection, collection(id, "-1"), "invalid value: integer `-1`, expected u32",
       " at line 1 column 89"},
      {Reader::Collection, collection(id, "1.0"),
       "invalid type: floating point `1.0`, expected u32", " at line 1 column 90"},
      {Reader::Collection, collection("0190a5b4", "1"),
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 8",
       " at line 1 column 16"},
      {Reader::Collection, collection(id, "1", "2026-01-31"),
       "invalid date-time: premature end of input", " at line 1 column 113"},
      {Reader::Collection, R"({"id":1})",
       "invalid type: integer `1`, expected a formatted UUID string", " at line 1 column 7"},
      {Reader::Collection,
       R"({"name":"a","id":")" + id +
           R"(","x":{"y":[{"z":1}]},"sortOrder":1,"createdAt":"2026-01-31T08:05:09Z",)"
           R"("updatedAt":"2026-01-31T08:05:09Z","y":[[]]})",
       R"({"id":")" + id +
           R"(","name":"a","description":null,"sortOrder":1,"createdAt":"2026-01-31T08:05:09Z",)"
           R"("updatedAt":"2026-01-31T08:05:09Z"})",
       ""},
      {Reader::Collection, R"({"name":"a","name":"b"})", "duplicate field `name`",
       " at line 1 column 19", std::string(kTextOnly)},
      {Reader::Collection,
       "[\"" + id + R"(","n",null,3,"2026-01-31T08:05:09Z","2026-01-31T08:05:09Z"])",
       collection(id, "3"), ""},
      {Reader::Collection, "[\"" + id + R"(","n",3,"2026-01-31T08:05:09Z"])",
       "invalid type: integer `3`, expected a string", " at line 1 column 45"},
      {Reader::Collection, "[\"" + id + R"(","n",null,3,"2026-01-31T08:05:09Z"])",
       "invalid length 5, expected struct Collection with 6 elements", " at line 1 column 74"},

      // Saved requests: an absent and a null collection, the nested request.
      {Reader::Saved,
       R"({"id":")" + id +
           R"(","name":"s","request":["GET","u"],"sortOrder":0,)"
           R"("createdAt":"2026-01-31T08:05:09Z","updatedAt":"2026-01-31T08:05:09Z"})",
       R"({"id":")" + id +
           R"(","collectionId":null,"name":"s","request":{"method":"GET","url":"u",)"
           R"("headers":[],"query":[],"body":null,"bodyType":null,"auth":null},"sortOrder":0,)"
           R"("createdAt":"2026-01-31T08:05:09Z","updatedAt":"2026-01-31T08:05:09Z"})",
       ""},
      {Reader::Saved,
       "[\"" + id + "\",null,\"s\",[\"GET\",\"u\"],0,\"2026-01-31T08:05:09Z\"," +
           "\"2026-01-31T08:05:09Z\"]",
       R"({"id":")" + id +
           R"(","collectionId":null,"name":"s","request":{"method":"GET","url":"u",)"
           R"("headers":[],"query":[],"body":null,"bodyType":null,"auth":null},"sortOrder":0,)"
           R"("createdAt":"2026-01-31T08:05:09Z","updatedAt":"2026-01-31T08:05:09Z"})",
       ""},
      {Reader::Saved, R"({"id":")" + id + R"(","collectionId":null,"name":"s"})",
       "missing field `request`", " at line 1 column 76"},
      {Reader::Saved, R"({"id":")" + id + R"(","request":{"method":"GET"}})", "missing field `url`",
       " at line 1 column 71"},
  };
}

TEST(ComposerRecordReaders, FromTextAndFromParsedValue) {
  for (const ReadCase& c : read_cases()) {
    SCOPED_TRACE(c.input);
    const bool fails = !c.position.empty();
    auto from_text = read_text(c.reader, c.input);
    if (fails) {
      ASSERT_FALSE(from_text) << *from_text;
      EXPECT_EQ(from_text.error().message(), c.expected + c.position);
    } else {
      ASSERT_TRUE(from_text) << from_text.error().message();
      EXPECT_EQ(*from_text, c.expected);
    }
    if (c.from_value == kTextOnly) continue;
    auto from_value = read_value(c.reader, nlohmann::ordered_json::parse(c.input));
    if (fails) {
      ASSERT_FALSE(from_value) << *from_value;
      EXPECT_EQ(from_value.error().message(), c.from_value.empty() ? c.expected : c.from_value);
    } else {
      ASSERT_TRUE(from_value) << from_value.error().message();
      EXPECT_EQ(*from_value, c.expected);
    }
  }
}

TEST(ComposerRecordWriters, EnvironmentWithVariables) {
  const Uuid environment_id = *Uuid::parse(kId);
  const Timestamp created = *common::parse_rfc3339("2026-01-31T08:05:09.5Z");
  const EnvironmentWithVariables environment{
      {environment_id, "staging \"eu\"", created, created},
      {{*Uuid::parse("00000000-0000-0000-0000-000000000001"), environment_id, "token", std::nullopt,
        true, false, created},
       {*Uuid::parse("00000000-0000-0000-0000-000000000002"), environment_id, "host", "h\u00e9\n",
        false, true, created}}};
  EXPECT_EQ(
      j::to_text(environment),
      R"({"environment":{"id":"0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b","name":"staging \"eu\"",)"
      R"("createdAt":"2026-01-31T08:05:09.500Z","updatedAt":"2026-01-31T08:05:09.500Z"},)"
      R"("variables":[{"id":"00000000-0000-0000-0000-000000000001",)"
      R"("environmentId":"0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b","key":"token",)"
      R"("value":null,"isSecret":true,"hasValue":false,)"
      R"("createdAt":"2026-01-31T08:05:09.500Z"},)"
      R"({"id":"00000000-0000-0000-0000-000000000002",)"
      R"("environmentId":"0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b","key":"host",)"
      "\"value\":\"h\u00e9\\n\",\"isSecret\":false,\"hasValue\":true,"
      R"("createdAt":"2026-01-31T08:05:09.500Z"}]})");
}

// Generated records written and read back, from text and from a parsed value.
class Generator {
 public:
  std::string text() {
    static constexpr std::array<std::string_view, 10> kPieces = {
        "a", "Z", " ", "\"", "\\", "\n", "\x01", "\u00e9", "\u65e5\u672c", "\U0001F600"};
    std::string out;
    const int length = pick(0, 6);
    for (int i = 0; i < length; ++i) out += kPieces[static_cast<std::size_t>(pick(0, 9))];
    return out;
  }
  std::optional<std::string> maybe_text() {
    if (pick(0, 2) == 0) return std::nullopt;
    return text();
  }
  Uuid uuid() {
    Uuid::Bytes bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(0, 255));
    return Uuid(bytes);
  }
  Timestamp time() {
    // Whole seconds, milliseconds, microseconds and nanoseconds all occur.
    static constexpr std::array<std::int64_t, 4> kSteps = {1'000'000'000, 1'000'000, 1'000, 1};
    const std::int64_t step = kSteps[static_cast<std::size_t>(pick(0, 3))];
    std::uniform_int_distribution<std::int64_t> ns(0, 4'000'000'000'000'000'000LL);
    return Timestamp(std::chrono::nanoseconds(ns(rng_) / step * step));
  }
  std::uint32_t count() {
    std::uniform_int_distribution<std::uint32_t> d;
    return pick(0, 1) == 0 ? d(rng_) : static_cast<std::uint32_t>(pick(0, 3));
  }
  std::optional<ComposerAuth> auth() {
    switch (pick(0, 4)) {
      case 0:
        return std::nullopt;
      case 1:
        return ComposerAuth{ComposerAuth::None{}};
      case 2:
        return ComposerAuth{ComposerAuth::Basic{text(), text()}};
      case 3:
        return ComposerAuth{ComposerAuth::Bearer{text()}};
      default:
        return ComposerAuth{ComposerAuth::ApiKey{text(), text()}};
    }
  }
  ComposerRequest request() {
    ComposerRequest r{text(), text(), {}, {}, maybe_text(), maybe_text(), auth()};
    for (int i = pick(0, 3); i > 0; --i) r.headers.push_back({text(), text()});
    for (int i = pick(0, 3); i > 0; --i) r.query.push_back({text(), text()});
    return r;
  }
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

 private:
  std::mt19937_64 rng_{20260131};
};

template <class T, class FromText, class FromValue>
void expect_round_trip(const T& record, FromText from_text, FromValue from_value) {
  const std::string text = j::to_text(record);
  auto back = from_text(text);
  ASSERT_TRUE(back) << text << ": " << back.error().message();
  EXPECT_EQ(*back, record) << text;
  auto back_from_value = from_value(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(back_from_value) << text << ": " << back_from_value.error().message();
  EXPECT_EQ(*back_from_value, record) << text;
}

TEST(ComposerRecordWriters, GeneratedRecordsReadBackAsWritten) {
  Generator g;
  for (int i = 0; i < 300; ++i) {
    const ComposerRequest request = g.request();
    expect_round_trip(request, composer_request_from_json, composer_request_from_value);
    if (request.auth) {
      expect_round_trip(*request.auth, composer_auth_from_json, composer_auth_from_value);
    }
    const Collection collection{g.uuid(), g.text(), g.maybe_text(), g.count(), g.time(), g.time()};
    expect_round_trip(collection, collection_from_json, collection_from_value);
    std::optional<Uuid> collection_id;
    if (g.pick(0, 1) == 0) collection_id = g.uuid();
    const SavedRequest saved{g.uuid(),  collection_id, g.text(), g.request(),
                             g.count(), g.time(),      g.time()};
    expect_round_trip(saved, saved_request_from_json, saved_request_from_value);
  }
}

}  // namespace
}  // namespace tamberlow::traffic_model
