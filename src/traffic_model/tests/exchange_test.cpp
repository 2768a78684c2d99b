#include "tamberlow/traffic_model/exchange.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::traffic_model {
namespace {

using namespace std::chrono_literals;

// The record read, or a failure naming the reader's message.
template <class T>
T read_ok(std::expected<T, JsonError> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return T{};
  }
  return std::move(*result);
}

Uuid uuid(std::string_view text) {
  return *Uuid::parse(text);
}

Timestamp at(std::string_view text) {
  return *common::parse_rfc3339(text);
}

struct UrlCase {
  const char* name;
  std::string_view scheme;
  std::string_view host;
  std::uint16_t port;
  std::string_view path;
  std::string_view query;
  std::string_view url;
};

class RequestUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RequestUrl, JoinsPartsAsStored) {
  const UrlCase& c = GetParam();
  RequestRecord request;
  request.scheme = c.scheme;
  request.host = c.host;
  request.port = c.port;
  request.path = c.path;
  request.query_string = c.query;
  // The decoded parameters never show in the URL.
  request.query_params = {{"ignored", "yes"}};
  EXPECT_EQ(request.url(), c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestUrl,
    ::testing::Values(
        UrlCase{"HttpsDefaultPort", "https", "example.com", 443, "/a", "", "https://example.com/a"},
        UrlCase{"UpperCaseHttpsDefaultPort", "HTTPS", "example.com", 443, "/", "",
                "HTTPS://example.com/"},
        UrlCase{"HttpOn443", "http", "example.com", 443, "/", "", "http://example.com:443/"},
        UrlCase{"HttpsOn80", "https", "example.com", 80, "/", "", "https://example.com:80/"},
        UrlCase{"HttpDefaultPort", "http", "example.com", 80, "/x", "", "http://example.com/x"},
        UrlCase{"WsTakes80", "ws", "example.com", 80, "/s", "", "ws://example.com/s"},
        UrlCase{"WssTakes80", "wss", "example.com", 443, "/s", "", "wss://example.com:443/s"},
        UrlCase{"SchemeLongerThanHttps", "httpss", "h", 443, "/", "", "httpss://h:443/"},
        UrlCase{"QueryAppended", "https", "example.com", 443, "/p", "a=1",
                "https://example.com/p?a=1"},
        UrlCase{"Ipv6HostUnbracketed", "http", "::1", 8080, "/", "", "http://::1:8080/"},
        UrlCase{"PortZero", "http", "h", 0, "/", "", "http://h:0/"},
        UrlCase{"NoEscaping", "http", "H", 80, "/a b", "q=%20 x", "http://H/a b?q=%20 x"}),
    [](const auto& tp) { return std::string(tp.param.name); });

struct HeaderCase {
  const char* name;
  std::vector<HeaderEntry> headers;
  std::string_view wanted;
  std::optional<std::string_view> value;
};

class HeaderLookup : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLookup, FindsFirstMatchingName) {
  const HeaderCase& c = GetParam();
  const std::optional<std::string_view> got = find_header_value(c.headers, c.wanted);
  EXPECT_EQ(got, c.value);
  if (got) {
    // Borrowed from the list, not copied.
    bool points_into_list = false;
    for (const HeaderEntry& h : c.headers) points_into_list |= got->data() == h.value.data();
    EXPECT_TRUE(points_into_list);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderLookup,
    ::testing::Values(
        HeaderCase{
            "LowerCaseHeaderUpperCaseWanted", {{"user-agent", "curl/8"}}, "User-Agent", "curl/8"},
        HeaderCase{
            "UpperCaseHeaderLowerCaseWanted", {{"User-Agent", "curl/8"}}, "user-agent", "curl/8"},
        HeaderCase{"FirstOfRepeated", {{"X-A", "1"}, {"x-a", "2"}}, "x-a", "1"},
        HeaderCase{"ValueUntouched", {{"X-A", "  Mixed; q=1 "}}, "x-a", "  Mixed; q=1 "},
        HeaderCase{"TrailingSpaceInNameDiffers", {{"X-A ", "1"}}, "x-a", std::nullopt},
        HeaderCase{"PrefixDoesNotMatch", {{"X-Ab", "1"}}, "x-a", std::nullopt},
        // Only A to Z fold: a Kelvin sign (U+212A) is not a "k".
        HeaderCase{"NonAsciiComparedAsIs", {{"\xE2\x84\xAA-id", "1"}}, "k-id", std::nullopt},
        HeaderCase{"NonAsciiEqual", {{"\xC3\x84-id", "1"}}, "\xC3\x84-ID", "1"},
        HeaderCase{"EmptyList", {}, "x-a", std::nullopt}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(RequestContentType, FirstContentTypeHeaderWins) {
  RequestRecord request;
  request.headers = {
      {"Accept", "*/*"}, {"Content-Type", "text/html"}, {"content-type", "application/json"}};
  EXPECT_EQ(request.content_type(), "text/html");

  request.headers = {{"Content-Type ", "text/html"}, {"Accept", "*/*"}};
  EXPECT_EQ(request.content_type(), std::nullopt);
}

struct StateCase {
  std::string_view text;
  ExchangeState state;
};

class ParseState : public ::testing::TestWithParam<StateCase> {};

TEST_P(ParseState, ReadsExactTextOnly) {
  EXPECT_EQ(parse_exchange_state(GetParam().text), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseState,
                         ::testing::Values(StateCase{"pending", ExchangeState::Pending},
                                           StateCase{"completed", ExchangeState::Completed},
                                           StateCase{"failed", ExchangeState::Failed},
                                           StateCase{"blocked", ExchangeState::Blocked},
                                           StateCase{"dropped", ExchangeState::Dropped},
                                           StateCase{"incomplete", ExchangeState::Incomplete},
                                           StateCase{"complete", ExchangeState::Pending},
                                           StateCase{"Completed", ExchangeState::Pending},
                                           StateCase{"FAILED", ExchangeState::Pending},
                                           StateCase{" failed", ExchangeState::Pending},
                                           StateCase{"", ExchangeState::Pending}));

struct ProtocolCase {
  std::string_view text;
  ExchangeProtocol protocol;
};

class ParseProtocol : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(ParseProtocol, ReadsExactTextOnly) {
  EXPECT_EQ(parse_exchange_protocol(GetParam().text), GetParam().protocol);
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseProtocol,
                         ::testing::Values(ProtocolCase{"http/1.1", ExchangeProtocol::Http1},
                                           ProtocolCase{"h2", ExchangeProtocol::Http2},
                                           ProtocolCase{"websocket", ExchangeProtocol::WebSocket},
                                           ProtocolCase{"unknown", ExchangeProtocol::Unknown},
                                           ProtocolCase{"HTTP/1.1", ExchangeProtocol::Unknown},
                                           ProtocolCase{"H2", ExchangeProtocol::Unknown},
                                           ProtocolCase{"http/2", ExchangeProtocol::Unknown},
                                           ProtocolCase{"", ExchangeProtocol::Unknown}));

TEST(EnumTexts, EveryValueReadsBackFromItsText) {
  for (ExchangeState s :
       {ExchangeState::Pending, ExchangeState::Completed, ExchangeState::Failed,
        ExchangeState::Blocked, ExchangeState::Dropped, ExchangeState::Incomplete}) {
    EXPECT_EQ(parse_exchange_state(state_text(s)), s) << state_text(s);
  }
  for (ExchangeProtocol p : {ExchangeProtocol::Http1, ExchangeProtocol::Http2,
                             ExchangeProtocol::WebSocket, ExchangeProtocol::Unknown}) {
    EXPECT_EQ(parse_exchange_protocol(protocol_text(p)), p) << protocol_text(p);
  }
  EXPECT_EQ(body_kind_text(BodyKind::Request), "request");
  EXPECT_EQ(body_kind_text(BodyKind::Response), "response");
}

RequestRecord sample_request() {
  RequestRecord request;
  request.method = "GET";
  request.scheme = "https";
  request.host = "api.example.com";
  request.port = 443;
  request.path = "/v1/items";
  request.query_string = "q=a%20b";
  request.query_params = {{"q", "a b"}};
  request.http_version = "HTTP/1.1";
  request.headers = {{"Host", "api.example.com"}, {"Accept", "*/*"}};
  request.headers_bytes = 42;
  return request;
}

TEST(NewExchange, IsPendingWithFreshTimeOrderedIdAndOnlyStartTime) {
  const Uuid session = uuid("0190a3b4-0000-7000-8000-000000000001");
  const TrafficExchange first =
      TrafficExchange::create(session, 3, sample_request(), at("2026-01-31T08:05:09Z"));
  const TrafficExchange second =
      TrafficExchange::create(session, 4, sample_request(), at("2026-01-31T08:05:09Z"));
  EXPECT_EQ(first.id.version(), 7);
  EXPECT_LT(first.id, second.id);

  const std::string id = first.id.to_string();
  EXPECT_EQ(exchange_detail_json(first),
            R"({"id":")" + id +
                R"(","sessionId":"0190a3b4-0000-7000-8000-000000000001","sequence":3,)"
                R"("protocol":"http/1.1","request":{"method":"GET","scheme":"https",)"
                R"("host":"api.example.com","port":443,"path":"/v1/items",)"
                R"("queryString":"q=a%20b","queryParams":[{"name":"q","value":"a b"}],)"
                R"("httpVersion":"HTTP/1.1","headers":[{"name":"Host","value":"api.example.com"},)"
                R"({"name":"Accept","value":"*/*"}],"body":null,"headersBytes":42},)"
                R"("response":null,"timing":{"startedAt":"2026-01-31T08:05:09Z",)"
                R"("completedAt":null,"durationMs":null,"dnsMs":null,"connectMs":null,)"
                R"("tlsMs":null,"ttfbMs":null},"sizes":{"uploadBytes":0,"downloadBytes":0},)"
                R"("tls":null,"websocket":null,"state":"pending","error":null,)"
                R"("clientAddress":null,"tags":[]})");
}

// An exchange with every optional part present, so each nested form shows up.
TrafficExchange full_exchange() {
  TrafficExchange ex = TrafficExchange::create(uuid("0190a3b4-0000-7000-8000-000000000001"), 7,
                                               sample_request(), at("2026-01-31T08:05:09.120Z"));
  ex.id = uuid("0190a3b4-1111-7000-8000-00000000000a");
  ex.protocol = ExchangeProtocol::Http2;
  ex.request.method = "POST";
  ex.request.body = BodyReference{uuid("0190a3b4-2222-7000-8000-00000000000b"),
                                  BodyKind::Request,
                                  std::nullopt,
                                  10,
                                  10,
                                  false,
                                  "aa"};
  ResponseRecord response;
  response.status = 404;
  response.status_text = "Not Found";
  response.http_version = "HTTP/2.0";
  response.headers = {{"content-type", "application/problem+json"}};
  response.body = BodyReference{uuid("0190a3b4-3333-7000-8000-00000000000c"),
                                BodyKind::Response,
                                "application/problem+json",
                                2000,
                                1024,
                                true,
                                "bb"};
  response.headers_bytes = 42;
  response.content_type = "application/problem+json";
  ex.response = response;
  ex.timing.completed_at = at("2026-01-31T08:05:10.5Z");
  ex.timing.duration_ms = 1380;
  ex.timing.ttfb_ms = 12;
  ex.sizes = {18446744073709551615ULL, 1024};
  ex.tls = TlsInfo{true, "api.example.com", "TLS 1.3", "TLS13_AES_128_GCM_SHA256", "h2",
                   true, std::nullopt};
  ex.websocket = WebSocketUpgrade{true, false, std::nullopt};
  ex.state = ExchangeState::Failed;
  ex.error = "upstream \"reset\"\n";
  ex.client_address = "127.0.0.1:50123";
  ex.tags = {"B", "a"};
  return ex;
}

TEST(ExchangeDetail, WritesEveryMemberInDeclarationOrder) {
  EXPECT_EQ(
      exchange_detail_json(full_exchange()),
      R"({"id":"0190a3b4-1111-7000-8000-00000000000a",)"
      R"("sessionId":"0190a3b4-0000-7000-8000-000000000001","sequence":7,"protocol":"h2",)"
      R"("request":{"method":"POST","scheme":"https","host":"api.example.com","port":443,)"
      R"("path":"/v1/items","queryString":"q=a%20b","queryParams":[{"name":"q","value":"a b"}],)"
      R"("httpVersion":"HTTP/1.1","headers":[{"name":"Host","value":"api.example.com"},)"
      R"({"name":"Accept","value":"*/*"}],"body":{"id":"0190a3b4-2222-7000-8000-00000000000b",)"
      R"("kind":"request","contentType":null,"sizeBytes":10,"capturedBytes":10,)"
      R"("truncated":false,"sha256":"aa"},"headersBytes":42},)"
      R"("response":{"status":404,"statusText":"Not Found","httpVersion":"HTTP/2.0",)"
      R"("headers":[{"name":"content-type","value":"application/problem+json"}],)"
      R"("body":{"id":"0190a3b4-3333-7000-8000-00000000000c","kind":"response",)"
      R"("contentType":"application/problem+json","sizeBytes":2000,"capturedBytes":1024,)"
      R"("truncated":true,"sha256":"bb"},"headersBytes":42,)"
      R"("contentType":"application/problem+json"},)"
      R"("timing":{"startedAt":"2026-01-31T08:05:09.120Z","completedAt":"2026-01-31T08:05:10.500Z",)"
      R"("durationMs":1380,"dnsMs":null,"connectMs":null,"tlsMs":null,"ttfbMs":12},)"
      R"("sizes":{"uploadBytes":18446744073709551615,"downloadBytes":1024},)"
      R"("tls":{"intercepted":true,"sni":"api.example.com","version":"TLS 1.3",)"
      R"("cipherSuite":"TLS13_AES_128_GCM_SHA256","alpn":"h2","upstreamVerified":true,)"
      R"("certificate":null},"websocket":{"requested":true,"accepted":false,"subprotocol":null},)"
      R"("state":"failed","error":"upstream \"reset\"\n","clientAddress":"127.0.0.1:50123",)"
      R"("tags":["B","a"]})");
}

TEST(ExchangeDetail, ValueHoldsSameMembersInByteOrder) {
  const TrafficExchange ex = full_exchange();
  const nlohmann::json value = exchange_detail_value(ex);
  EXPECT_EQ(value, nlohmann::json::parse(exchange_detail_json(ex)));
  EXPECT_TRUE(value.dump().starts_with(R"({"clientAddress":"127.0.0.1:50123","error":)"))
      << value.dump();
  EXPECT_EQ(value["sizes"]["uploadBytes"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(value["response"]["body"]["truncated"].get<bool>());
}

TEST(NameValueList, WritesCompactObjectsInOrder) {
  EXPECT_EQ(serialize_name_value_list(std::vector<QueryParam>{}), "[]");
  const std::vector<HeaderEntry> headers{{"X-A", "1"}, {"X-A", "tab\there \"q\" \\ \x01"}};
  EXPECT_EQ(serialize_name_value_list(headers),
            R"([{"name":"X-A","value":"1"},{"name":"X-A","value":"tab\there \"q\" \\ \u0001"}])");
  const std::vector<QueryParam> params{{"q", "a b"}, {"", ""}};
  EXPECT_EQ(serialize_name_value_list(params),
            R"([{"name":"q","value":"a b"},{"name":"","value":""}])");
}

TEST(NameValueList, WrittenTextReadsBack) {
  const std::vector<QueryParam> params{{"q", "a b"}, {"q", "\xC3\xA9\n"}, {"", ""}};
  EXPECT_EQ(read_ok(query_params_from_json(serialize_name_value_list(params))), params);
  const std::vector<HeaderEntry> headers{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  EXPECT_EQ(read_ok(header_entries_from_json(serialize_name_value_list(headers))), headers);
}

TEST(NameValueList, ArrayElementsReadLikeObjects) {
  const std::vector<QueryParam> expected{{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(read_ok(query_params_from_json(R"( [["a","1"],{"value":"2","name":"b","x":[{}]}] )")),
            expected);
  EXPECT_EQ(
      read_ok(query_params_from_value(nlohmann::ordered_json::parse(R"([["a","1"],["b","2"]])"))),
      expected);
  EXPECT_EQ(read_ok(header_entries_from_value(nlohmann::ordered_json::array())),
            std::vector<HeaderEntry>{});
}

struct ListErrorCase {
  const char* name;
  std::string_view text;
  std::string_view reason;  // a part of the reader's message
};

class NameValueListError : public ::testing::TestWithParam<ListErrorCase> {};

TEST_P(NameValueListError, IsRefusedWhole) {
  const auto params = query_params_from_json(GetParam().text);
  ASSERT_FALSE(params.has_value());
  EXPECT_NE(params.error().message().find(GetParam().reason), std::string::npos)
      << params.error().message();
  const auto headers = header_entries_from_json(GetParam().text);
  ASSERT_FALSE(headers.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NameValueListError,
    ::testing::Values(
        ListErrorCase{"NotArray", R"({"name":"a","value":"1"})", "invalid type"},
        ListErrorCase{"NullValue", R"([{"name":"a","value":null}])", "invalid type: null"},
        ListErrorCase{"MissingValue", R"([{"name":"a"}])", "missing field `value`"},
        ListErrorCase{"RepeatedName", R"([{"name":"a","name":"b","value":"1"}])",
                      "duplicate field `name`"},
        ListErrorCase{"NumberValue", R"([{"name":"a","value":1}])", "invalid type: integer"},
        ListErrorCase{"ShortArray", R"([["a"]])", "invalid length 1"},
        ListErrorCase{"LongArray", R"([["a","1","x"]])", "trailing"},
        ListErrorCase{"StringElement", R"(["a"])", "invalid type"},
        ListErrorCase{"TrailingCharacters", R"([] x)", "trailing characters"},
        ListErrorCase{"TrailingComma", R"([],)", "trailing characters"},
        ListErrorCase{"Empty", "", "EOF"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(NameValueList, ValueReaderRefusesNonArray) {
  EXPECT_FALSE(query_params_from_value(nlohmann::ordered_json::object()).has_value());
  EXPECT_FALSE(header_entries_from_value(nlohmann::ordered_json::parse(R"([{"name":"a"}])")));
}

// A record of another component holding a list, as composer requests do.
struct Holder {
  std::vector<HeaderEntry> headers;
};

constexpr auto json_record(common::json::Tag<Holder>) {
  namespace j = common::json;
  return j::record<Holder>("Holder", j::required("headers", &Holder::headers));
}

TEST(NameValueList, EmbedsInOtherRecords) {
  const auto holder =
      common::json::from_text<Holder>(R"({"headers":[["A","1"],{"name":"b","value":"2"}]})");
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  EXPECT_EQ(holder->headers, (std::vector<HeaderEntry>{{"A", "1"}, {"b", "2"}}));
  EXPECT_EQ(common::json::to_text(*holder),
            R"({"headers":[{"name":"A","value":"1"},{"name":"b","value":"2"}]})");
}

}  // namespace
}  // namespace tamberlow::traffic_model
