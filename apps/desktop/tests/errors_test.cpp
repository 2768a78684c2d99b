#include "tamberlow/commands/errors.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tamberlow/commands/helpers.hpp"

namespace tamberlow::commands {
namespace {

using proxy_core::ProxyError;

TEST(MapProxy, EveryKindHasItsCodeAndDisplayText) {
  struct Case {
    ProxyError error;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {ProxyError::io(std::string("broken pipe")), "proxy", "I/O error: broken pipe"},
      {ProxyError::bind("address in use"), "configuration",
       "failed to bind proxy listener: address in use"},
      {ProxyError::upstream("refused"), "proxy", "upstream error: refused"},
      {ProxyError::upstream_timeout(), "proxy", "upstream request timed out"},
      {ProxyError::tls("bad certificate"), "tls", "TLS error: bad certificate"},
      {ProxyError::invalid_connect_target("x:y"), "proxy", "invalid CONNECT target: x:y"},
      {ProxyError::destination_blocked("10.0.0.1"), "proxy",
       "destination blocked by policy: 10.0.0.1"},
      {ProxyError::invalid_request("no host"), "configuration", "invalid proxy request: no host"},
      {ProxyError::capture("queue closed"), "proxy", "capture error: queue closed"},
      {ProxyError::storage(std::string("disk full")), "storage", "storage error: disk full"},
      {ProxyError::shutting_down(), "proxy", "proxy engine is shutting down"},
      {ProxyError::internal("bug"), "proxy", "internal proxy error: bug"},
  };
  for (const Case& c : cases) {
    auto error = map_proxy(c.error);
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(MapComposer, EveryVariantHasItsCodeAndDisplayText) {
  using composer::ComposerError;
  struct Case {
    ComposerError error;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {ComposerError::invalid_request("method is empty"), "invalid_argument",
       "invalid request: method is empty"},
      {ComposerError::invalid_url("no host"), "invalid_argument", "invalid URL: no host"},
      {ComposerError::blocked_target("destination blocked by policy: x"), "blocked_target",
       "destination is blocked: destination blocked by policy: x"},
      {ComposerError::variable_not_found("host"), "environment", "missing variable 'host'"},
      {ComposerError::missing_secret("token"), "environment",
       "secret variable 'token' has no stored value"},
      {ComposerError::secret_store("locked"), "secret_store", "secret storage failed: locked"},
      {ComposerError::tls("unknown issuer"), "tls", "TLS verification failed: unknown issuer"},
      {ComposerError::upstream("reset"), "upstream", "upstream request failed: reset"},
      {ComposerError::timeout(), "timeout", "request timed out"},
      {ComposerError::import(R"(entry "a" has no url)"), "import",
       R"(invalid import: entry "a" has no url)"},
  };
  for (const Case& c : cases) {
    auto error = map_composer(c.error);
    EXPECT_EQ(error.code, c.code) << c.message;
    EXPECT_EQ(error.message, c.message);
  }
}

TEST(CommandErrorConstructors, CodesAndMessages) {
  const auto id = *common::Uuid::parse("0190A5B4-1C2D-7E3F-8A9B-0C1D2E3F4A5B");
  struct Case {
    CommandError error;
    std::string json;
  };
  const Case cases[] = {
      {interceptor_request_gone_error(id),
       R"({"code":"interceptor","message":"interceptor request )"
       R"(0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b is no longer waiting"})"},
      {tls_error_from_message("trust failed"), R"({"code":"tls","message":"trust failed"})"},
      {invalid_argument_error("bad \"x\""), R"({"code":"invalid_argument","message":"bad \"x\""})"},
      {invalid_argument_from_message("duplicate key"),
       R"({"code":"invalid_argument","message":"duplicate key"})"},
      {mcp_approval_error("approval expired"),
       R"({"code":"mcp_approval","message":"approval expired"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_json_text(), c.json);

  EXPECT_EQ(invalid_environment_id_error(id).value(), id);
  EXPECT_EQ(invalid_environment_id_error(std::nullopt).error(),
            (CommandError{"invalid_argument", "invalid environment id"}));
}

TEST(SmallConversions, PassOrExplain) {
  const auto id = common::Uuid::parse("0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(exchange_id_parse_error(id).value(), *id);
  EXPECT_EQ(exchange_id_parse_error(std::nullopt).error(), "exchangeId must be a valid UUID");
  EXPECT_EQ(session_id_parse_error(id).value(), *id);
  EXPECT_EQ(session_id_parse_error(std::nullopt).error(), "sessionId must be a valid UUID");

  const std::string range = "status must be between 100 and 599";
  for (auto [status, ok] :
       {std::pair{0, false}, {99, false}, {100, true}, {599, true}, {600, false}, {65535, false}}) {
    auto checked = status_code_range_error(static_cast<std::uint16_t>(status));
    EXPECT_EQ(checked.has_value(), ok) << status;
    if (ok) {
      EXPECT_EQ(*checked, status);
    } else {
      EXPECT_EQ(checked.error(), range);
    }
  }

  using common::json::JsonError;
  using common::json::Position;
  EXPECT_EQ(json_error_to_text(JsonError("missing field `a`", Position{2, 7})),
            "missing field `a` at line 2 column 7");
  EXPECT_EQ(json_error_to_text(JsonError("missing field `a`")), "missing field `a`");
  EXPECT_EQ(json_error_to_text(JsonError("eof", Position{0, 3})), "eof");

  EXPECT_EQ(uppercase_optional_text(std::nullopt), std::nullopt);
  EXPECT_EQ(uppercase_optional_text("get-é/z"), "GET-é/Z");
  EXPECT_EQ(uppercase_optional_text(""), "");

  EXPECT_EQ(non_null_setting_value(""), std::nullopt);
  EXPECT_EQ(non_null_setting_value("null"), std::nullopt);
  EXPECT_EQ(non_null_setting_value("NULL"), "NULL");
  EXPECT_EQ(non_null_setting_value("10.0.2.2:9090"), "10.0.2.2:9090");
}

TEST(RequiredStringArg, OnlyAStringMemberPasses) {
  struct Case {
    std::string arguments;
    std::expected<std::string, std::string> result;
  };
  const std::string required = "exchangeId is required";
  const Case cases[] = {
      {R"({"exchangeId":" a b "})", " a b "},
      {R"({"exchangeId":""})", ""},
      {R"({"exchangeId":5})", std::unexpected(required)},
      {R"({"exchangeId":null})", std::unexpected(required)},
      {R"({"exchangeId":["x"]})", std::unexpected(required)},
      {R"({"other":"x"})", std::unexpected(required)},
      {R"(["x"])", std::unexpected(required)},
      {R"("x")", std::unexpected(required)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(required_string_arg(nlohmann::ordered_json::parse(c.arguments), "exchangeId"),
              c.result)
        << c.arguments;
  }
}

TEST(EnvironmentVariableInputs, ReadAsObjectsOrArrays) {
  using V = ComposerEnvironmentVariableInput;
  struct Case {
    std::string json;
    std::expected<std::vector<V>, std::string> result;
  };
  const Case cases[] = {
      {R"([])", std::vector<V>{}},
      {R"([{"key":"host","isSecret":false,"extra":1},)"
       R"({"id":"7","key":"token","value":null,"isSecret":true}])",
       std::vector<V>{{std::nullopt, "host", std::nullopt, false},
                      {"7", "token", std::nullopt, true}}},
      {R"([[null,"k","v",false]])", std::vector<V>{{std::nullopt, "k", "v", false}}},
      {R"({})", std::unexpected(std::string("invalid type: map, expected a sequence"))},
      {R"([{"isSecret":true}])", std::unexpected(std::string("missing field `key`"))},
      {R"([{"key":"k"}])", std::unexpected(std::string("missing field `isSecret`"))},
      {R"([{"key":"k","key":"j","isSecret":true}])",
       std::unexpected(std::string("duplicate field `key`"))},
      {R"([[null,"k","v"]])",
       std::unexpected(std::string(
           "invalid length 3, expected struct ComposerEnvironmentVariableInput with 4 elements"))},
      {R"([{"key":5,"isSecret":true}])",
       std::unexpected(std::string("invalid type: integer `5`, expected a string"))},
      {R"([{"key":"k","isSecret":"yes"}])",
       std::unexpected(std::string("invalid type: string \"yes\", expected a boolean"))},
      {R"([{"key":"k","value":1,"isSecret":false}])",
       std::unexpected(std::string("invalid type: integer `1`, expected a string"))},
      {R"([{"key":"a","isSecret":false},{"key":null,"isSecret":false}])",
       std::unexpected(std::string("invalid type: unit value, expected a string"))},
  };
  for (const Case& c : cases) {
    auto doc = common::json::parse(c.json);
    ASSERT_TRUE(doc) << c.json;
    common::json::ReadContext cx(doc->text, false);
    auto read = deserialize_environment_variable_inputs(doc->root, cx);
    if (c.result) {
      ASSERT_TRUE(read) << c.json << ": " << read.error().message();
      EXPECT_EQ(*read, *c.result) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error().message(), c.result.error());
    }
  }
}

}  // namespace
}  // namespace tamberlow::commands
