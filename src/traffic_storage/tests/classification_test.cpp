#include "tamberlow/traffic_storage/classification.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::traffic_storage {
namespace {

struct ClientCase {
  const char* name;
  std::string_view user_agent;
  std::string_view label;
};

class ClassifyClientApp : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ClassifyClientApp, GivesLabel) {
  EXPECT_EQ(classify_client_app(GetParam().user_agent), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(
    UserAgents, ClassifyClientApp,
    ::testing::Values(
        ClientCase{"Edge",
                   "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                   "like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
                   "Microsoft Edge"},
        ClientCase{"Chrome",
                   "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
                   "(KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
                   "Google Chrome"},
        ClientCase{"ChromeOnIos",
                   "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) "
                   "AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0.6099.119 "
                   "Mobile/15E148 Safari/604.1",
                   "Google Chrome"},
        ClientCase{"Opera", "Mozilla/5.0 AppleWebKit/537.36 Chrome/119.0 Safari/537.36 OPR/105.0",
                   "Opera"},
        ClientCase{"OperaPresto", "Opera/9.80 (Windows NT 6.1) Presto/2.12.388", "Opera"},
        ClientCase{"Firefox",
                   "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
                   "Firefox"},
        ClientCase{"Electron",
                   "Mozilla/5.0 AppleWebKit/537.36 Chrome/118.0 Electron/27.1.3 "
                   "Safari/537.36",
                   "Electron"},
        ClientCase{"SlackOverElectron",
                   "Mozilla/5.0 AppleWebKit/537.36 Slack/4.35.126 "
                   "Chrome/118.0 Electron/27.1.3 Safari/537.36",
                   "Slack"},
        ClientCase{"Safari",
                   "Mozilla/5.0 (Macintosh) AppleWebKit/605.1.15 Version/17.2 "
                   "Safari/605.1.15",
                   "Safari"},
        ClientCase{"Postman", "PostmanRuntime/7.36.0", "Postman"},
        ClientCase{"Curl", "curl/8.4.0", "curl"},
        ClientCase{"PythonRequests", "python-requests/2.31.0", "Python"},
        ClientCase{"PythonUrllib", "Python-urllib/3.11", "Python"},
        ClientCase{"PythonAiohttp", "Python/3.11 aiohttp/3.9.1", "Python"},
        ClientCase{"NodeWordOnly", "Node", "Node.js"},
        ClientCase{"NodeUpperCase", "NODE", "Node.js"},
        ClientCase{"NodeOnlyAsPrefix", "my-node", "Other"},
        ClientCase{"Undici", "undici", "Node.js"}, ClientCase{"Axios", "axios/1.6.2", "Node.js"},
        ClientCase{"NodeFetch", "node-fetch/1.0", "Node.js"},
        ClientCase{"Go", "Go-http-client/2.0", "Go"},
        ClientCase{"OkHttp", "okhttp/4.12.0", "Android app"},
        ClientCase{"CfNetwork", "MyApp/1.0 CFNetwork/1485 Darwin/23.1.0", "Apple app"},
        ClientCase{"Java", "Java/17.0.9", "Java"}, ClientCase{"Wget", "Wget/1.21.4", "Wget"},
        ClientCase{"Empty", "", "Other"}, ClientCase{"Unknown", "SomethingElse/1.0", "Other"},
        // Only ASCII letters are folded: a Kelvin sign does not become "k".
        ClientCase{"NonAsciiNotFolded", "o\xE2\x84\xAAhttp", "Other"}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct NormalizeCase {
  const char* name;
  std::optional<std::string_view> input;
  std::optional<std::string_view> expected;
};

class NormalizeContentType : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeContentType, GivesBareMediaType) {
  const std::optional<std::string> got = normalize_content_type(GetParam().input);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
  if (got) {
    EXPECT_EQ(*got, *GetParam().expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, NormalizeContentType,
    ::testing::Values(NormalizeCase{"Absent", std::nullopt, std::nullopt},
                      NormalizeCase{"Empty", "", std::nullopt},
                      NormalizeCase{"SpacesCaseAndCharset", "  Text/HTML ; charset=UTF-8",
                                    "text/html"},
                      NormalizeCase{"OnlyParameters", "; charset=utf-8", std::nullopt},
                      NormalizeCase{"OnlyWhiteSpaceBeforeParameters", " \t; q=1", std::nullopt},
                      NormalizeCase{"UnicodeWhiteSpaceTrimmed",
                                    "\xC2\xA0"
                                    "application/json\xE3\x80\x80",
                                    "application/json"},
                      NormalizeCase{"InnerSpaceKept", "text/ html", "text/ html"},
                      NormalizeCase{"NoParameters", "image/png", "image/png"}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct KindCase {
  const char* name;
  std::optional<std::string_view> request;
  std::optional<std::string_view> response;
  std::optional<std::string_view> summary;
  std::string_view path;
  std::string_view query;
  std::string_view kind;
};

class ContentKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ContentKind, GivesCategory) {
  const KindCase& c = GetParam();
  EXPECT_EQ(content_kind(c.request, c.response, c.summary, c.path, c.query), c.kind);
}

constexpr auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Exchanges, ContentKind,
    ::testing::Values(
        KindCase{"FormRequestJsonResponse", "application/x-www-form-urlencoded", "application/json",
                 "application/json", "/login", "", "form"},
        KindCase{"MultipartInSummaryOnly", kNone, kNone, "multipart/form-data; boundary=x",
                 "/upload", "", "form"},
        KindCase{"GraphqlContentType", "application/graphql", "text/html", "text/html", "/api", "",
                 "graphql"},
        KindCase{"GraphqlPathJsonResponse", "application/json", "application/json; charset=utf-8",
                 "application/json; charset=utf-8", "/GraphQL", "", "graphql"},
        KindCase{"GraphqlInQueryString", kNone, "application/json", "application/json", "/api",
                 "endpoint=graphql", "graphql"},
        KindCase{"GraphqlPathNoTypes", kNone, kNone, kNone, "/graphql", "", "graphql"},
        KindCase{"GraphqlPathHtmlResponse", "application/json", "text/html", "text/html",
                 "/graphql", "", "document"},
        // A request type alone is not a response type, so the path rule needs the JSON response.
        KindCase{"GraphqlPathJsonRequestOnly", "application/json", kNone, kNone, "/graphql", "",
                 "json"},
        KindCase{"ProblemJson", kNone, "application/problem+json", kNone, "/", "", "json"},
        KindCase{"Xhtml", kNone, "application/xhtml+xml", kNone, "/", "", "document"},
        KindCase{"SvgIsXml", kNone, "image/svg+xml", kNone, "/logo.svg", "", "xml"},
        KindCase{"Javascript", kNone, "application/javascript", kNone, "/app.js", "", "js"},
        KindCase{"Ecmascript", kNone, "text/ecmascript", kNone, "/app.js", "", "js"},
        KindCase{"CssUpperCaseWithCharset", kNone, "TEXT/CSS; charset=utf-8", kNone, "/a.css", "",
                 "css"},
        KindCase{"JsonRequestHtmlResponse", "application/json", "text/html; charset=utf-8",
                 "text/html", "/", "", "document"},
        KindCase{"ParameterOnlyResponseFallsBackToRequest", "application/json", "; charset=utf-8",
                 kNone, "/", "", "json"},
        KindCase{"SummaryUsedWithoutSides", kNone, kNone, "text/html", "/", "", "document"},
        KindCase{"Pdf", kNone, "application/pdf", kNone, "/a.pdf", "", "document"},
        KindCase{"Rtf", kNone, "application/rtf", kNone, "/a.rtf", "", "document"},
        KindCase{"Word", kNone, "application/msword", kNone, "/a.doc", "", "document"},
        // Office Open XML types name "openxmlformats", so the xml rule, which comes first, takes
        // them; the backfill in the schema migration follows the same order.
        KindCase{"OfficeOpenXmlIsXml", kNone,
                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", kNone,
                 "/a.xlsx", "", "xml"},
        KindCase{"Image", kNone, "image/png", kNone, "/a.png", "", "media"},
        KindCase{"Audio", kNone, "audio/mpeg", kNone, "/a.mp3", "", "media"},
        KindCase{"Video", kNone, "video/mp4", kNone, "/a.mp4", "", "media"},
        KindCase{"OctetStream", kNone, "application/octet-stream", kNone, "/", "", "other"},
        KindCase{"TextPlain", kNone, "text/plain", kNone, "/", "", "other"},
        KindCase{"CssWithSuffixIsNotCss", kNone, "text/css2", kNone, "/", "", "other"},
        KindCase{"NothingAtAll", kNone, kNone, kNone, "/", "", "other"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tamberlow::traffic_storage
