#include "tamberlow/ai_debugger/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/text.hpp"

namespace tamberlow::ai_debugger::redaction {

void PrintTo(const RedactionHit& hit, std::ostream* out) {
  *out << "(" << hit.location << ", " << hit.name << ", " << hit.count << ")";
}

namespace {

using traffic_model::BodyReference;
using traffic_model::RequestRecord;
using traffic_model::ResponseRecord;
using traffic_model::TrafficExchange;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SensitiveNames, ByFragmentAfterAsciiLowerCasing) {
  for (std::string_view name :
       {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-API-Key", "api-key",
        "X-Auth-Token", "X-CSRF-Token", "X-XSRF-Token", "X-Session-Id", "X-Access-Token",
        "X-Refresh-Token", "X-Session-Token", "X-Sessionid", "Secret-Header", "PASSWD",
        "private_key", "ACCESS-KEY", "client_secret"}) {
    EXPECT_TRUE(is_sensitive_name(name)) << name;
  }
  // Only A to Z are lower-cased: the Kelvin sign does not make "token".
  for (std::string_view name :
       {"accesskey", "privatekey", "x-auth", "author", "", "to\u212Aen", "pass word", "api key"}) {
    EXPECT_FALSE(is_sensitive_name(name)) << name;
  }
}

TEST(RedactText, PatternsInOrderWithCounts) {
  struct Case {
    std::string text;
    std::string redacted;
    std::uint64_t count;
  };
  const std::string jwt8 = "eyJabcdefgh.ABCDEFGH.a-b_c-d_";
  const Case cases[] = {
      {"no secrets here", "no secrets here", 0},
      {"Authorization: Bearer abc.def~+/=", "Authorization: [REDACTED] [REDACTED]", 2},
      {"bearer a bearer b", "bearer [REDACTED] bearer [REDACTED]", 2},
      {"xbearer abc", "xbearer abc", 0},
      // Unicode case folding: the long s folds to s.
      {"ba\u017Fic dXNlcg==", "ba\u017Fic [REDACTED]", 1},
      {"BASIC\u3000dXNlcg==", "BASIC [REDACTED]", 1},
      {"id " + jwt8 + " end", "id [REDACTED_JWT] end", 1},
      {"xx" + jwt8, "xx[REDACTED_JWT]", 1},
      {"eyJabcdefg.ABCDEFGH.abcdefgh", "eyJabcdefg.ABCDEFGH.abcdefgh", 0},
      {"eyJabcdefgh.ABCDEFG.abcdefgh", "eyJabcdefgh.ABCDEFG.abcdefgh", 0},
      {"eyJabcdefgh.ABCDEFGH.abcdefg", "eyJabcdefgh.ABCDEFGH.abcdefg", 0},
      {"password=hunter2&x=1", "password=[REDACTED]&x=1", 1},
      {"API_KEY : abc,def", "API_KEY : [REDACTED],def", 1},
      {"refresh-token='x'", "refresh-token='x'", 0},
      {"my_token=abc", "my_token=abc", 0},
      {"{\"password\": \"hunter2\"}", "{\"password\": \"hunter2\"}", 0},
      {"AKIAABCDEFGHIJKLMNOP1", "[REDACTED_AWS_KEY]1", 1},
      {"AKIAabcdefghijklmnop", "AKIAabcdefghijklmnop", 0},
      {"xghp_" + repeat("a", 20), "x[REDACTED_GITHUB_TOKEN]", 1},
      {"ghp_" + repeat("a", 19), "ghp_" + repeat("a", 19), 0},
      {"key sk-" + repeat("Z9", 8), "key [REDACTED_API_KEY]", 1},
      {"sk-" + repeat("a", 15), "sk-" + repeat("a", 15), 0},
      {"tok\xff"
       "en",
       "tok\uFFFDen", 0},
  };
  for (const Case& c : cases) {
    RedactedText result = redact_text(c.text);
    EXPECT_EQ(result.text, c.redacted) << c.text;
    EXPECT_EQ(result.count, c.count) << c.text;
  }
}

// The six patterns as plainly written, run with the library's global substitution and no JIT.
RedactedText plain_redaction(std::string_view text) {
  struct Plain {
    std::string_view expression;
    std::uint32_t options;
    std::string_view replacement;
  };
  static const std::array<Plain, 6> kPlain = {{
      {R"(\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]+)", PCRE2_CASELESS, "$1 [REDACTED]"},
      {R"(eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})", 0, "[REDACTED_JWT]"},
      {R"(\b(password|passwd|secret|token|api[_-]?key|access[_-]?key|refresh[_-]?token|)"
       R"(authorization)\b(\s*[:=]\s*)[^\s&"',}]+)",
       PCRE2_CASELESS, "$1$2[REDACTED]"},
      {R"(AKIA[A-Z0-9]{16})", 0, "[REDACTED_AWS_KEY]"},
      {R"(ghp_[A-Za-z0-9]{20,})", 0, "[REDACTED_GITHUB_TOKEN]"},
      {R"(sk-[A-Za-z0-9]{16,})", 0, "[REDACTED_API_KEY]"},
  }};
  RedactedText result{std::string(text), 0};
  for (const Plain& p : kPlain) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.expression.data()), p.expression.size(),
                      PCRE2_UTF | PCRE2_UCP | p.options, &error, &offset, nullptr);
    std::string out(result.text.size() * 4 + 256, '\0');
    PCRE2_SIZE length = out.size();
    const int rc =
        pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(result.text.data()), result.text.size(),
                         0, PCRE2_SUBSTITUTE_GLOBAL | PCRE2_NO_JIT, nullptr, nullptr,
                         reinterpret_cast<PCRE2_SPTR>(p.replacement.data()), p.replacement.size(),
                         reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    pcre2_code_free(code);
    EXPECT_GE(rc, 0);
    out.resize(length);
    result.text = out;
    result.count += static_cast<std::uint64_t>(rc);
  }
  return result;
}

