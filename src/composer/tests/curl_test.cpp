#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tamberlow/common/text.hpp"
#include "tamberlow/composer/curl.hpp"
#include "test_support/command.hpp"
#include "test_support/origin.hpp"

namespace tamberlow::composer::curl {
namespace {

using traffic_model::ComposerAuth;
using traffic_model::ComposerRequest;
using traffic_model::HeaderEntry;

std::string error_text(const ComposerError& error) {
  return error.to_string();
}

// ---------------------------------------------------------------------------------------------
// Tokenising

struct TokenCase {
  std::string name;
  std::string text;
  std::vector<std::string> tokens;  // empty with an error
  std::string error;
};

TEST(CurlTokenize, SplitsLikeTheShellSubset) {
  const std::vector<TokenCase> cases = {
      {"plain words", "curl  a\tb", {"curl", "a", "b"}, ""},
      {"single quotes keep spaces", "curl 'a b'", {"curl", "a b"}, ""},
      {"an option glued to a quoted value", "curl -H\"X: y\"", {"curl", "-HX: y"}, ""},
      {"empty quotes give no token", "curl '' \"\" x", {"curl", "x"}, ""},
      {"continuation after a word ends it with a newline",
       "curl a\\\n b",
       {"curl", "a\n", "b"},
       ""},
      {"continuation after space is a newline token", "curl \\\n x", {"curl", "\n", "x"}, ""},
      {"double quote escapes", "curl \"a\\\"b\" \"a\\nb\"", {"curl", "a\"b", "anb"}, ""},
      {"single quotes keep backslashes", "curl 'a\\b'", {"curl", "a\\b"}, ""},
      {"an outside backslash takes the next character", "curl a\\ b\\'c", {"curl", "a b'c"}, ""},
      {"a trailing backslash is dropped", "curl a\\", {"curl", "a"}, ""},
      {"no-break space, next line and ideographic space separate",
       "curl\u00A0a\u0085b\u3000c\u2028d",
       {"curl", "a", "b", "c", "d"},
       ""},
      {"an escaped white space character stays", "curl \\\u00A0x", {"curl", "\u00A0x"}, ""},
      {"ANSI-C quoting is not recognised", "curl $'a b'", {"curl", "$a b"}, ""},
      {"non-ASCII text passes",
       "curl 'h\u00E9' \u65E5\u672C",
       {"curl", "h\u00E9", "\u65E5\u672C"},
       ""},
      {"an open single quote",
       "curl 'abc",
       {},
       "invalid request: unterminated quote in cURL command"},
      {"an open double quote",
       "curl \"abc",
       {},
       "invalid request: unterminated quote in cURL command"},
      {"a backslash ending a double quote leaves it open",
       "curl \"abc\\",
       {},
       "invalid request: unterminated quote in cURL command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tokens = tokenize(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(tokens) << error_text(tokens.error());
      EXPECT_EQ(*tokens, c.tokens);
    } else {
      ASSERT_FALSE(tokens);
      EXPECT_EQ(error_text(tokens.error()), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing

ComposerRequest request(std::string method, std::string url, std::vector<HeaderEntry> headers = {},
                        std::optional<std::string> body = std::nullopt,
                        std::optional<std::string> body_type = std::nullopt,
                        std::optional<ComposerAuth> auth = std::nullopt) {
  ComposerRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.body_type = std::move(body_type);
  r.auth = std::move(auth);
  return r;
}

ComposerAuth basic(std::string user, std::string password) {
  return ComposerAuth{ComposerAuth::Basic{std::move(user), std::move(password)}};
}

struct ParseCase {
  std::string name;
  std::string text;
  std::optional<ComposerRequest> expected;
  std::string error;
};

TEST(CurlParse, CommandsAndTheirRequests) {
  constexpr auto form = "application/x-www-form-urlencoded";
  const std::string u = "https://api.test/x";
  const std::vector<ParseCase> cases = {
      {"empty text", "", std::nullopt, "invalid request: cURL command must start with 'curl'"},
      {"only white space", " \n\t\u00A0", std::nullopt,
       "invalid request: cURL command must start with 'curl'"},
      {"another program", "wget " + u, std::nullopt,
       "invalid request: cURL command must start with 'curl'"},
      {"the command word alone", "curl", std::nullopt, "invalid request: cURL URL is missing"},
      {"the command word in capitals", "CURL " + u, request("GET", u), ""},
      {"an option without its value", "curl " + u + " -H", std::nullopt,
       "invalid request: cURL option -H needs a value"},
      {"a long option without its value", "curl " + u + " --data-raw", std::nullopt,
       "invalid request: cURL option --data-raw needs a value"},
      {"an empty argument vanishes, so the data takes the URL", "curl -d '' " + u, std::nullopt,
       "invalid request: cURL URL is missing"},
      {"continuations parse like one line", "curl \\\n  -X PUT \\\n  " + u + " \\\n  -d a=1",
       request("PUT", u, {}, "a=1", form), ""},
      {"a continuation before a bare URL becomes the URL", "curl \\\n api.test/x",
       request("GET", "\n"), ""},
      {"headers split at the first colon and trimmed",
       "curl " + u + " -H ' X-A :  b:c ' -H nocolon", request("GET", u, {{"X-A", "b:c"}}), ""},
      {"-A and -b keep their place among headers and are not trimmed",
       "curl " + u + " -H 'A: 1' -A ' agent' -b 'k=v' -H 'B: 2'",
       request("GET", u, {{"A", "1"}, {"user-agent", " agent"}, {"cookie", "k=v"}, {"B", "2"}}),
       ""},
      {"a lower-case method is upper-cased", "curl -X patch " + u, request("PATCH", u), ""},
      {"-I then -X GET", "curl -I -X GET " + u, request("GET", u), ""},
      {"-X PUT then --head", "curl --request PUT --head " + u, request("HEAD", u), ""},
      {"a value that begins with a dash is still the value", "curl -X -Y " + u, request("-Y", u),
       ""},
      {"two data parts joined", "curl -d a=1 --data-binary b=2 " + u,
       request("POST", u, {}, "a=1&b=2", form), ""},
      {"data forms are not special", "curl --data-urlencode 'a b' -d @file " + u,
       request("POST", u, {}, "a b&@file", form), ""},
      {"a JSON body after white space", "curl --data-raw '  {\"a\":1}' " + u,
       request("POST", u, {}, "  {\"a\":1}", "application/json"), ""},
      {"an array body is the form type", "curl -d '[1]' " + u, request("POST", u, {}, "[1]", form),
       ""},
      {"a white-space body is the form type", "curl -d ' ' " + u, request("POST", u, {}, " ", form),
       ""},
      {"a content type without data", "curl -H 'content-TYPE: text/csv' " + u,
       request("GET", u, {{"content-TYPE", "text/csv"}}, std::nullopt, "text/csv"), ""},
      {"the first content type wins over the guess",
       "curl -H 'Content-Type: a/b' -H 'content-type: c/d' -d '{}' " + u,
       request("POST", u, {{"Content-Type", "a/b"}, {"content-type", "c/d"}}, "{}", "a/b"), ""},
      {"credentials split at the first colon", "curl -u 'ann:p:w' " + u,
       request("GET", u, {}, std::nullopt, std::nullopt, basic("ann", "p:w")), ""},
      {"credentials without a colon", "curl -u ann --user bob " + u,
       request("GET", u, {}, std::nullopt, std::nullopt, basic("bob", "")), ""},
      {"a scheme-qualified word wins over a bare one", "curl api.test " + u, request("GET", u), ""},
      {"a bare word after a URL is ignored", "curl " + u + " api.test", request("GET", u), ""},
      {"a later scheme-qualified word replaces --url", "curl --url a.test http://b.test/",
       request("GET", "http://b.test/"), ""},
      {"--url replaces what came before", "curl http://b.test/ --url a.test",
       request("GET", "a.test"), ""},
      {"unknown options take no value", "curl -o out.txt -g --path-as-is -L -s -k --compressed",
       request("GET", "out.txt"), ""},
      {"attached forms are unknown options", "curl -XPOST --request=PUT " + u, request("GET", u),
       ""},
      {"placeholders pass through", "curl '{{base}}/u/{{id}}' -H 'X: {{tok}}'",
       request("GET", "{{base}}/u/{{id}}", {{"X", "{{tok}}"}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_curl(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << error_text(parsed.error());
      EXPECT_EQ(*parsed, *c.expected) << common::json::to_text(*parsed);
    } else {
      ASSERT_FALSE(parsed) << common::json::to_text(*parsed);
      EXPECT_EQ(parsed.error().kind(), ComposerErrorKind::InvalidRequest);
      EXPECT_EQ(error_text(parsed.error()), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rendering

TEST(CurlRender, ShellQuoteWrapsEverything) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote("$(x) `y` \\ \""), "'$(x) `y` \\ \"'");
}

struct RenderCase {
  std::string name;
  ComposerRequest request;
  std::string command;
};

TEST(CurlRender, RequestsAndTheirCommands) {
  auto with_query = [](ComposerRequest r, std::vector<traffic_model::QueryParam> query) {
    r.query = std::move(query);
    return r;
  };
  const std::vector<RenderCase> cases = {
      {"a bare GET", request("GET", "https://a.test/"), "curl 'https://a.test/'"},
      {"query entries after ?",
       with_query(request("GET", "https://a.test/p"),
                  {{"a b", "1&2"}, {"", "x"}, {"k", "\u00E9*"}}),
       "curl 'https://a.test/p?a+b=1%262&k=%C3%A9*'"},
      {"query entries after & when the URL has a query",
       with_query(request("GET", "https://a.test/p?z=0"), {{"a", "1"}}),
       "curl 'https://a.test/p?z=0&a=1'"},
      {"only empty names leave the URL alone",
       with_query(request("GET", "https://a.test/p"), {{"", "1"}}), "curl 'https://a.test/p'"},
      {"connection headers are left out, TE is not",
       request("GET", "https://a.test/",
               {{"HOST", "a.test"},
                {"Content-Length", "3"},
                {"connection", "close"},
                {"Proxy-Connection", "x"},
                {"Transfer-Encoding", "chunked"},
                {"Proxy-Authorization", "Basic x"},
                {"TE", "trailers"},
                {"X-Empty", ""}}),
       "curl 'https://a.test/' -H 'TE: trailers' -H 'X-Empty: '"},
      {"a single quote is closed, escaped and reopened",
       request("POST", "https://a.test/", {{"X", "it's"}}, "'"),
       "curl -X 'POST' 'https://a.test/' -H 'X: it'\\''s' --data-raw ''\\'''"},
      {"a lower-case get is rendered", request("get", "https://a.test/"),
       "curl -X 'get' 'https://a.test/'"},
      {"HEAD is sent with -I", request("HEAD", "https://a.test/"), "curl -I 'https://a.test/'"},
      {"a GET with a body keeps its method", request("GET", "https://a.test/", {}, "q=1"),
       "curl -X 'GET' 'https://a.test/' --data-raw 'q=1'"},
      {"an empty body is not rendered", request("POST", "https://a.test/", {}, ""),
       "curl -X 'POST' 'https://a.test/'"},
      {"a content type only in bodyType is not rendered",
       request("POST", "https://a.test/", {}, "{}", "application/json"),
       "curl -X 'POST' 'https://a.test/' --data-raw '{}'"},
      {"bearer credentials",
       request("GET", "https://a.test/", {}, std::nullopt, std::nullopt,
               ComposerAuth{ComposerAuth::Bearer{"t0k"}}),
       "curl 'https://a.test/' -H 'Authorization: Bearer t0k'"},
      {"an API key",
       request("GET", "https://a.test/", {{"A", "1"}}, std::nullopt, std::nullopt,
               ComposerAuth{ComposerAuth::ApiKey{"X-Key", "k:v"}}),
       "curl 'https://a.test/' -H 'A: 1' -H 'X-Key: k:v'"},
      {"basic credentials",
       request("GET", "https://a.test/", {}, std::nullopt, std::nullopt, basic("ann", "p'w")),
       "curl 'https://a.test/' -u 'ann:p'\\''w'"},
      {"no credentials",
       request("GET", "https://a.test/", {}, std::nullopt, std::nullopt,
               ComposerAuth{ComposerAuth::None{}}),
       "curl 'https://a.test/'"},
      {"brackets turn globbing off", request("GET", "https://a.test/?f[0]=1"),
       "curl -g 'https://a.test/?f[0]=1'"},
      {"braces and placeholders turn globbing off", request("GET", "https://a.test/{{id}}"),
       "curl -g 'https://a.test/{{id}}'"},
      {"dot segments are kept", request("GET", "https://a.test/a/../b/./c"),
       "curl --path-as-is 'https://a.test/a/../b/./c'"},
      {"a trailing dot segment", request("GET", "https://a.test/a/.."),
       "curl --path-as-is 'https://a.test/a/..'"},
      {"dots in names and in the query are no segments",
       request("GET", "https://a.test/a.b/..c/?p=/../"), "curl 'https://a.test/a.b/..c/?p=/../'"},
      {"both, before the method", request("PUT", "http://[::1]:8/{a,b}/../x"),
       "curl -g --path-as-is -X 'PUT' 'http://[::1]:8/{a,b}/../x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_curl(c.request), c.command);
  }
}

// ---------------------------------------------------------------------------------------------
// From a captured exchange

struct ExchangeCase {
  std::string name;
  std::string scheme = "https";
  std::string host = "api.test";
  std::uint16_t port = 443;
  std::string path = "/";
  std::string query;
  std::vector<HeaderEntry> headers;
  std::optional<std::string> stored_type;  // recorded with the stored body
  std::optional<std::string> body;
  std::string url;
  std::optional<std::string> expected_body;
  std::optional<std::string> expected_type;
};

TEST(CurlFromExchange, UrlHeadersAndBody) {
  const std::string invalid_utf8 = "a\xC3(";
  const std::vector<ExchangeCase> cases = {
      {.name = "the default port is left out", .url = "https://api.test/"},
      {.name = "another port is kept",
       .port = 8443,
       .path = "/v1",
       .query = "a=1&b",
       .url = "https://api.test:8443/v1?a=1&b"},
      {.name = "http on 443 keeps its port", .scheme = "http", .url = "http://api.test:443/"},
      {.name = "the default port by exact scheme only",
       .scheme = "HTTP",
       .port = 80,
       .url = "HTTP://api.test:80/"},
      {.name = "an IPv6 host is bracketed",
       .scheme = "http",
       .host = "::1",
       .port = 8080,
       .url = "http://[::1]:8080/"},
      {.name = "an empty path is /", .path = "", .query = "q", .url = "https://api.test/?q"},
      {.name = "an image body is left out, its type kept",
       .headers = {{"Content-Type", "image/png"}},
       .body = "PNG",
       .url = "https://api.test/",
       .expected_type = "image/png"},
      {.name = "a body without a type is taken when it is UTF-8",
       .body = "h\u00E9",
       .url = "https://api.test/",
       .expected_body = "h\u00E9"},
      {.name = "invalid UTF-8 is left out", .body = invalid_utf8, .url = "https://api.test/"},
      {.name = "invalid UTF-8 of a text type is left out",
       .stored_type = "text/plain",
       .body = invalid_utf8,
       .url = "https://api.test/",
       .expected_type = "text/plain"},
      {.name = "the stored type wins over the header",
       .headers = {{"content-type", "image/gif"}},
       .stored_type = "Application/JSON",
       .body = "{}",
       .url = "https://api.test/",
       .expected_body = "{}",
       .expected_type = "Application/JSON"},
      {.name = "a known empty type is not textual",
       .headers = {{"Content-Type", ""}},
       .body = "x",
       .url = "https://api.test/",
       .expected_type = ""},
      {.name = "an empty body is none",
       .headers = {{"Content-Type", "text/plain"}},
       .body = "",
       .url = "https://api.test/",
       .expected_type = "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    traffic_model::RequestRecord captured;
    captured.method = "PATCH";
    captured.scheme = c.scheme;
    captured.host = c.host;
    captured.port = c.port;
    captured.path = c.path;
    captured.query_string = c.query;
    captured.headers = c.headers;
    captured.headers.insert(captured.headers.begin(), {{"Host", "x"}, {"Content-Length", "9"}});
    if (c.body) {
      traffic_model::BodyReference reference;
      reference.content_type = c.stored_type;
      captured.body = reference;
    }
    const auto exchange = traffic_model::TrafficExchange::create(common::Uuid::v4(), 1, captured,
                                                                 common::Timestamp{});
    std::optional<std::vector<std::uint8_t>> bytes;
    if (c.body) bytes.emplace(c.body->begin(), c.body->end());
    const auto replay = request_from_exchange(exchange, bytes);
    EXPECT_EQ(replay.url, c.url);
    EXPECT_EQ(replay.method, "PATCH");
    EXPECT_EQ(replay.headers, captured.headers) << "every header, Host and the like included";
    EXPECT_TRUE(replay.query.empty());
    EXPECT_EQ(replay.body, c.expected_body);
    EXPECT_EQ(replay.body_type, c.expected_type);
    EXPECT_FALSE(replay.auth);
  }
  // No bytes at all.
  traffic_model::RequestRecord captured;
  captured.method = "GET";
  captured.scheme = "https";
  captured.host = "a.test";
  captured.port = 443;
  const auto exchange =
      traffic_model::TrafficExchange::create(common::Uuid::v4(), 1, captured, common::Timestamp{});
  EXPECT_FALSE(request_from_exchange(exchange, std::nullopt).body);
}

// ---------------------------------------------------------------------------------------------
// Round trip: what to_curl writes, parse_curl reads back.

TEST(CurlRoundTrip, ParsingTheRenderingGivesTheRequestBack) {
  std::mt19937 random(20261219);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> pieces = {"a",   "Z",  "9", " ", "'", "\"",    "\\",    "$(x)",
                                           "`y`", "!",  ":", "=", "&", "?",     "{{v}}", "\u00E9",
                                           "\t",  "\n", "[", "]", "-", "\u00A0"};
  auto text = [&](std::size_t max) {
    std::string out;
    for (std::size_t n = pick(max + 1); n > 0; --n) out += pieces[pick(pieces.size())];
    return out;
  };
  // Parsing trims header names and values and splits at the first colon, so what it is given
  // carries no colon in the name and no white space at either end.
  auto header_part = [&](bool name) {
    for (;;) {
      std::string out = text(4);
      if (name && (out.empty() || out.find(':') != std::string::npos)) continue;
      if (std::string(common::trim_unicode_whitespace(out)) != out) continue;
      return out;
    }
  };
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "HEAD", "DELETE", "get", "Patch"};
  for (int round = 0; round < 400; ++round) {
    ComposerRequest r;
    r.method = methods[pick(methods.size())];
    r.url = "https://h.test/" + text(3);
    for (std::size_t n = pick(3); n > 0; --n) r.query.push_back({text(2), text(2)});
    for (std::size_t n = pick(4); n > 0; --n) {
      r.headers.push_back(
          {pick(5) == 0 ? std::string("Content-Length") : header_part(true), header_part(false)});
    }
    if (pick(2) == 0) r.body = text(5);
    switch (pick(5)) {
      case 0:
        r.auth = basic(header_part(true), text(3));
        break;
      case 1:
        // "Bearer " and an empty token would read back trimmed.
        r.auth = ComposerAuth{ComposerAuth::Bearer{"t" + header_part(false)}};
        break;
      case 2:
        r.auth = ComposerAuth{ComposerAuth::ApiKey{header_part(true), header_part(false)}};
        break;
      case 3:
        r.auth = ComposerAuth{ComposerAuth::None{}};
        break;
      default:
        break;
    }
    const std::string command = to_curl(r);
    SCOPED_TRACE(command);
    const auto parsed = parse_curl(command);
    ASSERT_TRUE(parsed) << error_text(parsed.error());

    ComposerRequest expected;
    expected.method = r.method;
    for (char& c : expected.method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    common::FormUrlencodedSerializer query;
    for (const auto& q : r.query) {
      if (!q.name.empty()) query.append_pair(q.name, q.value);
    }
    expected.url = r.url;
    if (!query.text().empty())
      expected.url += (r.url.find('?') == std::string::npos ? "?" : "&") + query.text();
    for (const auto& h : r.headers) {
      if (h.name != "Content-Length") expected.headers.push_back(h);
    }
    if (r.auth) {
      if (auto* b = std::get_if<ComposerAuth::Bearer>(&r.auth->value)) {
        expected.headers.push_back({"Authorization", "Bearer " + b->token});
      } else if (auto* k = std::get_if<ComposerAuth::ApiKey>(&r.auth->value)) {
        expected.headers.push_back({k->header, k->value});
      } else if (std::holds_alternative<ComposerAuth::Basic>(r.auth->value)) {
        expected.auth = r.auth;
      }
    }
    const bool has_body = r.body && !r.body->empty();
    if (has_body) expected.body = r.body;
    for (const auto& h : expected.headers) {
      if (common::ascii_iequals(h.name, "content-type")) {
        expected.body_type = h.value;
        break;
      }
    }
    if (!expected.body_type && has_body) {
      expected.body_type = common::trim_unicode_whitespace(*r.body).starts_with('{')
                               ? "application/json"
                               : "application/x-www-form-urlencoded";
    }
    EXPECT_EQ(*parsed, expected) << common::json::to_text(*parsed) << "\n"
                                 << common::json::to_text(expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The rendered command run by a real shell and a real curl.

class CurlShellTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove(marker_); }

  // Runs the command line with sh -c; curl's exit code.
  int run(const std::string& line) {
    return test_support::run_command({"sh", "-c", line}, std::chrono::seconds(60),
                                     test_support::Stderr::discard)
        .exit_code;
  }

  // A HEAD is answered with the length of a body that is not sent, on a connection kept open.
  test_support::RecordingOrigin origin_{[](const test_support::RecordingOrigin::Request& r) {
    if (r.method_string() == "HEAD") {
      return std::string("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n");
    }
    return test_support::plain_reply("ok");
  }};
  std::filesystem::path marker_ = std::filesystem::temp_directory_path() /
                                  ("tamberlow-curl-marker-" + std::to_string(::getpid()));
};

TEST_F(CurlShellTest, AdversarialTextsArriveAsBytesAndNothingElseRuns) {
  const std::string m = marker_.string();
  const std::string payload = "a'b\"c $(>" + m + ") `>" + m + "` ${HOME} $HOME !! \\ \\\\n ; >" +
                              m + " | & \t \u00E9\u65E5 \u00A0end";
  const std::string body = payload + "\nsecond line\r\n'";
  const std::string query = "q='$(>" + m + ")'!&r=$HOME";
  ComposerRequest r = request("PUT", origin_.url("/p?" + query), {{"X-Odd", payload}}, body);
  const std::string line = to_curl(r);
  ASSERT_EQ(run(line), 0) << line;
  const auto received = origin_.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method_string(), "PUT");
  EXPECT_EQ(received[0].target(), "/p?" + query);
  EXPECT_EQ(received[0]["X-Odd"], payload);
  EXPECT_EQ(received[0].body(), body);
  EXPECT_FALSE(std::filesystem::exists(marker_)) << "the payload ran in the shell";
}

TEST_F(CurlShellTest, UrlsReachTheServerUnrewritten) {
  for (const std::string target : {"/list?f[0]=1", "/{a,b}", "/users/{{id}}", "/a/../b/./c"}) {
    SCOPED_TRACE(target);
    const std::string line = to_curl(request("GET", origin_.url(target)));
    ASSERT_EQ(run(line), 0) << line;
    const auto received = origin_.take();
    ASSERT_EQ(received.size(), 1u) << "curl sent it once";
    EXPECT_EQ(received[0].target(), target);
  }
}

TEST_F(CurlShellTest, HeadAndAGetWithABodyKeepTheirMethods) {
  // curl must not wait for the body that the HEAD's answer announces.
  ASSERT_EQ(run(to_curl(request("HEAD", origin_.url("/h")))), 0);
  ASSERT_EQ(run(to_curl(request("GET", origin_.url("/g"), {}, "q=1"))), 0);
  const auto received = origin_.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method_string(), "HEAD");
  EXPECT_EQ(received[1].method_string(), "GET");
  EXPECT_EQ(received[1].body(), "q=1");
}

}  // namespace
}  // namespace tamberlow::composer::curl
