#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/ipc/command_table.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/shared_types/settings.hpp"

namespace tamberlow::ipc {
namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;

template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json();
}

// Fakes under table names covering every argument kind but records the scripting and composer
// areas own; each answers what it decoded.
CommandRegistry fake_commands() {
  CommandRegistry registry;
  registry.add_async(
      "get_exchange", arguments(text("exchangeId")),
      [](Context&, std::string id) -> awaitable<Result<std::string>> {
        auto parsed = common::Uuid::parse(id);
        if (!parsed)
          co_return std::unexpected(CommandError{"invalid_argument", "invalid exchange id"});
        co_return parsed->to_string();
      });
  registry.add_async("search_exchange_suggestions",
                     arguments(text("prefix"), optional_text("sessionId"), optional_count("limit")),
                     [](Context&, std::string prefix, std::optional<std::string> session,
                        std::optional<std::uint32_t> limit) -> awaitable<Result<ordered_json>> {
                       co_return ordered_json{{"prefix", prefix},
                                              {"sessionId", optional_json(session)},
                                              {"limit", optional_json(limit)}};
                     });
  registry.add_async(
      "list_websocket_sessions",
      arguments(optional_text("sessionId"), optional_count("limit"), optional_count("offset")),
      [](Context&, std::optional<std::string> session, std::optional<std::uint32_t> limit,
         std::optional<std::uint32_t> offset) -> awaitable<Result<ordered_json>> {
        co_return ordered_json{{"sessionId", optional_json(session)},
                               {"limit", optional_json(limit)},
                               {"offset", optional_json(offset)}};
      });
  registry.add_async("list_sessions", arguments(),
                     [](Context&) -> awaitable<Result<RawJson>> { co_return RawJson{"[]"}; });
  registry.add_async("end_session", arguments(text("sessionId")),
                     [](Context&, std::string) -> awaitable<Result<bool>> { co_return true; });
  registry.add_async(
      "resolve_mcp_approval", arguments(text("approvalId"), boolean("approved")),
      [](Context&, std::string, bool approved) -> awaitable<Result<bool>> { co_return approved; });
  registry.add_sync("list_script_console", arguments(optional_size("limit")),
                    [](Context&, std::optional<Usize> limit) -> Result<ordered_json> {
                      return limit ? ordered_json(limit->value) : ordered_json();
                    });
  registry.add_sync("clear_script_console", arguments(),
                    [](Context&) -> Result<Null> { return Null{}; });
  registry.add_async("save_settings", arguments(record<shared_types::AppSettings>("settings")),
                     [](Context&, shared_types::AppSettings settings)
                         -> awaitable<Result<shared_types::AppSettings>> { co_return settings; });
  registry.add_async(
      "install_app_update", arguments(progress_channel("onEvent")),
      [](Context&, std::shared_ptr<ProgressChannel> channel) -> awaitable<TextResult<Null>> {
        channel->send(R"({"event":"Started","data":{"contentLength":null}})");
        channel->send(R"({"event":"Finished"})");
        co_return Null{};
      });
  return registry;
}

TEST(ArgumentTable, FakesMatchTheirRows) {
  TestInvoker invoker;
  check_argument_table(invoker, fake_commands());
}

void check_registered_sync() {
  CommandRegistry registry;
  registry.add_sync("get_exchange", arguments(text("exchangeId")),
                    [](Context&, std::string) -> Result<Null> { return Null{}; });
  TestInvoker invoker;
  check_argument_table(invoker, std::move(registry));
}

void check_registered_optional() {
  CommandRegistry registry;
  registry.add_async(
      "get_exchange", arguments(optional_text("exchangeId")),
      [](Context&, std::optional<std::string>) -> awaitable<Result<Null>> { co_return Null{}; });
  TestInvoker invoker;
  check_argument_table(invoker, std::move(registry));
}

void check_unknown_name() {
  CommandRegistry registry;
  registry.add_sync("get_exchanges", arguments(), [](Context&) -> Result<Null> { return Null{}; });
  TestInvoker invoker;
  check_argument_table(invoker, std::move(registry));
}

TEST(ArgumentTable, CatchesAWrongModeKindOrName) {
  EXPECT_NONFATAL_FAILURE(check_registered_sync(), "info.mode");
  EXPECT_NONFATAL_FAILURE(check_registered_optional(), "exchangeId: optional text");
  EXPECT_NONFATAL_FAILURE(check_unknown_name(), "get_exchanges is not in the command table");
}

class ArgumentDecoding : public ::testing::Test {
 protected:
  void SetUp() override { invoker_.install(fake_commands()); }

  static std::string invalid(std::string_view command, std::string_view key,
                             std::string_view error) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(error);
  }

  TestInvoker invoker_;
};

