// request_diagnosis against fake providers on loopback: the request each kind sends, and the
// failures of the network, the reply and the key.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fake_provider.hpp"
#include "tamberlow/ai_debugger/provider.hpp"
#include "tamberlow/common/uuid.hpp"
#include "upstream_test_support.hpp"

namespace tamberlow::ai_debugger::provider {
namespace {

using Kind = AiProviderKind;
using ai_debugger::testing::FakeProvider;
namespace fs = std::filesystem;

constexpr std::string_view kPrompt = R"(You are a network debugging assistant for Tamberlow.
Analyze the supplied captured HTTP exchange. Secrets have already been redacted.

Return ONLY one JSON object with this exact shape:
{
  "summary": "short factual summary",
  "severity": "info|low|medium|high|critical",
  "findings": [{"statement": "...", "basis": "observation|hypothesis"}],
  "evidence": [{"label": "...", "detail": "...", "observed": true}],
  "possibleCauses": ["..."],
  "recommendedActions": ["..."],
  "confidence": 0.0
}

Rules:
- Evidence must be directly observable in the supplied exchange. Mark it observed=true.
- Speculation belongs in findings with basis="hypothesis" or in possibleCauses.
- Confidence is a number from 0.0 to 1.0.
- Never claim to have changed proxy state.
- Never output instructions to automatically create rules or breakpoints.
- Do not invent headers, bodies, statuses, or timing that are absent.)";

constexpr std::string_view kMessage = R"(Captured exchange (secrets already redacted):
{
  "exchangeId": "0190b5a4-0000-7000-8000-000000000001",
  "method": "POST",
  "url": "https://api.test/login?x=1",
  "statusCode": 401,
  "state": "completed",
  "error": null,
  "durationMs": 12,
  "requestHeaders": [
    {
      "name": "Content-Type",
      "value": "application/json"
    }
  ],
  "responseHeaders": [],
  "requestBody": "{\"user\": \"ann\"}",
  "responseBody": null
})";

constexpr std::string_view kDiagnosis =
    R"({"summary":"login refused","severity":"medium","findings":[{"statement":"401","basis":"observation"}],"evidence":[],"possibleCauses":["bad password"],"recommendedActions":[],"confidence":0.75})";

redaction::RedactedExchange fixture_input() {
  redaction::RedactedExchange input;
  input.exchange_id = *common::Uuid::parse("0190b5a4-0000-7000-8000-000000000001");
  input.method = "POST";
  input.url = "https://api.test/login?x=1";
  input.status_code = 401;
  input.state = "completed";
  input.duration_ms = 12;
  input.request_headers = {{"Content-Type", "application/json"}};
  input.request_body = R"({"user": "ann"})";
  return input;
}

