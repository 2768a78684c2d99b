#include <gtest/gtest.h>

#include <string>

#include "command_fixture.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/deletion.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace tm = traffic_model;

class CurlCommandTest : public CommandTest {
 protected:
  // A captured request with a stored request body of that type.
  tm::TrafficExchange with_body(std::string method, std::string_view bytes,
                                std::optional<std::string> type) {
    auto exchange = save(new_session(), {.path = "/items", .query = "a=1", .method = method});
    exchange.request.headers = {{"Host", "api.test"}, {"Content-Length", "9"}, {"X-A", "1"}};
    if (type) exchange.request.headers.push_back({"Content-Type", *type});
    EXPECT_TRUE(storage().save_exchange(exchange).has_value());
    auto stored =
        traffic_storage::store_body(storage(), exchange.id, tm::BodyKind::Request, type, bytes);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return exchange;
  }
  static std::string id_arg(const std::string& id) { return R"({"exchangeId":")" + id + R"("})"; }
};

TEST_F(CurlCommandTest, ParseCurlCommandAnswersTheRequestOrTheParseError) {
  const auto parsed = ipc::expect_success(
      call("parse_curl_command", R"({"command":"curl -d a=1 https://api.test/x"})"));
  EXPECT_EQ(parsed,
            nlohmann::ordered_json::parse(
                R"({"method":"POST","url":"https://api.test/x","headers":[],"query":[],)"
                R"("body":"a=1","bodyType":"application/x-www-form-urlencoded","auth":null})"));
  ipc::expect_command_error(call("parse_curl_command", R"({"command":""})"), "invalid_argument",
                            "invalid request: cURL command must start with 'curl'");
  ipc::expect_command_error(call("parse_curl_command", R"({"command":"curl 'x"})"),
                            "invalid_argument",
                            "invalid request: unterminated quote in cURL command");
}

TEST_F(CurlCommandTest, ReplayAndCommandOfATextBody) {
  const auto exchange = with_body("POST", R"({"a":1})", "application/json");
  const std::string id = exchange.id.to_string();
  const auto replay = ipc::expect_success(call("get_replay_request", id_arg(id)));
  EXPECT_EQ(replay["method"], "POST");
  EXPECT_EQ(replay["url"], "https://api.test/items?a=1");
  EXPECT_EQ(replay["headers"].size(), 4u) << "every captured header";
  EXPECT_EQ(replay["body"], R"({"a":1})");
  EXPECT_EQ(replay["bodyType"], "application/json");

  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& form : {upper, "{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(ipc::expect_success(call("get_replay_request", id_arg(form))), replay);
    EXPECT_EQ(ipc::expect_success(call("exchange_to_curl", id_arg(form))),
              "curl -X 'POST' 'https://api.test/items?a=1' -H 'X-A: 1' -H 'Content-Type: "
              "application/json' --data-raw '{\"a\":1}'");
  }
}

TEST_F(CurlCommandTest, ACapturedGetWithoutBodyGivesOnlyItsHeaders) {
  auto exchange = save(new_session(), {.scheme = "http", .path = "/p", .user_agent = "ua/1"});
  exchange.request.headers.push_back({"Connection", "keep-alive"});
  exchange.request.headers.push_back({"Proxy-Authorization", "Basic eDp5"});
  ASSERT_TRUE(storage().save_exchange(exchange).has_value());
  EXPECT_EQ(ipc::expect_success(call("exchange_to_curl", id_arg(exchange.id.to_string()))),
            "curl 'http://api.test/p' -H 'User-Agent: ua/1'");
}

TEST_F(CurlCommandTest, BodiesThatAreNotTextAreLeftOut) {
  for (const auto& [bytes, type] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"\x89PNG", "image/png"},
           {"ok", "application/octet-stream"},
           {"a\xFF", "text/plain"},
           {"a\xFF", std::nullopt}}) {
    SCOPED_TRACE(type.value_or("no type"));
    const auto exchange = with_body("PUT", bytes, type);
    const auto args = id_arg(exchange.id.to_string());
    const auto replay = ipc::expect_success(call("get_replay_request", args));
    EXPECT_TRUE(replay["body"].is_null());
    EXPECT_EQ(replay["bodyType"], type ? nlohmann::ordered_json(*type) : nlohmann::ordered_json());
    const std::string command = ipc::expect_success(call("exchange_to_curl", args));
    EXPECT_EQ(command.find("--data-raw"), std::string::npos) << command;
  }
}

TEST_F(CurlCommandTest, IdsThatAreNoUuidOrNameNoExchange) {
  for (const std::string name : {"get_replay_request", "exchange_to_curl"}) {
    ipc::expect_command_error(call(name, id_arg("abc")), "invalid_argument", "invalid exchange id");
  }
  const auto exchange = with_body("POST", "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(traffic_storage::delete_exchange(storage(), exchange.id).value());
  std::string upper = exchange.id.to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string name : {"get_replay_request", "exchange_to_curl"}) {
    ipc::expect_command_error(call(name, id_arg(upper)), "not_found",
                              "not found: exchange " + exchange.id.to_string() + " was not found");
  }
}

}  // namespace
}  // namespace tamberlow::desktop::testing