TEST(RedactText, SameAsThePlainPatternsOnGeneratedTexts) {
  static const std::array<std::string_view, 22> kPieces = {"Bearer ",
                                                           "basic\t",
                                                           "abc.DEF",
                                                           "=",
                                                           ":",
                                                           " ",
                                                           "&",
                                                           "\"",
                                                           "}",
                                                           "token",
                                                           "Password",
                                                           "api-key",
                                                           "eyJ",
                                                           "abcdefgh",
                                                           ".",
                                                           "AKIA",
                                                           "ABCDEFGH12345678",
                                                           "ghp_",
                                                           "sk-",
                                                           "_x",
                                                           "\u00e9",
                                                           "\u2003"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += kPieces[piece(rng)];
    RedactedText ours = redact_text(text);
    RedactedText plain = plain_redaction(text);
    ASSERT_EQ(ours.text, plain.text) << text;
    ASSERT_EQ(ours.count, plain.count) << text;
  }
}

TEST(RedactText, AScanThatHitsTheMatchLimitFailsClosed) {
  const std::string text = "Authorization: Bearer " + repeat("eyJ", 2000) + ".a";
  RedactedText limited = redact_text(text, 1);
  EXPECT_EQ(limited.text, "[REDACTED]");
  EXPECT_EQ(limited.count, 1u);
  // The adversarial run itself is fine with the normal limit.
  EXPECT_EQ(redact_text(text).text, "Authorization: [REDACTED] [REDACTED]");
}

TEST(RedactHeaders, SensitiveNamesAndValueMatches) {
  RedactionHits hits;
  const std::vector<HeaderEntry> headers = {
      {"Authorization", ""},   {"X-Note", "bearer one and Bearer two"},
      {"Cookie", "a=1"},       {"cookie", "b=2"},
      {"Accept", "text/html"},
  };
  EXPECT_EQ(redact_headers(headers, "request_header", hits),
            (std::vector<HeaderEntry>{{"Authorization", "[REDACTED]"},
                                      {"X-Note", "bearer [REDACTED] and Bearer [REDACTED]"},
                                      {"Cookie", "[REDACTED]"},
                                      {"cookie", "[REDACTED]"},
                                      {"Accept", "text/html"}}));
  EXPECT_EQ(hits.list(), (std::vector<RedactionHit>{{"request_header", "authorization", 1},
                                                    {"request_header", "cookie", 2},
                                                    {"request_header", "x-note", 2}}));
}