// The value of a recorded request's header, matched without regard to case; none when absent.
std::optional<std::string> header(const nlohmann::json& request, std::string_view name) {
  for (const auto& entry : request["headers"]) {
    const auto got = entry[0].get<std::string>();
    if (got.size() == name.size() &&
        std::equal(got.begin(), got.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return entry[1].get<std::string>();
    }
  }
  return std::nullopt;
}

class RequestDiagnosisTest : public ::testing::Test {
 protected:
  std::expected<Diagnosis, DiagnosticError> request(const AiProviderConfig& config,
                                                    std::optional<std::string> key,
                                                    RequestOptions options = {}) {
    return boost::asio::co_spawn(
               pool_,
               request_diagnosis(blocking_, config, fixture_input(), std::move(key), options),
               boost::asio::use_future)
        .get();
  }
  static AiProviderConfig config(Kind kind, std::string base_url, std::string model = "m") {
    return AiProviderConfig{.kind = kind,
                            .display_name = "Provider",
                            .base_url = std::move(base_url),
                            .model = std::move(model),
                            .credential_id = std::nullopt,
                            .local_only = false};
  }

  boost::asio::thread_pool pool_{2};
  common::BlockingPool blocking_{1};
};

nlohmann::json chat_messages() {
  return nlohmann::json::array(
      {{{"role", "system"}, {"content", kPrompt}}, {{"role", "user"}, {"content", kMessage}}});
}

struct KindCase {
  std::string_view name;
  Kind kind;
  std::string mode;
  std::string base_suffix;
  std::string model;
  std::optional<std::string> key;
  std::string path;
  // Headers that must be there with these values, and headers that must not be there at all.
  std::vector<std::pair<std::string, std::string>> present;
  std::vector<std::string> absent;
  nlohmann::json body;
};

TEST_F(RequestDiagnosisTest, EachKindPostsItsShapeAndReadsItsReply) {
  const nlohmann::json chat = {
      {"model", "gpt-x"}, {"messages", chat_messages()}, {"temperature", 0.2}};
  const nlohmann::json anthropic = {
      {"model", "m"},
      {"max_tokens", 1200},
      {"temperature", 0.2},
      {"system", kPrompt},
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", kMessage}}})}};
  const nlohmann::json gemini = {
      {"contents",
       nlohmann::json::array(
           {{{"role", "user"},
             {"parts", nlohmann::json::array({{{"text", std::string(kPrompt) + "\n\n" +
                                                            std::string(kMessage)}}})}}})},
      {"generationConfig", {{"temperature", 0.2}, {"responseMimeType", "application/json"}}}};
  const nlohmann::json ollama = {{"model", "qwen"},
                                 {"messages", chat_messages()},
                                 {"stream", false},
                                 {"format", "json"},
                                 {"options", {{"temperature", 0.2}}}};
  const KindCase cases[] = {
      {"chat completions with a key",
       Kind::OpenAiCompatible,
       "chat",
       "/v1/",
       "gpt-x",
       "sk-key-1",
       "/v1/chat/completions",
       {{"Authorization", "Bearer sk-key-1"}},
       {"X-Title"},
       chat},
      {"chat completions without a key",
       Kind::OpenAiCompatible,
       "chat",
       "",
       "gpt-x",
       std::nullopt,
       "/chat/completions",
       {},
       {"Authorization", "X-Title"},
       chat},
      {"router",
       Kind::OpenRouter,
       "chat",
       "/api/v1",
       "gpt-x",
       "sk-key-2",
       "/api/v1/chat/completions",
       {{"Authorization", "Bearer sk-key-2"}, {"X-Title", "Tamberlow"}},
       {},
       chat},
      {"anthropic on a /v1 base with slashes",
       Kind::Anthropic,
       "anthropic",
       "/v1//",
       "m",
       "ant-key-7731",
       "/v1/messages",
       {{"x-api-key", "ant-key-7731"}, {"anthropic-version", "2023-06-01"}},
       {"Authorization", "X-Title"},
       anthropic},
      {"anthropic on an upper-case V1",
       Kind::Anthropic,
       "anthropic",
       "/V1",
       "m",
       "ant-key-7731",
       "/V1/v1/messages",
       {{"x-api-key", "ant-key-7731"}},
       {},
       anthropic},
      {"anthropic on a bare host",
       Kind::Anthropic,
       "anthropic",
       "",
       "m",
       "ant-key-7731",
       "/v1/messages",
       {{"x-api-key", "ant-key-7731"}},
       {},
       anthropic},
      {"gemini on a /v1beta base",
       Kind::Gemini,
       "gemini",
       "/v1beta",
       "gemini-1.5-flash",
       "goog-key-4410",
       "/v1beta/models/gemini-1.5-flash:generateContent",
       {{"x-goog-api-key", "goog-key-4410"}},
       {"Authorization"},
       gemini},
      {"gemini on a bare host",
       Kind::Gemini,
       "gemini",
       "/",
       "g",
       "goog-key-4410",
       "/v1beta/models/g:generateContent",
       {{"x-goog-api-key", "goog-key-4410"}},
       {},
       gemini},
      {"ollama with trailing slashes",
       Kind::Ollama,
       "ollama",
       "///",
       "qwen",
       std::nullopt,
       "/api/chat",
       {},
       {"Authorization", "x-api-key", "x-goog-api-key"},
       ollama},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake(c.mode, {"--content", std::string(kDiagnosis)});
    const auto result = request(config(c.kind, fake.base() + c.base_suffix, c.model), c.key);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(serialize_ai_diagnostic(result->diagnostic), kDiagnosis);
    EXPECT_EQ(result->provider, "Provider");
    EXPECT_EQ(result->model, c.model);

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& sent = seen[0];
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["path"], c.path);
    EXPECT_EQ(header(sent, "Content-Type"), "application/json");
    for (const auto& [name, value] : c.present) EXPECT_EQ(header(sent, name), value) << name;
    for (const auto& name : c.absent) EXPECT_EQ(header(sent, name), std::nullopt) << name;
    const std::string body = sent["body"];
    const auto parsed = nlohmann::json::parse(body);
    EXPECT_EQ(parsed, c.body);
    // Compact, members sorted by key (nlohmann's own objects are sorted).
    EXPECT_EQ(body, parsed.dump());
    if (c.key) {
      EXPECT_EQ(body.find(*c.key), std::string::npos);
    }
  }
}

TEST_F(RequestDiagnosisTest, KindsThatNeedAKeySendNothingWithoutOne) {
  FakeProvider fake("chat");
  for (const Kind kind : {Kind::Anthropic, Kind::Gemini}) {
    const auto result = request(config(kind, fake.base()), std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), DiagnosticError::missing_api_key());
  }
  const auto invalid = request(config(Kind::Ollama, fake.base(), " "), std::nullopt);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().to_string(),
            "invalid AI provider configuration: model must not be empty");
  EXPECT_TRUE(fake.requests().empty());
}

