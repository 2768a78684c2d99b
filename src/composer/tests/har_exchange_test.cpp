// Exchanges to HAR entries and back: the mapping rules, the streaming writer and the two-pass
// import with its order of errors.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/composer/har.hpp"
#include "tamberlow/proxy_core/headers.hpp"

namespace tamberlow::composer::har {
namespace {

using namespace std::chrono_literals;
using common::Timestamp;
using traffic_model::ExchangeProtocol;
using traffic_model::TrafficExchange;

Timestamp at(std::string_view text) {
  return *common::parse_rfc3339(text);
}

HarItem base_item() {
  traffic_model::RequestRecord request;
  request.method = "GET";
  request.scheme = "https";
  request.host = "example.test";
  request.port = 443;
  request.path = "/p";
  request.http_version = "HTTP/1.1";
  HarItem item{TrafficExchange::create(common::Uuid::v7(), 1, request, at("2024-05-01T08:00:00Z")),
               std::nullopt, std::nullopt};
  traffic_model::ResponseRecord response;
  response.status = 200;
  response.status_text = "OK";
  response.http_version = "HTTP/1.1";
  item.exchange.response = response;
  return item;
}

struct ExportCase {
  const char* name;
  std::function<void(HarItem&)> change;
  std::function<void(const HarEntry&)> check;
};

void PrintTo(const ExportCase& c, std::ostream* os) {
  *os << c.name;
}

class HarExportMapping : public ::testing::TestWithParam<ExportCase> {};

TEST_P(HarExportMapping, FillsTheEntry) {
  HarItem item = base_item();
  GetParam().change(item);
  const HarEntry entry = entry_from_item(item);
  GetParam().check(entry);
  // Taking the item apart gives the same entry: nothing is read from it after it was moved.
  HarItem taken = item;
  EXPECT_EQ(entry_from_item(std::move(taken)), entry);
}

void set_response_body(HarItem& item, std::string body, std::optional<std::string> type) {
  item.exchange.response->content_type = std::move(type);
  item.response_body = std::move(body);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HarExportMapping,
    ::testing::Values(
        ExportCase{"TimesFromDurationAndFirstByte",
                   [](HarItem& i) {
                     i.exchange.timing.duration_ms = 250;
                     i.exchange.timing.ttfb_ms = 40;
                     i.exchange.timing.dns_ms = 3;
                   },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.time, 250.0);
                     EXPECT_EQ(e.timings, (HarTimings{-1, 3, -1, 0, 40, 210, -1}));
                   }},
        ExportCase{"FirstByteAfterTheEnd",
                   [](HarItem& i) {
                     i.exchange.timing.duration_ms = 250;
                     i.exchange.timing.ttfb_ms = 300;
                   },
                   [](const HarEntry& e) { EXPECT_EQ(e.timings.receive, 0.0); }},
        ExportCase{"NoDuration", [](HarItem&) {},
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.time, 0.0);
                     EXPECT_EQ(e.timings.receive, -1.0);
                   }},
        ExportCase{"DurationWithoutFirstByte",
                   [](HarItem& i) { i.exchange.timing.duration_ms = 70; },
                   [](const HarEntry& e) { EXPECT_EQ(e.timings.receive, 70.0); }},
        ExportCase{"DefaultPortLeftOut", [](HarItem&) {},
                   [](const HarEntry& e) { EXPECT_EQ(e.request.url, "https://example.test/p"); }},
        ExportCase{
            "OtherPortWritten", [](HarItem& i) { i.exchange.request.port = 80; },
            [](const HarEntry& e) { EXPECT_EQ(e.request.url, "https://example.test:80/p"); }},
        ExportCase{
            "CapitalSchemeAlwaysGetsItsPort",
            [](HarItem& i) { i.exchange.request.scheme = "HTTPS"; },
            [](const HarEntry& e) { EXPECT_EQ(e.request.url, "HTTPS://example.test:443/p"); }},
        ExportCase{"AddressWithColonIsBracketedOnce",
                   [](HarItem& i) {
                     i.exchange.request.scheme = "http";
                     i.exchange.request.host = "::1";
                     i.exchange.request.port = 8080;
                     i.exchange.request.path = "";
                   },
                   [](const HarEntry& e) { EXPECT_EQ(e.request.url, "http://[::1]:8080/"); }},
        ExportCase{"QueryVerbatimAndListed",
                   [](HarItem& i) {
                     i.exchange.request.query_string = "a=%20b&c";
                     i.exchange.request.query_params = {{"a", " b"}, {"c", ""}};
                   },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.request.url, "https://example.test/p?a=%20b&c");
                     EXPECT_EQ(e.request.query_string,
                               (std::vector<HarNameValue>{{"a", " b"}, {"c", ""}}));
                   }},
        ExportCase{"TextTypeInMixedCaseIsText",
                   [](HarItem& i) {
                     set_response_body(i, "{\"é\":1}", "Application/JSON; charset=UTF-8");
                   },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.response.content.text, "{\"é\":1}");
                     EXPECT_EQ(e.response.content.encoding, std::nullopt);
                     EXPECT_EQ(e.response.content.mime_type, "Application/JSON; charset=UTF-8");
                   }},
        ExportCase{"ImageIsBase64",
                   [](HarItem& i) { set_response_body(i, "{\"é\":1}", "image/png"); },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.response.content.text, common::base64_encode("{\"é\":1}"));
                     EXPECT_EQ(e.response.content.encoding, "base64");
                   }},
        ExportCase{"UntypedUtf8IsText",
                   [](HarItem& i) { set_response_body(i, "plain", std::nullopt); },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.response.content.text, "plain");
                     EXPECT_EQ(e.response.content.mime_type, "");
                   }},
        ExportCase{"JsonThatIsNotUtf8IsBase64",
                   [](HarItem& i) { set_response_body(i, "\xff\xfe", "application/json"); },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.response.content.text, "//4=");
                     EXPECT_EQ(e.response.content.encoding, "base64");
                   }},
        ExportCase{
            "TypeFromTheHeaderWhenNoneWasRecorded",
            [](HarItem& i) {
              i.exchange.response->headers = {{"Content-Type", "text/html"}, {"Location", "/next"}};
              i.response_body = "<p>";
            },
            [](const HarEntry& e) {
              EXPECT_EQ(e.response.content.mime_type, "text/html");
              EXPECT_EQ(e.response.content.text, "<p>");
              EXPECT_EQ(e.response.redirect_url, "/next");
            }},
        ExportCase{"EmptyRequestBodyHasNoPostData", [](HarItem& i) { i.request_body = ""; },
                   [](const HarEntry& e) { EXPECT_EQ(e.request.post_data, std::nullopt); }},
        ExportCase{
            "UntypedRequestBodyIsPlainText",
            [](HarItem& i) {
              i.request_body = "x=1";
              i.exchange.sizes.upload_bytes = 3;
            },
            [](const HarEntry& e) {
              EXPECT_EQ(e.request.post_data, (HarPostData{"text/plain", "x=1", std::nullopt}));
              EXPECT_EQ(e.request.body_size, 3);
            }},
        ExportCase{"StoredRequestTypeBeforeTheHeader",
                   [](HarItem& i) {
                     i.exchange.request.headers = {{"content-type", "text/plain"}};
                     i.exchange.request.body = traffic_model::BodyReference{};
                     i.exchange.request.body->content_type = "application/octet-stream";
                     i.request_body = "abc";
                   },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.request.post_data,
                               (HarPostData{"application/octet-stream", "YWJj", "base64"}));
                   }},
        ExportCase{"TruncatedBodyKeepsItsFullSize",
                   [](HarItem& i) {
                     i.exchange.response->body = traffic_model::BodyReference{};
                     i.exchange.response->body->size_bytes = 100;
                     set_response_body(i, "0123456789", "text/plain");
                   },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.response.content.size, 100);
                     EXPECT_EQ(e.response.content.text, "0123456789");
                   }},
        ExportCase{"NoResponse",
                   [](HarItem& i) {
                     i.exchange.response.reset();
                     i.exchange.sizes.download_bytes = 9;
                   },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.response, (HarResponse{0, "", "HTTP/1.1", {}, {}, "", 0, 9}));
                   }},
        ExportCase{"StartWithMilliseconds",
                   [](HarItem& i) { i.exchange.timing.started_at += 123ms; },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.started_date_time, "2024-05-01T08:00:00.123+00:00");
                   }},
        ExportCase{"StartWithMicroseconds",
                   [](HarItem& i) { i.exchange.timing.started_at += 123456us; },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.started_date_time, "2024-05-01T08:00:00.123456+00:00");
                   }},
        ExportCase{"StartWithNanoseconds", [](HarItem& i) { i.exchange.timing.started_at += 5ns; },
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.started_date_time, "2024-05-01T08:00:00.000000005+00:00");
                   }},
        ExportCase{"WholeSecondStart", [](HarItem&) {},
                   [](const HarEntry& e) {
                     EXPECT_EQ(e.started_date_time, "2024-05-01T08:00:00+00:00");
                   }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HarExport, StreamingWriterGivesTheDocumentWriterBytesAndKeepsItsLimit) {
  std::vector<HarItem> items;
  for (int i = 0; i < 3; ++i) {
    HarItem item = base_item();
    set_response_body(item, std::string(static_cast<std::size_t>(100 * i), 'x'), "text/plain");
    items.push_back(std::move(item));
  }
  for (std::size_t n = 0; n <= items.size(); ++n) {
    const std::span<const HarItem> some(items.data(), n);
    HarDocument document{HarLog{"1.2", HarCreator{"Tamberlow", "0.6.0"}, {}}};
    for (const HarItem& item : some) document.log.entries.push_back(entry_from_item(item));
    EXPECT_EQ(export_har(some), write_document(document)) << n << " items";
  }

  const std::string whole = export_har(items);
  std::string out;
  HarWriter limited(string_sink(out), whole.size() - 1);
  ASSERT_TRUE(limited.begin());
  ASSERT_TRUE(limited.add(items[0]));
  ASSERT_TRUE(limited.add(items[1]));
  // The last entry fits, the closing brackets would not.
  ASSERT_TRUE(limited.add(items[2]));
  EXPECT_EQ(limited.finish(), std::unexpected(HarWriteError{HarWriteError::Kind::TooLarge, {}}));
  EXPECT_EQ(limited.bytes_written(), out.size());
  EXPECT_LT(out.size(), whole.size());

  HarWriter refused([](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("disk full");
  });
  EXPECT_EQ(refused.begin(),
            std::unexpected(HarWriteError{HarWriteError::Kind::Sink, "disk full"}));
}