TrafficExchange exchange_for(std::string scheme, std::string host, std::uint16_t port,
                             std::string path, std::string query) {
  RequestRecord request;
  request.method = "POST";
  request.scheme = std::move(scheme);
  request.host = std::move(host);
  request.port = port;
  request.path = std::move(path);
  request.query_string = std::move(query);
  return TrafficExchange::create(common::Uuid::v7(), 0, std::move(request),
                                 *common::parse_rfc3339("2026-01-31T08:05:09Z"));
}

TEST(RedactExchange, Urls) {
  struct Case {
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::string path;
    std::string query;
    std::string url;
    std::vector<RedactionHit> hits;
  };
  const Case cases[] = {
      {"https",
       "api.test",
       443,
       "/v1",
       "Token=abc&x=1&&flag",
       "https://api.test/v1?Token=%5BREDACTED%5D&x=1&flag=",
       {{"query", "Token", 1}}},
      {"https", "api.test", 443, "", "&", "https://api.test/", {}},
      {"http", "api.test", 80, "/", "", "http://api.test/", {}},
      {"https", "api.test", 80, "/", "", "https://api.test:80/", {}},
      {"HTTPS", "api.test", 443, "/", "", "HTTPS://api.test:443/", {}},
      {"ws", "api.test", 80, "/", "", "ws://api.test:80/", {}},
      {"http", "::1", 8080, "/", "", "http://[::1]:8080/", {}},
      {"https",
       "a.test",
       443,
       "/u/token=xyz/eyJabcdefgh.abcdefgh.abcdefgh",
       "",
       "https://a.test/u/token=[REDACTED]",
       {{"path", "path", 2}}},
      {"https",
       "a.test",
       443,
       "/",
       "q=bearer%20abc+x&n%C3%A9=%E6%97%A5+%2B&bad=%zz%4&session_id=&%FF=1",
       "https://a.test/?q=bearer+%5BREDACTED%5D+x&n%C3%A9=%E6%97%A5+%2B&bad=%25zz%254&"
       "session_id=%5BREDACTED%5D&%EF%BF%BD=1",
       {{"query", "q", 1}, {"query", "session_id", 1}}},
  };
  for (const Case& c : cases) {
    auto preview = redact_exchange(exchange_for(c.scheme, c.host, c.port, c.path, c.query),
                                   std::nullopt, std::nullopt, false);
    EXPECT_EQ(preview.input.url, c.url) << c.query;
    EXPECT_EQ(preview.hits, c.hits) << c.query;
  }
}

struct BodyCase {
  const char* what;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> redacted;
  std::vector<RedactionHit> hits;
};

void run_body_cases(const std::vector<BodyCase>& cases) {
  for (const BodyCase& c : cases) {
    RedactionHits hits;
    auto redacted = redact_body(c.body, c.content_type, "request_body", hits);
    EXPECT_EQ(redacted, c.redacted) << c.what;
    EXPECT_EQ(hits.list(), c.hits) << c.what;
  }
}

// A JSON object of exactly `size` bytes: {"pad":"xxx...","n":1}.
std::string json_of_size(std::size_t size, std::string_view members = "") {
  const std::string head = "{" + std::string(members) + "\"pad\":\"";
  const std::string tail = "\",\"n\":1}";
  return head + repeat("x", size - head.size() - tail.size()) + tail;
}