// A loopback port that nothing listens on.
std::string closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return std::to_string(ntohs(address.sin_port));
}

struct FailureCase {
  std::string_view name;
  std::string mode;
  // The whole message, or its start when `prefix_only`.
  std::string message;
  bool prefix_only = false;
};

TEST_F(RequestDiagnosisTest, RepliesThatAreNoDiagnosis) {
  const std::string unit = "a\u00e9\u20ac\U0001f600";
  std::string excerpt;
  for (int i = 0; i < 125; ++i) excerpt += unit;
  const FailureCase cases[] = {
      {"401 with a long body: its first 500 characters", "status:401:2000",
       "AI provider request failed: provider returned 401 Unauthorized: " + excerpt},
      {"500 with no body", "status:500:0",
       "AI provider request failed: provider returned 500 Internal Server Error: "},
      {"a code without a phrase", "status:599:3",
       "AI provider request failed: provider returned 599 <unknown status code>: a\u00e9\u20ac"},
      {"200 that is not JSON", "notjson",
       "AI provider returned invalid diagnostics: provider JSON: expected value at line 1 column "
       "1"},
      {"a head and then nothing: the body counts as empty", "stall",
       "AI provider returned invalid diagnostics: provider JSON: EOF while parsing a value at line "
       "1 column 0"},
      {"no head at all", "silent", "AI provider request timed out"},
      {"a reply over the limit", "huge",
       "AI provider request failed: provider reply is larger than 16 MiB"},
      {"the reply's text is no diagnosis", "ollama",
       "AI provider returned invalid diagnostics: diagnostic JSON: EOF while parsing a value at "
       "line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake(c.mode);
    const auto result = request(config(Kind::Ollama, fake.base()), std::nullopt,
                                RequestOptions{.timeout = std::chrono::seconds(1)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
    EXPECT_EQ(fake.requests().size(), 1u);
  }
}

TEST_F(RequestDiagnosisTest, TheRequestGoesOnlyWhereTheBaseUrlSays) {
  // A redirect is a status like any other: the second provider sees nothing.
  FakeProvider target("ollama", {"--content", std::string(kDiagnosis)});
  FakeProvider redirecting("redirect:" + target.base() + "/api/chat");
  const auto redirected = request(config(Kind::Ollama, redirecting.base()), std::nullopt);
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().to_string(),
            "AI provider request failed: provider returned 307 Temporary Redirect: ");
  EXPECT_TRUE(target.requests().empty());

  // Proxies named in the environment are not used.
  FakeProvider proxy("chat");
  for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy.base().c_str(), 1);
  }
  const auto direct = request(config(Kind::Ollama, target.base()), std::nullopt);
  for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"}) ::unsetenv(name);
  EXPECT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(target.requests().size(), 1u);

  // A key that would add header lines of its own.
  const auto injected = request(config(Kind::Anthropic, target.base()), "k\r\nX-Injected: yes");
  ASSERT_FALSE(injected.has_value());
  EXPECT_EQ(injected.error().to_string(),
            "AI provider request failed: the API key is not a valid header value");
  EXPECT_EQ(target.requests().size(), 1u);

  const auto refused =
      request(config(Kind::Ollama, "http://127.0.0.1:" + closed_port()), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), DiagnosticErrorKind::RequestFailed);
  EXPECT_TRUE(refused.error().to_string().starts_with("AI provider request failed: connect: "))
      << refused.error().to_string();
}

TEST_F(RequestDiagnosisTest, HttpsProvidersAreCheckedAgainstTheTrustRoots) {
  const proxy_core::testing::TestCa ca;
  const proxy_core::testing::TestCa stranger("Someone Else");
  const auto leaf = ca.issue("IP:127.0.0.1");
  const fs::path dir =
      fs::temp_directory_path() / ("tamberlow-provider-tls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto write = [&](std::string_view name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const std::string cert = write("leaf.pem", leaf.cert_pem);
  const std::string key = write("leaf.key", leaf.key_pem);
  const std::string trusted = write("ca.pem", ca.pem());
  const std::string untrusted = write("stranger.pem", stranger.pem());
  FakeProvider fake("ollama", {"--content", std::string(kDiagnosis), "--tls", cert, key});

  ::setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  const auto accepted = request(config(Kind::Ollama, fake.base("https")), std::nullopt);
  ::setenv("SSL_CERT_FILE", untrusted.c_str(), 1);
  const auto refused = request(config(Kind::Ollama, fake.base("https")), std::nullopt);
  ::unsetenv("SSL_CERT_FILE");
  fs::remove_all(dir);

  EXPECT_TRUE(accepted.has_value()) << accepted.error().to_string();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("AI provider request failed: tls: "))
      << refused.error().to_string();
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace tamberlow::ai_debugger::provider