// HAR 1.2 written out: for each kind of object, its members with their types and whether the
// format requires them. HAR has no null members; names beginning with "_" are extensions.
enum class HarType { String, Number, Integer, Object, Array };
struct HarMember {
  std::string_view name;
  HarType type;
  bool required;
  // The kind of the nested object, or of an array's items.
  std::string_view kind = {};
};
using HarType::Array, HarType::Integer, HarType::Number, HarType::Object, HarType::String;
const std::map<std::string_view, std::vector<HarMember>> kHar12 = {
    {"document", {{"log", Object, true, "log"}}},
    {"log",
     {{"version", String, true},
      {"creator", Object, true, "creator"},
      {"browser", Object, false, "creator"},
      {"pages", Array, false, "page"},
      {"entries", Array, true, "entry"},
      {"comment", String, false}}},
    {"creator", {{"name", String, true}, {"version", String, true}, {"comment", String, false}}},
    {"entry",
     {{"pageref", String, false},
      {"startedDateTime", String, true},
      {"time", Number, true},
      {"request", Object, true, "request"},
      {"response", Object, true, "response"},
      {"cache", Object, true, "cache"},
      {"timings", Object, true, "timings"},
      {"serverIPAddress", String, false},
      {"connection", String, false},
      {"comment", String, false}}},
    {"request",
     {{"method", String, true},
      {"url", String, true},
      {"httpVersion", String, true},
      {"cookies", Array, true, "cookie"},
      {"headers", Array, true, "nameValue"},
      {"queryString", Array, true, "nameValue"},
      {"postData", Object, false, "postData"},
      {"headersSize", Integer, true},
      {"bodySize", Integer, true},
      {"comment", String, false}}},
    {"response",
     {{"status", Integer, true},
      {"statusText", String, true},
      {"httpVersion", String, true},
      {"cookies", Array, true, "cookie"},
      {"headers", Array, true, "nameValue"},
      {"content", Object, true, "content"},
      {"redirectURL", String, true},
      {"headersSize", Integer, true},
      {"bodySize", Integer, true},
      {"comment", String, false}}},
    {"cookie",
     {{"name", String, true},
      {"value", String, true},
      {"path", String, false},
      {"domain", String, false},
      {"expires", String, false},
      {"comment", String, false}}},
    {"nameValue", {{"name", String, true}, {"value", String, true}, {"comment", String, false}}},
    {"postData",
     {{"mimeType", String, true},
      {"params", Array, false, "param"},
      {"text", String, false},
      // Not in HAR 1.2's list: the export's own mark of a Base64 body, as in `content`.
      {"encoding", String, false},
      {"comment", String, false}}},
    {"content",
     {{"size", Integer, true},
      {"compression", Integer, false},
      {"mimeType", String, true},
      {"text", String, false},
      {"encoding", String, false},
      {"comment", String, false}}},
    {"cache",
     {{"beforeRequest", Object, false, "cacheEntry"},
      {"afterRequest", Object, false, "cacheEntry"},
      {"comment", String, false}}},
    {"timings",
     {{"blocked", Number, false},
      {"dns", Number, false},
      {"connect", Number, false},
      {"send", Number, true},
      {"wait", Number, true},
      {"receive", Number, true},
      {"ssl", Number, false},
      {"comment", String, false}}},
};