TEST(RedactBody, GateParseAndCut) {
  const std::string json_8192 = json_of_size(8192);
  const std::string json_9000 = json_of_size(9000);
  // Byte 8192 falls inside the second byte of "é".
  const std::string multibyte = repeat("a", 8191) + "\u00e9" + "tail";
  run_body_cases({
      {"empty", "", "text/plain", std::nullopt, {}},
      {"png", "\x89PNG", "image/png", std::nullopt, {}},
      {"svg",
       "<svg>token=abc</svg>",
       "image/svg+xml",
       "<svg>token=[REDACTED]",
       {{"request_body", "text", 1}}},
      {"no type", "secret: x", std::nullopt, "secret: [REDACTED]", {{"request_body", "text", 1}}},
      {"json with a password object",
       R"({"user":"u","password":{"old":"a","new":"b"},"note":"Bearer abc","n":1.50,"big":18446744073709551615,"neg":-9223372036854775808,"dup":1,"dup":2,"e":[],"o":{}})",
       "application/json",
       "{\n  \"big\": 18446744073709551615,\n  \"dup\": 2,\n  \"e\": [],\n  \"n\": 1.5,\n"
       "  \"neg\": -9223372036854775808,\n  \"note\": \"Bearer [REDACTED]\",\n  \"o\": {},\n"
       "  \"password\": \"[REDACTED]\",\n  \"user\": \"u\"\n}",
       {{"request_body", "password", 1}, {"request_body", "text", 1}}},
      {"Password key",
       R"([{"Password":null}])",
       "application/json; charset=utf-8",
       "[\n  {\n    \"Password\": \"[REDACTED]\"\n  }\n]",
       {{"request_body", "Password", 1}}},
      {"8192 bytes of JSON are not cut",
       json_8192,
       "application/json",
       "{\n  \"n\": 1,\n  \"pad\": \"" + repeat("x", 8192 - 16) + "\"\n}",
       {}},
      {"9000 bytes of JSON are cut and read as text",
       json_9000,
       "application/json",
       json_9000.substr(0, 8192) + "\n[body preview truncated]",
       {}},
      {"cut before a multi-byte character",
       multibyte,
       "text/plain",
       repeat("a", 8191) + "\n[body preview truncated]",
       {}},
      {"form body password field",
       "user=u&password=hunter2",
       "application/x-www-form-urlencoded",
       "user=u&password=[REDACTED]",
       {{"request_body", "text", 1}}},
      {"nesting of 128 levels is text",
       repeat("[", 128) + repeat("]", 128),
       "application/json",
       repeat("[", 128) + repeat("]", 128),
       {}},
  });
}

TEST(RedactBody, SensitiveMembersAndFieldsOutsideParsedJson) {
  // Both sensitive members lie in the first 8 KiB; the body no longer parses once cut.
  const std::string members = R"("password": "hunter2", "client_secret":"s1",)";
  const std::string big = json_of_size(9000, members);
  const std::string cut_value = repeat("x", 8170) + R"({"token": ")" + repeat("t", 100) + "\"}";
  run_body_cases({
      {"cut JSON",
       big,
       "application/json",
       R"({"password": "[REDACTED]", "client_secret":"[REDACTED]",)" +
           big.substr(1 + members.size(), 8192 - 1 - members.size()) + "\n[body preview truncated]",
       {{"request_body", "client_secret", 1}, {"request_body", "password", 1}}},
      {"NDJSON",
       "{\"password\":\"a\",\"n\":1}\n{\"apiKey\":{\"x\":[1,\"}\"]},\"ok\":true}\n",
       "application/x-ndjson",
       "{\"password\":\"[REDACTED]\",\"n\":1}\n{\"apiKey\":\"[REDACTED]\",\"ok\":true}\n",
       {{"request_body", "apiKey", 1}, {"request_body", "password", 1}}},
      {"JSON in prose",
       "sent {\"access_token\": 12345, \"refresh\": \"r\"} then",
       "text/plain",
       "sent {\"access_token\": \"[REDACTED]\", \"refresh\": \"r\"} then",
       {{"request_body", "access_token", 1}}},
      {"value cut off",
       cut_value,
       "text/plain",
       repeat("x", 8170) + R"({"token": "[REDACTED]")" + "\n[body preview truncated]",
       {{"request_body", "token", 1}}},
      {"form fields",
       "client_secret=abc&access_token=xyz&refresh_token=r1&a%5Fsession=1&x=2",
       "application/x-www-form-urlencoded",
       "client_secret=[REDACTED]&access_token=[REDACTED]&refresh_token=[REDACTED]&"
       "a%5Fsession=[REDACTED]&x=2",
       {{"request_body", "a_session", 1},
        {"request_body", "access_token", 1},
        {"request_body", "client_secret", 1},
        {"request_body", "text", 1}}},
      {"form fields in a text body stay",
       "client_secret=abc",
       "text/plain",
       "client_secret=abc",
       {}},
  });
}

