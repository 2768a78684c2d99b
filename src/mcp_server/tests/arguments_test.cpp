#include <gtest/gtest.h>

#include "tamberlow/mcp_server/stdio.hpp"

namespace tamberlow::mcp_server::stdio {
namespace {

Json arguments(std::string_view value_text) {
  return Json(*common::json::parse_dynamic(R"({"v":)" + std::string(value_text) + "}"));
}

TEST(ArgumentReaders, TakeOnlyWhatTheRulesAllow) {
  struct Case {
    const char* value;  // JSON text of the member "v"; empty for an absent member
    std::optional<std::string> text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
    std::optional<std::string> required_uuid_error;
  };
  const std::string id = "018f2b5c-0000-7000-8000-00000000000a";
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt, "v is required"},
      {"null", std::nullopt, std::nullopt, std::nullopt, "v is required"},
      {"5", std::nullopt, 5, 5, "v must be a UUID string"},
      {"0", std::nullopt, 0, 0, "v must be a UUID string"},
      {"4294967295", std::nullopt, 4294967295u, 4294967295u, "v must be a UUID string"},
      {"4294967296", std::nullopt, std::nullopt, 4294967296u, "v must be a UUID string"},
      {"-1", std::nullopt, std::nullopt, std::nullopt, "v must be a UUID string"},
      {"5.0", std::nullopt, std::nullopt, std::nullopt, "v must be a UUID string"},
      {"1e3", std::nullopt, std::nullopt, std::nullopt, "v must be a UUID string"},
      {"\"5\"", "5", std::nullopt, std::nullopt, "v must be a valid UUID"},
      {"\"\"", std::nullopt, std::nullopt, std::nullopt, "v must be a valid UUID"},
      {"\"  \\t \"", std::nullopt, std::nullopt, std::nullopt, "v must be a valid UUID"},
      {"\"\\u00a0 padded \\u2003\"", "padded", std::nullopt, std::nullopt,
       "v must be a valid UUID"},
      {"true", std::nullopt, std::nullopt, std::nullopt, "v must be a UUID string"},
      {"[\"x\"]", std::nullopt, std::nullopt, std::nullopt, "v must be a UUID string"},
      {"\" 018f2b5c-0000-7000-8000-00000000000a\"", "018f2b5c-0000-7000-8000-00000000000a",
       std::nullopt, std::nullopt, "v must be a valid UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Json args = *c.value == '\0' ? Json::object() : arguments(c.value);
    EXPECT_EQ(argument_string(args, "v"), c.text);
    EXPECT_EQ(argument_u32(args, "v"), c.u32);
    EXPECT_EQ(argument_u64(args, "v"), c.u64);
    auto required = required_uuid(args, "v");
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error(), c.required_uuid_error);
    auto optional = optional_uuid(args, "v");
    if (c.required_uuid_error == "v is required") {
      ASSERT_TRUE(optional);
      EXPECT_FALSE(*optional);
    } else {
      ASSERT_FALSE(optional);
      EXPECT_EQ(optional.error(), c.required_uuid_error);
    }
  }
  // Arguments that are not an object have no members at all.
  EXPECT_EQ(argument_u32(Json::array({1}), "0"), std::nullopt);
  EXPECT_EQ(required_uuid(Json("x"), "exchangeId").error(), "exchangeId is required");
}

TEST(ArgumentReaders, AcceptEveryUuidFormInEitherCase) {
  const auto expected = *common::Uuid::parse("018f2b5c-0000-7000-8000-00000000000a");
  for (const char* text :
       {"018f2b5c-0000-7000-8000-00000000000a", "018F2B5C-0000-7000-8000-00000000000A",
        "018f2b5c000070008000 00000000000a", "018f2b5c00007000800000000000000a",
        "{018f2b5c-0000-7000-8000-00000000000a}",
        "urn:uuid:018f2b5c-0000-7000-8000-00000000000a"}) {
    SCOPED_TRACE(text);
    const Json args{{"exchangeId", text}};
    auto id = required_uuid(args, "exchangeId");
    if (std::string_view(text).find(' ') != std::string_view::npos) {
      EXPECT_FALSE(id);
      continue;
    }
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, expected);
  }
}

}  // namespace
}  // namespace tamberlow::mcp_server::stdio