bool has_type(const nlohmann::json& v, HarType type) {
  switch (type) {
    case String:
      return v.is_string();
    case Number:
      return v.is_number();
    case Integer:
      return v.is_number_integer();
    case Object:
      return v.is_object();
    case Array:
      return v.is_array();
  }
  return false;
}

// Every departure from the table, each with its path.
void check_har12(const nlohmann::json& v, std::string_view kind, const std::string& path,
                 std::vector<std::string>& problems) {
  const auto rules = kHar12.find(kind);
  if (rules == kHar12.end()) return;  // kinds the export never writes
  for (const auto& [name, value] : v.items()) {
    const auto rule = std::find_if(rules->second.begin(), rules->second.end(),
                                   [&](const HarMember& m) { return m.name == name; });
    if (rule == rules->second.end()) {
      if (!name.starts_with("_")) problems.push_back(path + "." + name + ": not a HAR member");
      continue;
    }
    const std::string at = path + "." + name;
    if (!has_type(value, rule->type)) {
      problems.push_back(at + ": wrong type " + value.type_name());
    } else if (rule->type == Object) {
      check_har12(value, rule->kind, at, problems);
    } else if (rule->type == Array) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_object()) problems.push_back(at + ": an item is not an object");
        check_har12(value[i], rule->kind, at + "[" + std::to_string(i) + "]", problems);
      }
    }
  }
  for (const HarMember& m : rules->second)
    if (m.required && !v.contains(m.name))
      problems.push_back(path + "." + std::string(m.name) + ": missing");
  if (kind == "entry" && v.contains("startedDateTime") && v["startedDateTime"].is_string()) {
    static const std::regex iso8601(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))");
    if (!std::regex_match(v["startedDateTime"].get<std::string>(), iso8601))
      problems.push_back(path + ".startedDateTime: not ISO 8601");
  }
}