TEST(RedactBody, DecodingOnlyTheKeptPartEqualsDecodingAll) {
  // Valid and broken sequences of every length, around the cut.
  static const std::array<std::string_view, 9> kPieces = {
      "a", "\u00e9", "\u65e5", "\U0001F600", "\xff", "\xe6\x97", "\xf0\x9f\x98", "\x80", " "};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::uniform_int_distribution<std::size_t> size(8170, 8210);
  for (int i = 0; i < 600; ++i) {
    std::string body;
    const std::size_t target = i % 2 == 0 ? size(rng) : 3000 * (1 + i % 5);
    while (body.size() < target) body += kPieces[piece(rng)];
    std::string expected = common::lossy_utf8(body);
    if (expected.size() > kBodyTextLimit) {
      std::size_t cut = kBodyTextLimit;
      while ((static_cast<unsigned char>(expected[cut]) & 0xC0) == 0x80) --cut;
      expected = expected.substr(0, cut) + std::string(kTruncatedSuffix);
    }
    RedactionHits hits;
    ASSERT_EQ(redact_body(body, "text/plain", "response_body", hits), expected) << i;
  }
}

TEST(RedactExchange, WholeViewWrittenAsJson) {
  TrafficExchange exchange =
      exchange_for("https", "api.test", 443, "/login", "access_token=abc&lang=en");
  exchange.id = *common::Uuid::parse("0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b");
  exchange.request.headers = {{"Content-Type", "application/json"}, {"Cookie", "sid=1"}};
  exchange.request.body = BodyReference{};
  exchange.request.body->content_type = "application/json";
  exchange.state = traffic_model::ExchangeState::Failed;
  exchange.error = "upstream reset";
  exchange.timing.duration_ms = 42;
  const std::string request_body = R"({"password":"p"})";
  const std::string response_body = "png bytes";

  auto without_response = redact_exchange(exchange, request_body, response_body, true);
  EXPECT_EQ(
      common::json::to_text(without_response),
      R"({"input":{"exchangeId":"0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b","method":"POST",)"
      R"("url":"https://api.test/login?access_token=%5BREDACTED%5D&lang=en","statusCode":null,)"
      R"("state":"failed","error":"upstream reset","durationMs":42,)"
      R"("requestHeaders":[{"name":"Content-Type","value":"application/json"},)"
      R"({"name":"Cookie","value":"[REDACTED]"}],"responseHeaders":[],)"
      R"("requestBody":"{\n  \"password\": \"[REDACTED]\"\n}","responseBody":"png bytes"},)"
      R"("hits":[{"location":"query","name":"access_token","count":1},)"
      R"({"location":"request_body","name":"password","count":1},)"
      R"({"location":"request_header","name":"cookie","count":1}],"bodiesIncluded":true})");

  ResponseRecord response;
  response.status = 200;
  response.headers = {{"Set-Cookie", "sid=2"}};
  response.body = BodyReference{};
  response.body->content_type = "image/png";
  exchange.response = response;
  auto with_response = redact_exchange(exchange, request_body, response_body, true);
  EXPECT_EQ(with_response.input.status_code, 200);
  EXPECT_EQ(with_response.input.response_headers,
            (std::vector<HeaderEntry>{{"Set-Cookie", "[REDACTED]"}}));
  EXPECT_EQ(with_response.input.response_body, std::nullopt);
  EXPECT_TRUE(with_response.bodies_included);

  auto bodies_off = redact_exchange(exchange, request_body, response_body, false);
  EXPECT_EQ(bodies_off.input.request_body, std::nullopt);
  EXPECT_EQ(bodies_off.input.response_body, std::nullopt);
  EXPECT_FALSE(bodies_off.bodies_included);
  EXPECT_EQ(bodies_off.hits.size(), 3u);
}

}  // namespace
}  // namespace tamberlow::ai_debugger::redaction
