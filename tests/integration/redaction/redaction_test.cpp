// curl through engine_runner to an origin of the test; the recorded exchange, redacted and
// written as JSON, must hold none of the credentials that crossed the proxy.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tamberlow/ai_debugger/redaction.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "test_support/command.hpp"

namespace {

using namespace tamberlow;
using test_support::run_command;
using test_support::spawn_reading_first_line;
using test_support::wait_command;

// Answers one POST with a session cookie and a JSON body, then exits.
constexpr const char* kOrigin = R"(
import http.server
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get('Content-Length', '0')))
        body = b'{"ok":true,"sessionToken":"srv-token-7731"}'
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Set-Cookie', 'session=srv-cookie-5519; HttpOnly')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
print(server.server_address[1], flush=True)
server.timeout = 60
server.handle_request()
)";

TEST(RedactionOfACapture, HoldsNoneOfTheSecrets) {
  const auto root =
      std::filesystem::temp_directory_path() / ("tamberlow-redaction-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  auto [origin, origin_port] = spawn_reading_first_line({"python3", "-c", kOrigin});
  ASSERT_GT(origin, 0);
  ASSERT_FALSE(origin_port.empty());
  auto [runner, listening] =
      spawn_reading_first_line({ENGINE_RUNNER_PATH, "--data-root", root.string(), "--port", "0"});
  ASSERT_GT(runner, 0);
  ASSERT_TRUE(listening.starts_with("listening on ")) << listening;
  const std::string proxy = "http://" + listening.substr(std::string("listening on ").size());

  const std::vector<std::string> secrets = {"bearer-secret-4412", "cookie-secret-9917",
                                            "query-secret-2290",  "hunter2-body-secret",
                                            "srv-cookie-5519",    "srv-token-7731"};
  auto sent = run_command(
      {"curl", "-s", "-S", "-x", proxy, "-o", "/dev/null", "-w", "%{http_code}", "-H",
       "Authorization: Bearer bearer-secret-4412", "-H", "Cookie: sid=cookie-secret-9917", "-H",
       "Content-Type: application/json", "--data-binary",
       R"({"user":"ann","password":"hunter2-body-secret"})",
       "http://127.0.0.1:" + origin_port + "/login?access_token=query-secret-2290&lang=en"},
      std::chrono::seconds(60));
  EXPECT_EQ(sent.out, "200");
  EXPECT_EQ(wait_command(origin), 0);
  kill(runner, SIGTERM);
  EXPECT_EQ(wait_command(runner), 0);

  auto storage = traffic_storage::Storage::open(traffic_storage::DataPaths::make(root));
  ASSERT_TRUE(storage) << storage.error().to_string();
  auto ids = run_command(
      {"sqlite3", storage->paths().database_file().string(), "SELECT id FROM traffic_exchanges;"});
  ASSERT_EQ(ids.exit_code, 0);
  ASSERT_EQ(ids.out.size(), 37u) << ids.out;
  auto exchange = storage->get_exchange(*common::Uuid::parse(ids.out.substr(0, 36)));
  ASSERT_TRUE(exchange) << exchange.error().to_string();
  ASSERT_TRUE(exchange->request.body && exchange->response && exchange->response->body);
  const auto bytes = [&](const traffic_model::BodyReference& body) {
    auto read = traffic_storage::read_body(*storage, body.id);
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? std::string(read->begin(), read->end()) : std::string();
  };
  const std::string request_body = bytes(*exchange->request.body);
  const std::string response_body = bytes(*exchange->response->body);
  // The capture itself holds every secret, so their absence below is the redaction's doing.
  std::string captured = request_body + response_body + exchange->request.query_string;
  for (const auto& h : exchange->request.headers) captured += h.value;
  for (const auto& h : exchange->response->headers) captured += h.value;
  for (const std::string& secret : secrets) EXPECT_NE(captured.find(secret), std::string::npos);

  const auto preview =
      ai_debugger::redaction::redact_exchange(*exchange, request_body, response_body, true);
  const std::string json = common::json::to_text(preview);
  for (const std::string& secret : secrets) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret << " in " << json;
  }
  EXPECT_EQ(preview.input.request_body,
            "{\n  \"password\": \"[REDACTED]\",\n  \"user\": \"ann\"\n}");
  std::filesystem::remove_all(root);
}

}  // namespace