TEST(HarExport, EveryKindOfExchangeGivesAValidHar12Document) {
  std::vector<HarItem> items;
  HarItem bare = base_item();  // no bodies, nothing measured
  items.push_back(bare);

  HarItem text = base_item();
  text.exchange.request.method = "POST";
  text.exchange.request.headers = {{"Content-Type", "application/json"}, {"Cookie", "a=1"}};
  text.request_body = R"({"k":1})";
  set_response_body(text, "hello", "text/plain");
  text.exchange.timing.duration_ms = 12;
  text.exchange.timing.ttfb_ms = 5;
  items.push_back(text);

  HarItem binary = base_item();
  binary.exchange.request.method = "PUT";
  binary.exchange.request.headers = {{"Content-Type", "application/octet-stream"}};
  binary.request_body = std::string("\x00\xff\x10", 3);
  set_response_body(binary, std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
  items.push_back(binary);

  HarItem cut = base_item();
  set_response_body(cut, std::string(2048, 'x'), "text/plain");
  cut.exchange.response->body = traffic_model::BodyReference{
      common::Uuid::v7(), traffic_model::BodyKind::Response, "text/plain", 1 << 20, 2048, true, ""};
  items.push_back(cut);

  HarItem upgrade = base_item();
  upgrade.exchange.protocol = ExchangeProtocol::WebSocket;
  upgrade.exchange.websocket = traffic_model::WebSocketUpgrade{true, true, std::nullopt};
  upgrade.exchange.response->status = 101;
  upgrade.exchange.response->status_text = "Switching Protocols";
  upgrade.exchange.response->headers = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
  items.push_back(upgrade);

  HarItem failed = base_item();
  failed.exchange.response.reset();
  failed.exchange.state = traffic_model::ExchangeState::Failed;
  failed.exchange.error = "connection refused";
  items.push_back(failed);

  const std::string document = export_har(items);
  // The writer given items to take apart writes the same bytes.
  std::string taken;
  HarWriter writer(string_sink(taken));
  ASSERT_TRUE(writer.begin());
  for (HarItem item : items) ASSERT_TRUE(writer.add(std::move(item)));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(taken, document);
  const nlohmann::json parsed = nlohmann::json::parse(document);
  std::vector<std::string> problems;
  check_har12(parsed, "document", "$", problems);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(parsed["log"]["entries"].size(), items.size());
  EXPECT_EQ(document.find("null"), std::string::npos) << "HAR has no null members";

  // The importer still takes its own export back.
  auto back = import_har(document);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->size(), items.size());
}

// ---------------------------------------------------------------------------------------------
// Import

const Timestamp kNow = at("2030-01-01T00:00:00Z");

HarEntry base_entry() {
  HarEntry e;
  e.started_date_time = "2024-05-01T10:00:00+02:00";
  e.time = 12.5;
  e.request = {"GET", "https://h.test/a", "HTTP/1.1", {{"A", "1"}}, {}, 10, 0, std::nullopt};
  e.response = {200, "OK", "HTTP/1.1", {}, {}, "", 20, 0};
  return e;
}

struct ImportCase {
  const char* name;
  std::function<void(HarEntry&)> change;
  // Either the import message or a check of the item.
  std::string error;
  std::function<void(const HarItem&)> check = {};
};

void PrintTo(const ImportCase& c, std::ostream* os) {
  *os << c.name;
}

class HarImportMapping : public ::testing::TestWithParam<ImportCase> {};

TEST_P(HarImportMapping, ConvertsOrRefusesTheEntry) {
  HarEntry entry = base_entry();
  GetParam().change(entry);
  auto item = item_from_entry(entry, kNow);
  if (!GetParam().error.empty()) {
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().to_string(), ComposerError::import(GetParam().error).to_string());
    return;
  }
  ASSERT_TRUE(item) << item.error().to_string();
  EXPECT_EQ(item->exchange.state, traffic_model::ExchangeState::Completed);
  EXPECT_EQ(item->exchange.session_id, common::Uuid::nil());
  GetParam().check(*item);
}