TEST_F(ArgumentDecoding, RequiredText) {
  const std::string missing =
      invalid("get_exchange", "exchangeId", "command get_exchange missing required key exchangeId");
  expect_failure_string(invoker_.call("get_exchange", "{}"), missing);
  // A payload that is JSON but not an object has no members.
  expect_failure_string(invoker_.call("get_exchange", "5"), missing);
  expect_failure_string(invoker_.call("get_exchange", R"(["x"])"), missing);
  expect_failure_string(
      invoker_.call("get_exchange", R"({"exchangeId":5})"),
      invalid("get_exchange", "exchangeId", "invalid type: integer `5`, expected a string"));
  expect_failure_string(
      invoker_.call("get_exchange", R"({"exchangeId":null})"),
      invalid("get_exchange", "exchangeId", "invalid type: unit value, expected a string"));
  expect_command_error(invoker_.call("get_exchange", R"({"exchangeId":"x"})"), "invalid_argument",
                       "invalid exchange id");
  EXPECT_EQ(
      expect_success(invoker_.call(
          "get_exchange", R"({"other":1,"exchangeId":"{0190A5B4-1C2D-7E3F-8A9B-0C1D2E3F4A5B}"})")),
      "0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b");
  expect_failure_string(
      invoker_.call_bytes("end_session", {0x7b, 0x7d}),
      invalid("end_session", "sessionId",
              "command end_session expected a value for key sessionId but the IPC call used a "
              "bytes payload"));
}

TEST_F(ArgumentDecoding, OptionalMembers) {
  struct Case {
    std::string payload;
    std::string answer;  // success text, or the {error} of an argument failure on `key`
    std::string key;
  };
  const Case cases[] = {
      {"{}", R"({"sessionId":null,"limit":null,"offset":null})", ""},
      {R"({"sessionId":null,"limit":null})", R"({"sessionId":null,"limit":null,"offset":null})",
       ""},
      {R"({"sessionId":"s","limit":4294967295,"offset":0})",
       R"({"sessionId":"s","limit":4294967295,"offset":0})", ""},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32", "limit"},
      {R"({"limit":4294967296})", "invalid value: integer `4294967296`, expected u32", "limit"},
      {R"({"limit":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u32", "limit"},
      {R"({"limit":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected u32", "limit"},
      {R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u32", "limit"},
      {R"({"limit":1e20})", "invalid type: floating point `1e20`, expected u32", "limit"},
      {R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected u32", "limit"},
      {R"({"offset":"1"})", R"(invalid type: string "1", expected u32)", "offset"},
      // Table order decides which failure is answered, not payload order.
      {R"({"offset":-1,"sessionId":5})", "invalid type: integer `5`, expected a string",
       "sessionId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto answer = invoker_.call("list_websocket_sessions", c.payload);
    if (c.key.empty()) {
      EXPECT_TRUE(answer.success) << answer.json;
      EXPECT_EQ(answer.json, c.answer);
    } else {
      expect_failure_string(answer, invalid("list_websocket_sessions", c.key, c.answer));
    }
  }
  EXPECT_EQ(invoker_.call("list_script_console", R"({"limit":18446744073709551615})").json,
            "18446744073709551615");
  expect_failure_string(
      invoker_.call("list_script_console", R"({"limit":-1})"),
      invalid("list_script_console", "limit", "invalid value: integer `-1`, expected usize"));
  // One above the u64 range is a value out of range, not a float.
  expect_failure_string(invoker_.call("list_script_console", R"({"limit":18446744073709551616})"),
                        invalid("list_script_console", "limit",
                                "invalid value: integer `18446744073709551616`, expected usize"));
}

TEST_F(ArgumentDecoding, CommandsWithoutArgumentsTakeAnyPayload) {
  for (const std::string payload : {"{}", "5", "null", R"({"x":[1,2]})"})
    EXPECT_EQ(invoker_.call("list_sessions", payload).json, "[]") << payload;
  EXPECT_EQ(invoker_.call_bytes("list_sessions", {1, 2}).json, "[]");
  EXPECT_EQ(expect_success(invoker_.call("clear_script_console")), nullptr);
}

TEST_F(ArgumentDecoding, PayloadTextIsReadStrictly) {
  expect_failure_string(
      invoker_.call("get_exchange", "{"),
      invalid("get_exchange", "exchangeId", "EOF while parsing an object at line 1 column 1"));
  expect_failure_string(invoker_.call("save_settings", R"({"settings":{"version":1,"version":1}})"),
                        invalid("save_settings", "settings", "duplicate field `version`"));
}

TEST_F(ArgumentDecoding, ProgressChannelCarriesEvents) {
  EXPECT_EQ(invoker_.call("install_app_update", R"({"onEvent":"channel-7"})").json, "null");
  EXPECT_EQ(invoker_.events("channel-7"),
            (std::vector<std::string>{R"({"event":"Started","data":{"contentLength":null}})",
                                      R"({"event":"Finished"})"}));
  expect_failure_string(
      invoker_.call("install_app_update", R"({"onEvent":1})"),
      invalid("install_app_update", "onEvent", "invalid type: integer `1`, expected a string"));
}

}  // namespace
}  // namespace tamberlow::ipc
