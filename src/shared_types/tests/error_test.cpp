#include "tamberlow/shared_types/error.hpp"

#include <gtest/gtest.h>

#include <sstream>

using namespace std::string_literals;

namespace tamberlow::shared_types {
namespace {

struct KindCase {
  AppError (*make)(std::string);
  AppErrorKind kind;
  const char* code;
  const char* prefix;
  const char* name;
};

class AppErrorKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(AppErrorKindTest, CodeDisplayAndCommandError) {
  const KindCase& c = GetParam();
  AppError error = c.make("rule 7 was not found");
  EXPECT_EQ(error.kind(), c.kind);
  EXPECT_EQ(error.code(), c.code);
  EXPECT_EQ(error.message(), "rule 7 was not found");
  EXPECT_EQ(error.display(), std::string(c.prefix) + "rule 7 was not found");
  EXPECT_EQ(error.structural(), std::string(c.name) + "(\"rule 7 was not found\")");

  CommandError command = CommandError::from(error);
  EXPECT_EQ(command.code, c.code);
  EXPECT_EQ(command.message, error.display());

  // An empty message leaves the bare prefix, trailing blank included.
  AppError empty = c.make("");
  EXPECT_EQ(empty.display(), c.prefix);
  EXPECT_EQ(CommandError::from(empty).message, c.prefix);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AppErrorKindTest,
    ::testing::Values(KindCase{&AppError::configuration, AppErrorKind::Configuration,
                               "configuration", "configuration error: ", "Configuration"},
                      KindCase{&AppError::storage, AppErrorKind::Storage, "storage",
                               "storage error: ", "Storage"},
                      KindCase{&AppError::not_found, AppErrorKind::NotFound, "not_found",
                               "not found: ", "NotFound"},
                      KindCase{&AppError::permission_denied, AppErrorKind::PermissionDenied,
                               "permission_denied", "permission denied: ", "PermissionDenied"},
                      KindCase{&AppError::unsupported, AppErrorKind::Unsupported, "unsupported",
                               "operation is not supported yet: ", "Unsupported"},
                      KindCase{&AppError::network, AppErrorKind::Network, "network",
                               "network error: ", "Network"},
                      KindCase{&AppError::internal, AppErrorKind::Internal, "internal",
                               "internal error: ", "Internal"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AppError, MessageIsCarriedUnchanged) {
  const std::string message = " {} \"quoted\"\nline two\t\xC3\xA9\xE2\x82\xAC ";
  AppError error = AppError::storage(message);
  EXPECT_EQ(error.display(), "storage error: " + message);
  EXPECT_EQ(CommandError::from(error).message, "storage error: " + message);
  EXPECT_EQ(fmt::format("{}", error), "storage error: " + message);
  std::ostringstream out;
  out << error;
  EXPECT_EQ(out.str(), "storage error: " + message);
}

TEST(AppError, UnsupportedWithOneLetter) {
  CommandError command = CommandError::from(AppError::unsupported("x"));
  EXPECT_EQ(command, (CommandError{"unsupported", "operation is not supported yet: x"}));
}

TEST(AppError, StructuralFormEscapesSpecialCharacters) {
  AppError error = AppError::internal("a\"b\\c\nd\re\tf\x01g\0h\x7F\xC3\xA9 {}"s);
  EXPECT_EQ(error.structural(),
            "Internal(\"a\\\"b\\\\c\\nd\\re\\tf\\u{1}g\\0h\\u{7f}\xC3\xA9 {}\")");
  // Malformed bytes appear as U+FFFD.
  EXPECT_EQ(AppError::network("\xFF").structural(), "Network(\"\xEF\xBF\xBD\")");
}

TEST(CommandError, JsonHasCodeThenMessageOnly) {
  CommandError command = CommandError::from(AppError::not_found("session 1 was not found"));
  EXPECT_EQ(command.to_json_text(),
            R"({"code":"not_found","message":"not found: session 1 was not found"})");
  nlohmann::ordered_json value = command.to_json();
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value.begin().key(), "code");
  EXPECT_EQ(std::next(value.begin()).key(), "message");
}

TEST(CommandError, JsonEscapesAndReadsBack) {
  CommandError command{"invalid_argument", "bad \"name\"\n\\ \x01 \xC3\xA9"};
  EXPECT_EQ(command.to_json_text(),
            R"({"code":"invalid_argument","message":"bad \"name\"\n\\ \u0001 )"
            "\xC3\xA9\"}");
  auto read = common::json::from_text<CommandError>(command.to_json_text());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, command);
}

TEST(CommandError, DirectCodesAreKept) {
  for (const char* code :
       {"invalid_argument", "tls", "interceptor", "mcp_approval", "mcp_action", "system_proxy"}) {
    CommandError command{code, "Stop capture before clearing traffic."};
    EXPECT_EQ(command.to_json()["code"], code);
  }
}

}  // namespace
}  // namespace tamberlow::shared_types