void set_url(HarEntry& e, std::string url) {
  e.request.url = std::move(url);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HarImportMapping,
    ::testing::Values(
        ImportCase{"OtherScheme", [](HarEntry& e) { set_url(e, "ftp://h/x"); },
                   "unsupported HAR URL scheme 'ftp'"},
        ImportCase{"PathOnly", [](HarEntry& e) { set_url(e, "/only/a/path"); },
                   "HAR request URL has no host"},
        ImportCase{"Space", [](HarEntry& e) { set_url(e, "http://h/a b"); },
                   "HAR request URL is invalid: not a valid URI"},
        ImportCase{"Empty", [](HarEntry& e) { set_url(e, ""); },
                   "HAR request URL is invalid: empty URL"},
        ImportCase{"TooLong",
                   [](HarEntry& e) { set_url(e, "http://h/" + std::string(65'530, 'a')); },
                   "HAR request URL is invalid: longer than 65534 bytes"},
        ImportCase{"QueryAndDefaultPort",
                   [](HarEntry& e) { set_url(e, "https://h/a?x=1&y=a%20b&&z"); }, "",
                   [](const HarItem& i) {
                     const auto& r = i.exchange.request;
                     EXPECT_EQ(r.port, 443);
                     EXPECT_EQ(r.path, "/a");
                     EXPECT_EQ(r.query_string, "x=1&y=a%20b&&z");
                     EXPECT_EQ(r.query_params, (std::vector<traffic_model::QueryParam>{
                                                   {"x", "1"}, {"y", "a b"}, {"z", ""}}));
                   }},
        ImportCase{"Ipv6LoopbackStoredWithoutBrackets",
                   [](HarEntry& e) { set_url(e, "http://user@[::1]:9000"); }, "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.exchange.request.host, "::1");
                     EXPECT_EQ(i.exchange.request.port, 9000);
                     EXPECT_EQ(i.exchange.request.path, "/");
                     EXPECT_EQ(i.exchange.request.scheme, "http");
                   }},
        ImportCase{"AuthorityOnly", [](HarEntry& e) { set_url(e, "h.test:8443"); }, "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.exchange.request.scheme, "http");
                     EXPECT_EQ(i.exchange.request.port, 8443);
                     EXPECT_EQ(i.exchange.request.path, "");
                   }},
        ImportCase{"TimesRoundHalfAway", [](HarEntry&) {}, "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.exchange.timing.started_at, at("2024-05-01T08:00:00Z"));
                     EXPECT_EQ(i.exchange.timing.duration_ms, 13u);
                     EXPECT_EQ(i.exchange.timing.completed_at, at("2024-05-01T08:00:00.013Z"));
                     // No timings: every phase read as 0.
                     EXPECT_EQ(i.exchange.timing.dns_ms, 0u);
                     EXPECT_EQ(i.exchange.timing.ttfb_ms, 0u);
                     EXPECT_EQ(i.exchange.request.headers_bytes, 10u);
                     EXPECT_EQ(i.exchange.response->headers_bytes, 20u);
                   }},
        ImportCase{"TimeRoundsDown", [](HarEntry& e) { e.time = 12.4; }, "",
                   [](const HarItem& i) { EXPECT_EQ(i.exchange.timing.duration_ms, 12u); }},
        ImportCase{"NegativeTimeIsZero", [](HarEntry& e) { e.time = -5; }, "",
                   [](const HarItem& i) { EXPECT_EQ(i.exchange.timing.duration_ms, 0u); }},
        ImportCase{"HugeTimeSaturates", [](HarEntry& e) { e.time = 1e300; }, "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.exchange.timing.duration_ms,
                               std::numeric_limits<std::uint64_t>::max());
                     EXPECT_EQ(i.exchange.timing.completed_at, Timestamp::max());
                   }},
        ImportCase{"PhaseTimes", [](HarEntry& e) { e.timings = {5, -1, 3.2, 1, 10, 2, -1}; }, "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.exchange.timing.dns_ms, std::nullopt);
                     EXPECT_EQ(i.exchange.timing.connect_ms, 3u);
                     EXPECT_EQ(i.exchange.timing.tls_ms, std::nullopt);
                     EXPECT_EQ(i.exchange.timing.ttfb_ms, 10u);
                   }},
        ImportCase{"StartWithoutOffsetIsNow",
                   [](HarEntry& e) { e.started_date_time = "2024-05-01T10:00:00"; }, "",
                   [](const HarItem& i) { EXPECT_EQ(i.exchange.timing.started_at, kNow); }},
        ImportCase{"EmptyPostTextIsNoBody",
                   [](HarEntry& e) {
                     e.request.post_data = HarPostData{"text/plain", "", {}};
                   },
                   "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.request_body, std::nullopt);
                     EXPECT_EQ(i.exchange.sizes.upload_bytes, 0u);
                   }},
        ImportCase{"Base64PostDecoded",
                   [](HarEntry& e) {
                     e.request.post_data = HarPostData{"x", "AP8=", "base64"};
                   },
                   "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.request_body, std::string("\x00\xff", 2));
                     EXPECT_EQ(i.exchange.sizes.upload_bytes, 2u);
                   }},
        ImportCase{"OtherEncodingTakenAsItIs",
                   [](HarEntry& e) {
                     e.request.post_data = HarPostData{"x", "AP8=", "Base64"};
                   },
                   "", [](const HarItem& i) { EXPECT_EQ(i.request_body, "AP8="); }},
        ImportCase{"BadBase64Content",
                   [](HarEntry& e) {
                     e.response.content.text = "!!!!";
                     e.response.content.encoding = "base64";
                   },
                   "invalid HAR base64 body: invalid symbol '!' at offset 0"},
        ImportCase{"ContentTypeHeaderWins",
                   [](HarEntry& e) {
                     e.response.headers = {{"CONTENT-TYPE", "application/json"}};
                     e.response.content.mime_type = "text/html";
                     e.response.content.text = "{}";
                   },
                   "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.exchange.response->content_type, "application/json");
                     EXPECT_EQ(i.response_body, "{}");
                     EXPECT_EQ(i.exchange.sizes.download_bytes, 2u);
                   }},
        ImportCase{"ContentTypeFromTheMimeType",
                   [](HarEntry& e) { e.response.content.mime_type = "text/html"; }, "",
                   [](const HarItem& i) {
                     EXPECT_EQ(i.exchange.response->content_type, "text/html");
                     EXPECT_EQ(i.response_body, std::nullopt);
                   }},
        ImportCase{
            "Http2", [](HarEntry& e) { e.request.http_version = "HTTP/2.0"; }, "",
            [](const HarItem& i) { EXPECT_EQ(i.exchange.protocol, ExchangeProtocol::Http2); }},
        ImportCase{
            "Http21IsNotHttp2", [](HarEntry& e) { e.request.http_version = "HTTP/2.1"; }, "",
            [](const HarItem& i) { EXPECT_EQ(i.exchange.protocol, ExchangeProtocol::Http1); }},
        ImportCase{"UnknownHeaderSizeIsZero", [](HarEntry& e) { e.request.headers_size = -1; }, "",
                   [](const HarItem& i) { EXPECT_EQ(i.exchange.request.headers_bytes, 0u); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

std::string document(std::string_view version, std::string_view entries) {
  return std::string(R"({"log":{"version":")") + std::string(version) +
         R"(","creator":{"name":"a","version":"1"},"entries":[)" + std::string(entries) + "]}}";
}

