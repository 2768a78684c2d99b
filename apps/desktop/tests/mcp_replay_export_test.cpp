// Approved replays and HAR exports: the replay reaches an origin of the test by the composer's
// own client, and the exported documents are read by python3's json module.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_approval_fixture.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/composer/client.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::desktop::testing {
namespace {

using ipc::expect_command_error;
using traffic_model::BodyKind;

class McpReplayExportTest : public McpApprovalTest {
 protected:
  void SetUp() override {
    McpApprovalTest::SetUp();
    auto client = composer::ComposerClient::with_extra_roots({});
    ASSERT_TRUE(client) << client.error().to_string();
    state().composer = std::move(*client);
  }

  // Saves the exchange, then stores the bodies given and saves it again with their references.
  traffic_model::TrafficExchange save_with_bodies(traffic_model::TrafficExchange exchange,
                                                  std::optional<std::string> request_body,
                                                  std::optional<std::string> response_body) {
    EXPECT_TRUE(storage().save_exchange(exchange));
    auto store = [&](BodyKind kind, const std::string& bytes) {
      auto body = traffic_storage::store_body(storage(), exchange.id, kind, std::nullopt, bytes);
      EXPECT_TRUE(body) << body.error().to_string();
      return body ? std::optional(*body) : std::nullopt;
    };
    if (request_body) exchange.request.body = store(BodyKind::Request, *request_body);
    if (response_body && exchange.response) {
      exchange.response->body = store(BodyKind::Response, *response_body);
    }
    auto saved = storage().save_exchange(exchange);
    EXPECT_TRUE(saved) << saved.error().to_string();
    return exchange;
  }

  // What python3's json module reads of the document: for each entry its method, URL, request
  // text and response text ("-" for none), one line each.
  std::string read_with_python(const std::string& har) {
    const std::filesystem::path file = root_.string() + ".har";
    std::ofstream(file, std::ios::binary) << har;
    const std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "assert d['log']['version']=='1.2'\n"
        "for e in d['log']['entries']:\n"
        "  print(e['request']['method'],e['request']['url'],"
        "(e['request'].get('postData') or {}).get('text') or '-',"
        "e['response']['content'].get('text') or '-')\n";
    auto [status, out] = run_tool("python3 -c \"" + script + "\" '" + file.string() + "'");
    EXPECT_EQ(status, 0) << out;
    std::filesystem::remove(file);
    return out;
  }

  std::string failure_of(const std::string& id) {
    auto answer = resolve(id, true);
    EXPECT_FALSE(answer.success) << answer.json.substr(0, 200);
    if (answer.success) return {};
    const Json failure = Json::parse(answer.json);
    EXPECT_EQ(failure["code"], "mcp_action");
    return failure["message"];
  }
};

TEST_F(McpReplayExportTest, ReplaySendsTheCapturedRequestAgainWithoutRecordingIt) {
  test_support::RecordingOrigin origin([](const test_support::RecordingOrigin::Request&) {
    return std::string(
        "HTTP/1.1 201 Created\r\ncontent-type: application/json\r\nx-origin: yes\r\n"
        "content-length: 11\r\n\r\n{\"ok\":true}");
  });
  const common::Uuid session = new_session();
  auto exchange = build_exchange(
      session, 1, {.scheme = "http", .path = "/items/7", .query = "q=a+b&x=%2F", .method = "PUT"});
  exchange.request.host = "127.0.0.1";
  exchange.request.port = origin.port();
  exchange.request.headers = {{"Host", origin.authority()},
                              {"Content-Type", "application/json"},
                              {"X-Trace", "t-1"},
                              {"X-Trace", "t-2"}};
  exchange = save_with_bodies(exchange, R"({"name":"it's"})", std::nullopt);

  const std::string id =
      queue("replay_request", R"({"exchangeId":")" + exchange.id.to_string() + R"("})");
  const Json response = ok("resolve_mcp_approval", Json{{"approvalId", id}, {"approved", true}});

  const auto seen = origin.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method_string(), "PUT");
  EXPECT_EQ(seen[0].target(), "/items/7?q=a+b&x=%2F");
  EXPECT_EQ(seen[0].body(), R"({"name":"it's"})");
  std::multimap<std::string, std::string> headers;
  for (const auto& field : seen[0]) {
    headers.emplace(common::ascii_lower(std::string(field.name_string())),
                    std::string(field.value()));
  }
  EXPECT_EQ(headers.count("x-trace"), 2u);
  EXPECT_EQ(headers.find("content-type")->second, "application/json");

  // The composer's response object, members by name.
  std::vector<std::string> members;
  for (const auto& [name, value] : response.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"bodyBase64", "bodyBytes", "bodyText", "contentType",
                                               "durationMs", "finalUrl", "headers", "httpVersion",
                                               "status", "statusText", "truncated"}));
  EXPECT_EQ(response["status"], 201);
  EXPECT_EQ(response["bodyText"], R"({"ok":true})");
  EXPECT_EQ(response["contentType"], "application/json");
  EXPECT_EQ(response["finalUrl"], origin.url("/items/7?q=a+b&x=%2F"));
  EXPECT_EQ(row(id).substr(0, 11), "executed|1|");
  // The replay is not captured.
  EXPECT_EQ(sqlite("SELECT count(*) FROM traffic_exchanges;"), "1");

