#include "tamberlow/traffic_storage/summary.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tamberlow::traffic_storage {
namespace {

const common::Uuid kSession = *common::Uuid::parse("0190a000-0000-7000-8000-00000000000a");

struct QueryReadCase {
  const char* label;
  std::string text;
  std::optional<ExchangeQuery> expected;  // none when refused
  std::string reason;                     // the reader's reason, without the position
};

std::ostream& operator<<(std::ostream& out, const QueryReadCase& c) {
  return out << c.label;
}

class ExchangeQueryReadTest : public ::testing::TestWithParam<QueryReadCase> {};

TEST_P(ExchangeQueryReadTest, ReadsObjectsAndArraysOfNine) {
  const QueryReadCase& c = GetParam();
  auto read = exchange_query_from_json(c.text);
  if (c.expected) {
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, *c.expected);
    auto from_value = exchange_query_from_value(nlohmann::ordered_json::parse(c.text));
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, *c.expected);
  } else {
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason(), c.reason);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeQueryReadTest,
    ::testing::Values(
        QueryReadCase{"EmptyObject", "{}", ExchangeQuery{}, ""},
        QueryReadCase{"NullsAndUnknownKeys",
                      R"({"sessionId":null,"search":null,"limit":5,"transport":"https",)"
                      R"("colour":"red"})",
                      ExchangeQuery{.limit = 5, .transport = "https"}, ""},
        QueryReadCase{"EveryKey",
                      R"({"sessionId":"0190a000-0000-7000-8000-00000000000a","search":"x",)"
                      R"("limit":4294967295,"offset":18446744073709551615,"transport":"http",)"
                      R"("status":"failed","domain":"d","content":"json","app":"curl"})",
                      ExchangeQuery{kSession, "x", 4294967295u, 18446744073709551615u, "http",
                                    "failed", "d", "json", "curl"},
                      ""},
        QueryReadCase{"ArrayOfNine",
                      R"(["0190a000-0000-7000-8000-00000000000a","x",10,20,"http","failed",)"
                      R"("d","json","curl"])",
                      ExchangeQuery{kSession, "x", 10u, 20u, "http", "failed", "d", "json", "curl"},
                      ""},
        QueryReadCase{"ArrayOfNulls", "[null,null,null,null,null,null,null,null,null]",
                      ExchangeQuery{}, ""},
        QueryReadCase{"ArrayOfEight", "[null,null,null,null,null,null,null,null]", std::nullopt,
                      "invalid length 8, expected struct ExchangeQuery with 9 elements"},
        QueryReadCase{"ArrayOfTen", "[null,null,null,null,null,null,null,null,null,null]",
                      std::nullopt, "trailing characters"},
        QueryReadCase{"KeyTwice", R"({"limit":1,"limit":2})", std::nullopt,
                      "duplicate field `limit`"},
        QueryReadCase{"NegativeLimit", R"({"limit":-1})", std::nullopt,
                      "invalid value: integer `-1`, expected u32"},
        QueryReadCase{"FractionalOffset", R"({"offset":2.5})", std::nullopt,
                      "invalid type: floating point `2.5`, expected u64"},
        QueryReadCase{"LimitTooLarge", R"({"limit":4294967296})", std::nullopt,
                      "invalid value: integer `4294967296`, expected u32"}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(ExchangeQueryReadTest, SessionThatIsNoUuidIsRefused) {
  auto read = exchange_query_from_json(R"({"sessionId":"not-a-uuid"})");
  ASSERT_FALSE(read);
}

TEST(SuggestionJsonTest, KindValueCountInOrder) {
  EXPECT_EQ(serialize_search_suggestions({{"client", "Other", 3}, {"host", "a.test", 1}}),
            R"([{"kind":"client","value":"Other","count":3},)"
            R"({"kind":"host","value":"a.test","count":1}])");
  EXPECT_EQ(serialize_search_suggestions({}), "[]");
}

}  // namespace
}  // namespace tamberlow::traffic_storage