std::string har_entry(std::string_view url, std::string_view content = "{}") {
  return std::string(R"({"startedDateTime":"2024-05-01T08:00:00Z","time":1,"request":)") +
         R"({"method":"GET","url":")" + std::string(url) +
         R"(","httpVersion":"HTTP/1.1"},"response":{"status":200,"statusText":"OK",)" +
         R"("httpVersion":"HTTP/1.1","content":)" + std::string(content) + "}}";
}

const std::string kGood = har_entry("http://a/");
const std::string kUnconvertible = har_entry("ftp://a/");
const std::string kUnreadable = R"({"startedDateTime":1})";

struct OrderCase {
  const char* name;
  std::string text;
  std::string error;  // empty: imports
};

void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.name;
}

class HarImportOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(HarImportOrder, RefusesWithTheFirstProblemInOrderAndDeliversNothing) {
  std::size_t delivered = 0;
  auto imported = import_har_streaming(
      GetParam().text,
      [&](HarItem) -> std::expected<void, ComposerError> {
        ++delivered;
        return {};
      },
      kNow);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(imported) << imported.error().to_string();
    EXPECT_EQ(*imported, delivered);
    return;
  }
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().to_string(), ComposerError::import(GetParam().error).to_string());
  EXPECT_EQ(delivered, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, HarImportOrder,
    ::testing::Values(
        OrderCase{"Version11", document("1.1", kGood), ""},
        OrderCase{"VersionOneDot", document("1.", kGood), ""},
        OrderCase{"VersionOne", document("1", kGood), "unsupported HAR version '1'"},
        OrderCase{"VersionTwo", document("2.0", kGood), "unsupported HAR version '2.0'"},
        OrderCase{"NoEntries", document("1.2", ""), "HAR contains no entries"},
        OrderCase{"EntriesMissing",
                  R"({"log":{"version":"1.2","creator":{"name":"a","version":"1"}}})",
                  "HAR contains no entries"},
        OrderCase{"ReadingErrorInEntryThree",
                  document("1.2", kGood + "," + kGood + "," + kUnreadable),
                  "invalid HAR JSON: invalid type: integer `1`, expected a string at line 1 "
                  "column 500"},
        OrderCase{"ReadingErrorBeatsAnEarlierConversionError",
                  document("1.2", kGood + "," + kUnconvertible + "," + kGood + "," + kGood + "," +
                                      kUnreadable),
                  "invalid HAR JSON: invalid type: integer `1`, expected a string at line 1 "
                  "column 907"},
        OrderCase{"VersionAfterTheEntriesBeatsAConversionError",
                  R"({"log":{"creator":{"name":"a","version":"1"},"entries":[)" + kUnconvertible +
                      R"(],"version":"0.9"}})",
                  "unsupported HAR version '0.9'"},
        OrderCase{
            "ConversionErrorOfALaterEntry",
            document("1.2",
                     kGood + "," + har_entry("http://a/", R"({"text":"%","encoding":"base64"})")),
            "invalid HAR base64 body: invalid symbol '%' at offset 0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(HarImport, DeliversInDocumentOrderAndStopsAtTheCallersError) {
  const std::string text = document("1.2", har_entry("http://a/1") + "," + har_entry("http://a/2") +
                                               "," + har_entry("http://a/3"));
  std::vector<std::string> paths;
  auto imported = import_har_streaming(
      text,
      [&](HarItem item) -> std::expected<void, ComposerError> {
        paths.push_back(item.exchange.request.path);
        if (paths.size() == 2) return std::unexpected(ComposerError::invalid_request("full"));
        return {};
      },
      kNow);
  EXPECT_EQ(imported, std::unexpected(ComposerError::invalid_request("full")));
  EXPECT_EQ(paths, (std::vector<std::string>{"/1", "/2"}));

  auto all = import_har(text);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_NE((*all)[0].exchange.id, (*all)[1].exchange.id);
}

// Generated exchanges exported and imported again: the same requests, responses and bodies.
TEST(HarRoundTrip, ExportedExchangesImportEqual) {
  std::mt19937 rng(7);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::string kHosts[] = {"example.test", "10.0.0.1", "::1", "fe80::1"};
  const std::string kBodies[] = {"", "plain text", std::string("\x00\x01\xff", 3), "{\"a\":\"é\"}"};
  const std::optional<std::string> kTypes[] = {std::nullopt, "application/json", "image/png",
                                               "text/plain; charset=utf-8"};
  std::vector<HarItem> items;
  for (int n = 0; n < 200; ++n) {
    traffic_model::RequestRecord request;
    request.method = pick(0, 1) ? "POST" : "PATCH";
    request.scheme = pick(0, 1) ? "http" : "https";
    request.host = kHosts[pick(0, 3)];
    request.port = static_cast<std::uint16_t>(pick(1, 65535));
    request.path = "/p" + std::to_string(n);
    if (pick(0, 1)) {
      request.query_string = "q=" + std::to_string(n) + "&a+b=%2F&&flag";
      for (auto& [name, value] : proxy_core::parse_query_pairs(request.query_string))
        request.query_params.push_back({name, value});
    }
    request.http_version = pick(0, 1) ? "HTTP/1.1" : "HTTP/2.0";
    request.headers = {{"X-N", std::to_string(n)}, {"X-N", "again"}};
    request.headers_bytes = static_cast<std::uint64_t>(pick(0, 4000));
    const std::optional<std::string> request_type = kTypes[pick(0, 3)];
    if (request_type) request.headers.push_back({"Content-Type", *request_type});
    HarItem item{TrafficExchange::create(
                     common::Uuid::v7(), 0, request,
                     at("2024-05-01T08:00:00Z") + std::chrono::nanoseconds(pick(0, 1'000'000'000))),
                 std::nullopt, std::nullopt};
    TrafficExchange& x = item.exchange;
    x.protocol =
        request.http_version == "HTTP/2.0" ? ExchangeProtocol::Http2 : ExchangeProtocol::Http1;
    x.state = traffic_model::ExchangeState::Completed;
    x.timing.duration_ms = static_cast<std::uint64_t>(pick(0, 100000));
    x.timing.completed_at = x.timing.started_at + std::chrono::milliseconds(*x.timing.duration_ms);
    x.timing.dns_ms = static_cast<std::uint64_t>(pick(0, 50));
    x.timing.connect_ms = static_cast<std::uint64_t>(pick(0, 50));
    x.timing.tls_ms = static_cast<std::uint64_t>(pick(0, 50));
    x.timing.ttfb_ms = static_cast<std::uint64_t>(pick(0, 50));
    if (const std::string body = kBodies[pick(0, 3)]; !body.empty()) {
      item.request_body = body;
      x.sizes.upload_bytes = body.size();
    }
    traffic_model::ResponseRecord response;
    response.status = static_cast<std::uint16_t>(pick(100, 599));
    response.status_text = pick(0, 1) ? "OK" : "";
    response.http_version = "HTTP/1.1";
    response.headers_bytes = static_cast<std::uint64_t>(pick(0, 4000));
    if (const auto type = kTypes[pick(0, 3)]) {
      response.headers.push_back({"Content-Type", *type});
      response.content_type = type;
    }
    x.response = response;
    if (const std::string body = kBodies[pick(0, 3)]; !body.empty()) {
      item.response_body = body;
      x.sizes.download_bytes = body.size();
    }
    items.push_back(std::move(item));
  }

  auto back = import_har(export_har(items));
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    HarItem expected = items[i];
    // What HAR does not carry: ids, session and sequence.
    expected.exchange.id = (*back)[i].exchange.id;
    expected.exchange.session_id = common::Uuid::nil();
    expected.exchange.sequence = 0;
    EXPECT_EQ((*back)[i], expected) << "item " << i;
  }
}

}  // namespace
}  // namespace tamberlow::composer::har

namespace tamberlow::composer::har {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAMBERLOW_FIXTURES_DIR "/har/") + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Recorded by tests/fixtures/har/record.mjs with a real browser.
TEST(HarBrowserFixture, ImportsEveryEntryWithItsValues) {
  const std::string text = fixture("chromium.har");
  ASSERT_FALSE(text.empty());
  auto items = import_har(text);
  ASSERT_TRUE(items) << items.error().to_string();
  ASSERT_EQ(items->size(), 7u);
  std::vector<std::string> paths;
  for (const HarItem& item : *items) paths.push_back(item.exchange.request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/app.js", "/pixel.png", "/data.json", "/submit",
                                             "/redirect", "/target"}));

  const HarItem& first = (*items)[0];
  EXPECT_EQ(first.exchange.request.host, "127.0.0.1");
  EXPECT_EQ(first.exchange.timing.started_at, at("2026-12-19T15:32:37.126Z"));
  EXPECT_EQ(first.exchange.timing.duration_ms, 13u);
  EXPECT_EQ(first.exchange.timing.ttfb_ms, 10u);
  EXPECT_EQ(first.exchange.timing.dns_ms, std::nullopt);
  EXPECT_EQ(first.exchange.response->content_type, "text/html; charset=utf-8");

  const HarItem& png = (*items)[2];
  EXPECT_EQ(png.response_body, fixture("pixel.png"));
  EXPECT_EQ(png.exchange.timing.connect_ms, 8u);
  EXPECT_EQ(png.exchange.timing.tls_ms, 9u);
  EXPECT_EQ(png.exchange.timing.dns_ms, 0u);

  const HarItem& json = (*items)[3];
  EXPECT_EQ(json.response_body, R"({"value":"from the server"})");

  const HarItem& post = (*items)[4];
  EXPECT_EQ(post.exchange.request.method, "POST");
  EXPECT_EQ(post.request_body, R"({"hello":"world","n":1})");
  EXPECT_EQ(traffic_model::find_header_value(post.exchange.request.headers, "content-type"),
            "application/json");
  EXPECT_EQ(post.exchange.request.query_string, "mode=test&x=1");
  EXPECT_EQ(post.exchange.request.query_params,
            (std::vector<traffic_model::QueryParam>{{"mode", "test"}, {"x", "1"}}));
  EXPECT_EQ(post.exchange.response->status, 201);
  EXPECT_EQ(post.exchange.response->status_text, "Created");

  const HarItem& redirect = (*items)[5];
  EXPECT_EQ(redirect.exchange.response->status, 302);
  EXPECT_EQ(redirect.exchange.response->status_text, "Found");
  EXPECT_EQ(traffic_model::find_header_value(redirect.exchange.response->headers, "location"),
            "/target");
}