  const std::string unknown = std::string(kUnknownId);
  const std::string missing = queue("replay_request", R"({"exchangeId":")" + unknown + R"("})", 2);
  EXPECT_EQ(failure_of(missing), "not found: exchange " + unknown + " was not found");
  EXPECT_EQ(row(missing), "failed|1|-|not found: exchange " + unknown + " was not found|1");
}

TEST_F(McpReplayExportTest, ExportsOneExchangeOrASessionNewestFirst) {
  const common::Uuid session = new_session();
  const auto first = save_with_bodies(build_exchange(session, 1, {.path = "/one", .second = 1}),
                                      std::nullopt, "first body");
  const auto second =
      save_with_bodies(build_exchange(session, 2, {.path = "/two", .method = "POST", .second = 2}),
                       "sent \"quoted\"", "second body");
  save_with_bodies(build_exchange(session, 3,
                                  {.path = "/none",
                                   .status = std::nullopt,
                                   .state = traffic_model::ExchangeState::Failed,
                                   .second = 3}),
                   std::nullopt, std::nullopt);
  const std::string session_text = session.to_string();

  struct Case {
    std::string arguments;
    std::string entries;  // as read_with_python prints them
  };
  const Case cases[] = {
      {R"({"exchangeId":")" + second.id.to_string() + R"("})",
       "POST https://api.test/two sent \"quoted\" second body\n"},
      // The exchange wins over the session; an exchangeId that is no text does not count.
      {R"({"exchangeId":")" + first.id.to_string() + R"(","sessionId":")" + session_text + R"("})",
       "GET https://api.test/one - first body\n"},
      {R"({"exchangeId":42,"sessionId":")" + session_text + R"("})",
       "GET https://api.test/none - -\n"
       "POST https://api.test/two sent \"quoted\" second body\n"
       "GET https://api.test/one - first body\n"},
      {R"({"sessionId":")" + std::string(kUnknownId) + R"("})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string id = queue("export_har", c.arguments, ++n);
    const Json result = ok("resolve_mcp_approval", Json{{"approvalId", id}, {"approved", true}});
    ASSERT_EQ(result.size(), 1u);
    ASSERT_TRUE(result["har"].is_string());
    EXPECT_EQ(read_with_python(result["har"]), c.entries);
    EXPECT_EQ(sqlite("SELECT status FROM mcp_approval_requests WHERE id = '" + id + "';"),
              "executed");
  }
  const std::string unknown = std::string(kUnknownId);
  const std::string missing = queue("export_har", R"({"exchangeId":")" + unknown + R"("})", ++n);
  EXPECT_EQ(failure_of(missing), "not found: exchange " + unknown + " was not found");
}

TEST_F(McpReplayExportTest, ASessionWhoseBodiesPassTheBoundFailsTheAction) {
  const common::Uuid session = new_session();
  // Eight bodies of 9 MiB (each under the capture limit, so stored whole) pass 64 MiB with the
  // eighth.
  const std::string body(9u * 1024 * 1024, 'b');
  for (int i = 1; i <= 8; ++i) {
    save_with_bodies(build_exchange(session, i, {.path = "/" + std::to_string(i), .second = i}),
                     std::nullopt, body);
  }
  invoker_->set_deadline(std::chrono::minutes(5));
  const std::string text = "export_har bodies exceed 64 MiB; export fewer exchanges";
  const std::string whole =
      queue("export_har", R"({"sessionId":")" + session.to_string() + R"("})");
  EXPECT_EQ(failure_of(whole), text);
  EXPECT_EQ(row(whole), "failed|1|-|" + text + "|1");
  EXPECT_EQ(sqlite("SELECT outcome, error FROM mcp_audit_log;"), "error|" + text);

  // One exchange of the same session is well within it.
  const std::string single = queue(
      "export_har",
      R"({"exchangeId":")" + sqlite("SELECT id FROM traffic_exchanges LIMIT 1;") + R"("})", 2);
  const Json result = ok("resolve_mcp_approval", Json{{"approvalId", single}, {"approved", true}});
  EXPECT_GT(result["har"].get<std::string>().size(), body.size());
}

}  // namespace
}  // namespace tamberlow::desktop::testing
