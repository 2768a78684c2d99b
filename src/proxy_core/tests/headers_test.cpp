#include "tamberlow/proxy_core/headers.hpp"

#include <gtest/gtest.h>

namespace tamberlow::proxy_core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

HeaderMap map_of(const Pairs& pairs) {
  HeaderMap map;
  for (const auto& [name, value] : pairs) map.append(name, value);
  return map;
}

TEST(HeaderMap, GroupsValuesPerNameInFirstInsertionOrder) {
  const auto map = map_of({{"A", "1"}, {"B", "2"}, {"a", "3"}});
  EXPECT_EQ(captured_header_pairs(map), (Pairs{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(map.value_count(), 3u);
  EXPECT_EQ(map.first("A"), "1");
  ASSERT_EQ(map.values("a").size(), 2u);
  EXPECT_EQ(map.values("a")[1], "3");
  EXPECT_TRUE(map.values("missing").empty());
  EXPECT_EQ(map.first("missing"), std::nullopt);
}

TEST(HeaderMap, SetReplacesEveryValueInPlace) {
  auto map = map_of({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  map.set("A", "9");
  map.set("C", "4");
  EXPECT_EQ(captured_header_pairs(map), (Pairs{{"a", "9"}, {"b", "2"}, {"c", "4"}}));
}

TEST(HeaderMap, RemovalMovesTheLastNameIntoTheGap) {
  auto map = map_of({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"a", "5"}});
  EXPECT_EQ(map.remove("A"), 2u);
  EXPECT_EQ(captured_header_pairs(map), (Pairs{{"d", "4"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(map.remove("d"), 1u);
  EXPECT_EQ(captured_header_pairs(map), (Pairs{{"c", "3"}, {"b", "2"}}));
  EXPECT_EQ(map.remove("zzz"), 0u);
  EXPECT_EQ(map.remove("b"), 1u);
  EXPECT_EQ(map.remove("c"), 1u);
  EXPECT_TRUE(map.empty());
}

TEST(CapturedHeaderPairs, LeavesOutProxyCredentialsAndRepairsUtf8) {
  const auto map = map_of({{"Proxy-Authorization", "Basic c2VjcmV0"},
                           {"X-Bytes", "caf\xC3\xA9 \xFF!"},
                           {"Proxy-Connection", "keep-alive"}});
  EXPECT_EQ(captured_header_pairs(map), (Pairs{{"x-bytes", "caf\xC3\xA9 \xEF\xBF\xBD!"}}));
}

TEST(HeaderString, OnlyTheFirstValueWhenVisibleAscii) {
  const auto map =
      map_of({{"ua", "curl/8\t1"}, {"bad", "caf\xC3\xA9"}, {"bad", "fine"}, {"ctl", "a\x01"}});
  EXPECT_EQ(header_string(map, "UA"), "curl/8\t1");
  EXPECT_EQ(header_string(map, "bad"), std::nullopt);
  EXPECT_EQ(header_string(map, "ctl"), std::nullopt);
  EXPECT_EQ(header_string(map, "missing"), std::nullopt);
}

struct StripCase {
  std::string_view name;
  Pairs before;
  Pairs after;

  friend void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }
};

class StripHopByHop : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripHopByHop, RemovesHopHeadersAndConnectionListedNames) {
  auto map = map_of(GetParam().before);
  strip_hop_by_hop(map);
  EXPECT_EQ(captured_header_pairs(map), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StripHopByHop,
    ::testing::Values(
        StripCase{"FixedList",
                  {{"Connection", "keep-alive"},
                   {"Transfer-Encoding", "chunked"},
                   {"TE", "trailers"},
                   {"Trailer", "x"},
                   {"Upgrade", "websocket"},
                   {"Proxy-Authorization", "Basic x"},
                   {"Proxy-Authenticate", "Basic"},
                   {"Keep-Alive", "timeout=5"},
                   {"Proxy-Connection", "close"},
                   {"Host", "example.com"}},
                  {{"host", "example.com"}}},
        StripCase{"ConnectionListedName",
                  {{"Connection", "close, X-Trace"}, {"X-Trace", "1"}, {"Accept", "*/*"}},
                  {{"accept", "*/*"}}},
        StripCase{"EveryConnectionValueCounts",
                  {{"Connection", "x-a"},
                   {"Connection", " , X-B ,,"},
                   {"x-a", "1"},
                   {"x-b", "2"},
                   {"x-c", "3"}},
                  {{"x-c", "3"}}},
        StripCase{"InvalidTokensSkipped",
                  {{"Connection", "x y, (bad)"}, {"x y", "1"}, {"x", "2"}, {"y", "3"}},
                  {{"y", "3"}, {"x y", "1"}, {"x", "2"}}},
        StripCase{"NonAsciiConnectionValueIgnored",
                  {{"Connection", "x-a, caf\xC3\xA9"}, {"x-a", "1"}},
                  {{"x-a", "1"}}},
        StripCase{"OrderAfterRemoval",
                  {{"Connection", "close"}, {"A", "1"}, {"B", "2"}, {"C", "3"}},
                  {{"c", "3"}, {"a", "1"}, {"b", "2"}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct UpgradeCase {
  Pairs headers;
  bool upgrade;

  friend void PrintTo(const UpgradeCase& c, std::ostream* os) {
    *os << c.headers.size() << " headers";
  }
};

class WebSocketUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(WebSocketUpgrade, NeedsBothHeaders) {
  EXPECT_EQ(is_websocket_upgrade(map_of(GetParam().headers)), GetParam().upgrade);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebSocketUpgrade,
    ::testing::Values(
        UpgradeCase{{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, true},
        UpgradeCase{{{"Connection", "keep-alive, UPGRADE"}, {"Upgrade", " WebSocket "}}, true},
        UpgradeCase{{{"Connection", "keep-alive"}, {"Upgrade", "websocket"}}, false},
        UpgradeCase{{{"Connection", "upgrade"}, {"Upgrade", "h2c, websocket"}}, false},
        UpgradeCase{{{"Connection", "upgrade"}}, false},
        UpgradeCase{{{"Upgrade", "websocket"}}, false}));

TEST(ReasonPhrase, StandardCodesAndNone) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(999), "");
}

TEST(MethodText, StandardNamesAndExtensionsAsReceived) {
  using boost::beast::http::verb;
  EXPECT_EQ(method_text(verb::get, "GET"), "GET");
  EXPECT_EQ(method_text(verb::propfind, "PROPFIND"), "PROPFIND");
  EXPECT_EQ(method_text(verb::unknown, "Brew"), "Brew");
}

TEST(HttpVersionText, FromBeastVersions) {
  EXPECT_EQ(http_version_text(http_version_from_beast(10)), "HTTP/1.0");
  EXPECT_EQ(http_version_text(http_version_from_beast(11)), "HTTP/1.1");
  EXPECT_EQ(http_version_text(http_version_from_beast(20)), "HTTP/2.0");
  EXPECT_EQ(http_version_text(HttpVersion::Http09), "HTTP/0.9");
  EXPECT_EQ(http_version_text(HttpVersion::Http3), "HTTP/3.0");
}

struct QueryCase {
  std::string_view query;
  Pairs pairs;

  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.query; }
};

class ParseQueryPairs : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQueryPairs, ReadsFormEncoding) {
  EXPECT_EQ(parse_query_pairs(GetParam().query), GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQueryPairs,
    ::testing::Values(QueryCase{"", {}}, QueryCase{"&&", {}},
                      QueryCase{"a=1&&b=&c", {{"a", "1"}, {"b", ""}, {"c", ""}}},
                      QueryCase{"a+b=%41", {{"a b", "A"}}},
                      QueryCase{"x=1&x=2", {{"x", "1"}, {"x", "2"}}},
                      QueryCase{"k=a=b", {{"k", "a=b"}}}, QueryCase{"=v", {{"", "v"}}},
                      QueryCase{"p=%2", {{"p", "%2"}}}, QueryCase{"p=%zz%4", {{"p", "%zz%4"}}},
                      QueryCase{"p=%2B", {{"p", "+"}}}, QueryCase{"e=%C3%A9", {{"e", "\xC3\xA9"}}},
                      QueryCase{"bad=%FF", {{"bad", "\xEF\xBF\xBD"}}}));

}  // namespace
}  // namespace tamberlow::proxy_core

namespace tamberlow::proxy_core {
namespace {

using traffic_model::HeaderEntry;
using traffic_model::QueryParam;

TEST(BuildRequestRecord, RecordsGroupedHeadersAndTheirByteCount) {
  HeaderMap map;
  map.append("A", "1");
  map.append("B", "2");
  map.append("A", "3");
  map.append("Proxy-Authorization", "Basic c2VjcmV0");
  const auto record =
      build_request_record("GET", "http://example.com/p/q?a=1&&b=&c", HttpVersion::Http11,
                           "example.com", 80, "http", capture_headers(map));
  EXPECT_EQ(record.method, "GET");
  EXPECT_EQ(record.scheme, "http");
  EXPECT_EQ(record.host, "example.com");
  EXPECT_EQ(record.port, 80);
  EXPECT_EQ(record.path, "/p/q");
  EXPECT_EQ(record.query_string, "a=1&&b=&c");
  EXPECT_EQ(record.query_params, (std::vector<QueryParam>{{"a", "1"}, {"b", ""}, {"c", ""}}));
  EXPECT_EQ(record.http_version, "HTTP/1.1");
  EXPECT_EQ(record.headers, (std::vector<HeaderEntry>{{"a", "1"}, {"a", "3"}, {"b", "2"}}));
  EXPECT_EQ(record.headers_bytes, 18u);
  EXPECT_FALSE(record.body.has_value());
}

struct PathCase {
  std::string_view uri;
  std::string_view path;
  std::string_view query;

  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.uri; }
};

class RequestRecordPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RequestRecordPath, SplitsPathAndQuery) {
  const auto record =
      build_request_record("GET", GetParam().uri, HttpVersion::Http2, "h", 443, "https", {});
  EXPECT_EQ(record.path, GetParam().path);
  EXPECT_EQ(record.query_string, GetParam().query);
  EXPECT_EQ(record.http_version, "HTTP/2.0");
}

INSTANTIATE_TEST_SUITE_P(Forms, RequestRecordPath,
                         ::testing::Values(PathCase{"/a/b?x=1?y", "/a/b", "x=1?y"},
                                           PathCase{"/", "/", ""}, PathCase{"/a?", "/a", ""},
                                           PathCase{"https://h", "/", ""},
                                           PathCase{"https://h?q=1", "/", "q=1"},
                                           PathCase{"h:443", "", ""}, PathCase{"*", "*", ""}));

TEST(BuildRequestRecord, ExtensionMethodAndQueryDecoding) {
  const auto record =
      build_request_record("Brew", "/pot?a+b=%41", HttpVersion::Http10, "h", 80, "http", {});
  EXPECT_EQ(record.method, "Brew");
  EXPECT_EQ(record.http_version, "HTTP/1.0");
  EXPECT_EQ(record.query_params, (std::vector<QueryParam>{{"a b", "A"}}));
  EXPECT_EQ(record.headers_bytes, 0u);
}

TEST(BuildResponseRecord, ReasonPhraseAndByteCount) {
  const auto record = build_response_record(
      404, HttpVersion::Http11, {{"content-type", "text/html"}}, std::string("text/html"));
  EXPECT_EQ(record.status, 404);
  EXPECT_EQ(record.status_text, "Not Found");
  EXPECT_EQ(record.http_version, "HTTP/1.1");
  EXPECT_EQ(record.headers_bytes, 12u + 9u + 4u);
  EXPECT_EQ(record.content_type, "text/html");
  EXPECT_FALSE(record.body.has_value());

  const auto unknown = build_response_record(299, HttpVersion::Http2, {}, std::nullopt);
  EXPECT_EQ(unknown.status_text, "");
  EXPECT_EQ(unknown.content_type, std::nullopt);
}

}  // namespace
}  // namespace tamberlow::proxy_core

namespace tamberlow::proxy_core {
namespace {

TEST(ApplyHeaderOps, SetsAndRemovesInOrder) {
  auto map = map_of({{"X-A", "1"}, {"X-A", "2"}, {"Keep", "k"}});
  const std::vector<HeaderOp> ops{{"X-A", "one"},
                                  {"X-New", "n"},
                                  {"x-new", std::nullopt},
                                  {"Content-Length", "5"},
                                  {"Transfer-Encoding", std::nullopt},
                                  {"", "v"},
                                  {"bad name", "v"},
                                  {"X-Ctl", "a\r\nInjected: 1"},
                                  {"Keep", ""}};
  auto with_framing = map_of({{"Transfer-Encoding", "chunked"}});
  apply_header_ops(with_framing, ops);
  EXPECT_EQ(captured_header_pairs(with_framing),
            (Pairs{{"transfer-encoding", "chunked"}, {"x-a", "one"}, {"keep", ""}}));
  apply_header_ops(map, ops);
  EXPECT_EQ(captured_header_pairs(map), (Pairs{{"x-a", "one"}, {"keep", ""}}));
}

TEST(ScriptHeaders, LastValuePerNameInNameOrder) {
  const auto map = map_of({{"Cookie", "a=1"},
                           {"Accept", "*/*"},
                           {"cookie", "b=2"},
                           {"Proxy-Authorization", "Basic x"}});
  EXPECT_EQ(script_headers(map),
            (std::map<std::string, std::string>{{"accept", "*/*"}, {"cookie", "b=2"}}));
}

TEST(ApplyScriptHeaders, ReplacesTheWholeMap) {
  auto map = map_of({{"Host", "example.com"}, {"Connection", "close"}, {"X-Old", "1"}});
  apply_script_headers(map, {{"Content-Length", "3"},
                             {"HOST", "evil"},
                             {"Transfer-Encoding", "chunked"},
                             {"connection", "x"},
                             {"X-Empty", ""},
                             {"X-Bad", "a\nb"},
                             {"bad name", "v"},
                             {"x-new", "2"}});
  EXPECT_EQ(captured_header_pairs(map), (Pairs{{"x-empty", ""}, {"x-new", "2"}}));

  apply_script_headers(map, {});
  EXPECT_TRUE(map.empty());
}

struct RuleTargetCase {
  std::string_view target;
  std::optional<std::string_view> error;

  friend void PrintTo(const RuleTargetCase& c, std::ostream* os) { *os << c.target; }
};

class ParseRuleTarget : public ::testing::TestWithParam<RuleTargetCase> {};

TEST_P(ParseRuleTarget, AcceptsOnlyAbsoluteWebUrls) {
  const auto result = parse_rule_target(GetParam().target);
  if (!GetParam().error) {
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, GetParam().target);
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ProxyErrorKind::InvalidRequest);
  EXPECT_EQ(result.error().detail(), *GetParam().error);
}

constexpr std::string_view kNotAbsolute = "rule target must be an absolute http or https URL";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRuleTarget,
    ::testing::Values(RuleTargetCase{"https://api.example.com:8443/v1?x=1", std::nullopt},
                      RuleTargetCase{"http://localhost", std::nullopt},
                      RuleTargetCase{"/relative/path", kNotAbsolute},
                      RuleTargetCase{"ftp://files.example.com/a", kNotAbsolute},
                      RuleTargetCase{"http:///path", kNotAbsolute},
                      RuleTargetCase{"example.com:80", kNotAbsolute},
                      RuleTargetCase{"not a url", "rule target URL is invalid"},
                      RuleTargetCase{"", "rule target URL is invalid"}));

TEST(IsTextContentType, TextTypesAndMarkers) {
  EXPECT_TRUE(is_text_content_type("application/problem+json;charset=utf-8"));
  EXPECT_TRUE(is_text_content_type("image/svg+xml"));
  EXPECT_TRUE(is_text_content_type("TEXT/PLAIN"));
  EXPECT_TRUE(is_text_content_type("application/x-www-form-urlencoded"));
  EXPECT_TRUE(is_text_content_type("multipart/form-data; boundary=json"));
  EXPECT_FALSE(is_text_content_type("application/octet-stream"));
  EXPECT_FALSE(is_text_content_type(std::nullopt));
}

TEST(BreakpointBody, ValidUtf8OfTextTypes) {
  EXPECT_EQ(breakpoint_body("{\"a\":1}", "application/json"), "{\"a\":1}");
  EXPECT_EQ(breakpoint_body("caf\xC3\xA9", std::nullopt), "caf\xC3\xA9");
  EXPECT_EQ(breakpoint_body("plain", "image/png"), std::nullopt);
  EXPECT_EQ(breakpoint_body("\xFF\xFE", "text/plain"), std::nullopt);
  EXPECT_EQ(breakpoint_body("", "text/plain"), std::nullopt);
  EXPECT_EQ(breakpoint_body(std::nullopt, "text/plain"), std::nullopt);
}

TEST(AuthorityHeader, VisibleAsciiOnly) {
  EXPECT_EQ(authority_header("example.com:8080"), "example.com:8080");
  EXPECT_EQ(authority_header(""), std::nullopt);
  EXPECT_EQ(authority_header("ex\nample"), std::nullopt);
  EXPECT_EQ(authority_header("caf\xC3\xA9.example"), std::nullopt);
}

}  // namespace
}  // namespace tamberlow::proxy_core