TEST(HarBrowserFixture, AWebSocketEntryFailsTheWholeImport) {
  auto items = import_har(fixture("chromium-websocket.har"));
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), ComposerError::import("unsupported HAR URL scheme 'ws'"));
}

}  // namespace
}  // namespace tamberlow::composer::har

namespace tamberlow::composer::har {
namespace {

// Bounded random mutations of real documents through the reader and the import: under the
// sanitizers any out-of-bounds read, leak or undefined conversion fails the test, and every
// refusal says why.
TEST(HarMutations, DamagedDocumentsAreReadOrRefusedCleanly) {
  const std::string seeds[] = {fixture("chromium.har"), fixture("chromium-websocket.har")};
  std::mt19937 rng(2026);
  const auto below = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n == 0 ? 0 : n - 1)(rng);
  };
  static constexpr std::string_view kBytes = "{}[]\",:-+.0123456789eEtrufalsn \\u\x01\xff";
  std::size_t imported = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text = seeds[round % 2];
    for (int edits = 1 + static_cast<int>(below(4)); edits > 0; --edits) {
      const std::size_t at = below(text.size());
      switch (below(4)) {
        case 0:
          text[at] = kBytes[below(kBytes.size())];
          break;
        case 1:
          text.erase(at, below(64));
          break;
        case 2:
          text.insert(at, 1, kBytes[below(kBytes.size())]);
          break;
        default:
          text.insert(at, text.substr(below(text.size()), below(256)));
          break;
      }
    }
    if (auto read = read_document(text); !read) {
      EXPECT_FALSE(read.error().reason().empty());
    }
    if (auto items = import_har(text); items) {
      ++imported;
    } else {
      EXPECT_FALSE(items.error().detail().empty());
    }
  }
  // Some damage leaves a readable document (inside skipped members or texts).
  EXPECT_GT(imported, 0u);
}

}  // namespace
}  // namespace tamberlow::composer::har
