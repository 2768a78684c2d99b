#include "tamberlow/traffic_storage/query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "query_seed.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using testing::SeedRow;
using testing::TempRoot;

constexpr std::string_view kSessionA = "0190a000-0000-7000-8000-00000000000a";
constexpr std::string_view kSessionB = "0190a000-0000-7000-8000-00000000000b";
constexpr std::string_view kSessionEmpty = "0190a000-0000-7000-8000-00000000000d";

std::string exchange_id(std::string_view label) {
  return fmt::format("0190a000-0000-7000-8000-0000000000{}", label);
}

common::Uuid uuid(std::string_view text) {
  return *common::Uuid::parse(text);
}

std::string at(std::string_view clock) {
  return fmt::format("2026-01-01T00:00:{}Z", clock);
}

// Ten exchanges in two sessions, chosen so each filter, facet bucket and ordering rule has a
// row that it takes and one that it leaves. Newest first they are b3 a7 a6 a5 a4 a3 b2 a2 b1 a1
// (a7 and a6 share their start and are ordered by sequence).
std::vector<SeedRow> hand_rows() {
  const std::string a(kSessionA);
  const std::string b(kSessionB);
  std::vector<SeedRow> rows;
  rows.push_back({.id = exchange_id("a1"),
                  .session_id = a,
                  .sequence = 1,
                  .path = "/v1/users",
                  .duration_ms = 12,
                  .download_bytes = 512,
                  .content_type = "application/json",
                  .response_content_type = "application/json",
                  .content_kind = "json",
                  .started_at = at("01.000"),
                  .client_app = "Google Chrome",
                  .user_agent = "Mozilla/5.0 Chrome/120.0"});
  rows.push_back({.id = exchange_id("a2"),
                  .session_id = a,
                  .sequence = 2,
                  .method = "POST",
                  .path = "/v1/login",
                  .protocol = "h2",
                  .status_code = 401,
                  .duration_ms = 30,
                  .upload_bytes = 64,
                  .download_bytes = 20,
                  .content_type = "application/json",
                  .request_content_type = "application/json",
                  .content_kind = "json",
                  .started_at = at("02.000"),
                  .client_app = "curl",
                  .user_agent = "curl/8.5.0"});
  rows.push_back({.id = exchange_id("a3"),
                  .session_id = a,
                  .sequence = 3,
                  .scheme = "http",
                  .host = "static.example.test",
                  .port = 80,
                  .path = "/app.js",
                  .status_code = 304,
                  .content_type = "application/javascript",
                  .content_kind = "js",
                  .started_at = at("03.000")});
  rows.push_back({.id = exchange_id("a4"),
                  .session_id = a,
                  .sequence = 4,
                  .host = "cdn.example.test",
                  .path = "/\u00c9cole/plan.pdf",
                  .protocol = "h2",
                  .status_code = std::nullopt,
                  .content_kind = "document",
                  .state = "pending",
                  .started_at = at("04.000"),
                  .client_app = "Other",
                  .user_agent = "Unknown/1"});
  rows.push_back({.id = exchange_id("a5"),
                  .session_id = a,
                  .sequence = 5,
                  .host = "ws.example.test",
                  .path = "/socket",
                  .protocol = "websocket",
                  .status_code = 101,
                  .is_websocket = 1,
                  .started_at = at("05.000"),
                  .client_app = "Google Chrome"});
  rows.push_back({.id = exchange_id("a6"),
                  .session_id = a,
                  .sequence = 6,
                  .method = "PUT",
                  .path = "/v1/files/100%_done",
                  .status_code = 500,
                  .state = "failed",
                  .error = "upstream reset",
                  .started_at = at("06.000"),
                  .client_app = "curl"});
  rows.push_back({.id = exchange_id("a7"),
                  .session_id = a,
                  .sequence = 7,
                  .path = "/graphql",
                  .query_string = "q=GET",
                  .content_type = "application/json",
                  .content_kind = "graphql",
                  .started_at = at("06.000"),
                  .client_app = "Google Chrome"});
  rows.push_back({.id = exchange_id("b1"),
                  .session_id = b,
                  .sequence = 1,
                  .scheme = "http",
                  .host = "my_host.test",
                  .port = 8080,
                  .path = "/index.html",
                  .duration_ms = 7,
                  .download_bytes = 1024,
                  .content_type = "text/html",
                  .response_content_type = "text/html",
                  .content_kind = "document",
                  .started_at = at("01.500"),
                  .client_app = "Firefox",
                  .user_agent = "Mozilla/5.0 Firefox/121.0"});
  rows.push_back({.id = exchange_id("b2"),
                  .session_id = b,
                  .sequence = 2,
                  .scheme = "http",
                  .host = "myxhost.test",
                  .port = 80,
                  .path = "/index.html",
                  .status_code = 404,
                  .content_type = "text/html",
                  .content_kind = "document",
                  .state = "blocked",
                  .started_at = at("02.500")});
  rows.push_back({.id = exchange_id("b3"),
                  .session_id = b,
                  .sequence = 3,
                  .method = "DELETE",
                  .host = "other.example.test",
                  .path = "/v1/users/7",
                  .protocol = "h2",
                  .status_code = 204,
                  .started_at = at("07.000"),
                  .client_app = "Firefox"});
  return rows;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  sql::Connection& db() {
    if (!connection_) {
      auto connection = storage_->connection();
      EXPECT_TRUE(connection) << connection.error().to_string();
      connection_.emplace(std::move(*connection));
    }
    return **connection_;
  }

  // Gives the test's own connection back so the pool can hand it to the operation under test.
  void release() { connection_.reset(); }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::optional<Storage> storage_;
  std::optional<PooledConnection> connection_;
};

class HandStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(testing::insert_session(db(), kSessionA));
    ASSERT_NO_FATAL_FAILURE(testing::insert_session(db(), kSessionB));
    ASSERT_NO_FATAL_FAILURE(testing::insert_session(db(), kSessionEmpty));
    for (const SeedRow& row : hand_rows()) {
      ASSERT_NO_FATAL_FAILURE(testing::insert_row(db(), row));
    }
    release();
  }
};

std::vector<std::string> labels(const std::vector<ExchangeSummary>& rows) {
  std::vector<std::string> out;
  for (const ExchangeSummary& row : rows) out.push_back(row.id.to_string().substr(34));
  return out;
}

using Labels = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// The condition builder

TEST(ExchangeWhereTest, EmptyQueryHasNoCondition) {
  auto where = exchange_where({});
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, (WhereClause{"1 = 1", {}}));
}

TEST(ExchangeWhereTest, EveryFilterInOrderWithItsBindings) {
  ExchangeQuery query{.session_id = uuid(kSessionA),
                      .search = " Caf\u00c9 GET\t",
                      .transport = "https",
                      .status = "failed",
                      .domain = "api.example.test",
                      .content = "json",
                      .app = " curl "};
  auto where = exchange_where(query);
  ASSERT_TRUE(where) << where.error().to_string();
  EXPECT_EQ(where->condition,
            "session_id = ? AND tamberlow_search_match(?, method, host, path, query_string, "
            "client_app, content_type, request_content_type, response_content_type, status_code) "
            "AND scheme = 'https' AND is_websocket = 0 AND protocol <> 'websocket' "
            "AND content_kind = 'json' AND state <> 'completed' AND coalesce(client_app, "
            "'Other') = ? AND host = ?");
  // Only ASCII letters are folded, as the column side's lower() does.
  EXPECT_EQ(where->bindings, (std::vector<std::string>{std::string(kSessionA), "caf\u00c9 get",
                                                       "curl", "api.example.test"}));
}

struct BadFilterCase {
  const char* label;
  ExchangeQuery query;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const BadFilterCase& c) {
  return out << c.label;
}

class BadFilterTest : public ::testing::TestWithParam<BadFilterCase> {};

TEST_P(BadFilterTest, RefusedBeforeAnyRead) {
  const BadFilterCase& c = GetParam();
  auto where = exchange_where(c.query);
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(where.error().detail(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFilterTest,
    ::testing::Values(
        BadFilterCase{
            "TransportInCapitals", {.transport = "HTTPS"}, "unsupported transport filter: HTTPS"},
        BadFilterCase{"TransportTrimmedInMessage",
                      {.transport = " ftp "},
                      "unsupported transport filter: ftp"},
        BadFilterCase{"ContentInCapitals", {.content = "JSON"}, "unsupported content filter: JSON"},
        BadFilterCase{"ContentWithQuote",
                      {.content = "json' OR '1'='1"},
                      "unsupported content filter: json' OR '1'='1"},
        BadFilterCase{"Status", {.status = "ok"}, "unsupported status filter: ok"},
        BadFilterCase{"TransportBeforeContent",
                      {.transport = "ftp", .status = "ok", .content = "pdf"},
                      "unsupported transport filter: ftp"},
        BadFilterCase{"ContentBeforeStatus",
                      {.status = "ok", .content = "pdf"},
                      "unsupported content filter: pdf"}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(EscapeLikePrefixTest, EscapesOnlyThePatternCharacters) {
  EXPECT_EQ(escape_like_prefix("50%_a\\b \u00c9"), "50\\%\\_a\\\\b \u00c9");
  EXPECT_EQ(escape_like_prefix(""), "");
}

// ---------------------------------------------------------------------------------------------
// Filtered pages on the hand-made store

struct FilterCase {
  const char* label;
  ExchangeQuery query;
  Labels expected;  // newest first; the page's total is its size
};

std::ostream& operator<<(std::ostream& out, const FilterCase& c) {
  return out << c.label;
}

class FilterTest : public HandStoreTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, PageHoldsTheMatchesNewestFirst) {
  const FilterCase& c = GetParam();
  auto page = query_exchanges(*storage_, c.query);
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(labels(page->rows), c.expected);
  EXPECT_EQ(page->total, c.expected.size());
  EXPECT_EQ(page->offset, 0u);
  EXPECT_EQ(page->limit, 500u);
  EXPECT_FALSE(page->has_more);
}

const Labels kAll = {"b3", "a7", "a6", "a5", "a4", "a3", "b2", "a2", "b1", "a1"};
const Labels kGet = {"a7", "a5", "a4", "a3", "b2", "b1", "a1"};

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTest,
    ::testing::Values(
        FilterCase{"NoFilter", {}, kAll},
        FilterCase{"AllAndBlanksSetNoCondition",
                   {.search = "all",
                    .transport = "",
                    .status = " \t",
                    .domain = "all",
                    .content = "all",
                    .app = "\u3000"},
                   kAll},
        FilterCase{"SearchOfBlanksOnly", {.search = "   "}, kAll},
        FilterCase{"SessionOnly",
                   {.session_id = uuid(kSessionA)},
                   {"a7", "a6", "a5", "a4", "a3", "a2", "a1"}},
        FilterCase{"SessionWithoutExchanges", {.session_id = uuid(kSessionEmpty)}, {}},
        FilterCase{"SearchCapitalsFindLowerCaseMethod", {.search = "GET"}, kGet},
        FilterCase{"SearchTrimmedAndFolded", {.search = "  get  "}, kGet},
        FilterCase{"SearchPathInCapitals", {.search = "/V1/USERS"}, {"b3", "a1"}},
        FilterCase{"SearchSpansTheJoiningSpace", {.search = "get api.example"}, {"a7", "a1"}},
        FilterCase{"SearchStatusCode", {.search = "401"}, {"a2"}},
        FilterCase{"SearchContentTypes", {.search = "json"}, {"a7", "a2", "a1"}},
        FilterCase{"SearchClientApp", {.search = "chrome"}, {"a7", "a5", "a1"}},
        FilterCase{"SearchPercentIsLiteral", {.search = "%"}, {"a6"}},
        FilterCase{"SearchUnderscoreIsLiteral", {.search = "_"}, {"a6", "b1"}},
        FilterCase{"SearchPercentUnderscore", {.search = "100%_"}, {"a6"}},
        FilterCase{"SearchTypedAsStored", {.search = "\u00c9cole"}, {"a4"}},
        // Letters outside ASCII are not folded on either side.
        FilterCase{"SearchOtherCaseOutsideAscii", {.search = "\u00e9cole"}, {}},
        FilterCase{"TransportHttpsWithBlanks",
                   {.transport = " https "},
                   {"b3", "a7", "a6", "a4", "a2", "a1"}},
        FilterCase{"TransportHttp", {.transport = "http"}, {"a3", "b2", "b1"}},
        FilterCase{"TransportWebsocket", {.transport = "websocket"}, {"a5"}},
        FilterCase{"ContentDocument", {.content = "document"}, {"a4", "b2", "b1"}},
        FilterCase{"ContentGraphql", {.content = "graphql"}, {"a7"}},
        FilterCase{"ContentWithoutExchanges", {.content = "xml"}, {}},
        FilterCase{"StatusSuccessFrom100", {.status = "success"}, {"b3", "a7", "a5", "b1", "a1"}},
        FilterCase{"StatusRedirect", {.status = "redirect"}, {"a3"}},
        FilterCase{"StatusClientError", {.status = "client-error"}, {"b2", "a2"}},
        FilterCase{"StatusServerError", {.status = "server-error"}, {"a6"}},
        FilterCase{
            "StatusFailedIncludesPendingAndBlocked", {.status = "failed"}, {"a6", "a4", "b2"}},
        FilterCase{"AppOtherTakesNullAndStoredOther", {.app = "Other"}, {"a4", "a3", "b2"}},
        FilterCase{"AppTrimmed", {.app = " curl "}, {"a6", "a2"}},
        FilterCase{"Domain", {.domain = "api.example.test"}, {"a7", "a6", "a2", "a1"}},
        FilterCase{"SessionTransportAndStatus",
                   {.session_id = uuid(kSessionA), .transport = "https", .status = "success"},
                   {"a7", "a1"}},
        FilterCase{
            "SessionAndSearch", {.session_id = uuid(kSessionB), .search = "index"}, {"b2", "b1"}}),
    [](const auto& param_info) { return param_info.param.label; });

TEST_F(HandStoreTest, UnsupportedFilterFailsTheQuery) {
  auto page = query_exchanges(*storage_, {.transport = "HTTPS"});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(page.error().detail(), "unsupported transport filter: HTTPS");
}

// ---------------------------------------------------------------------------------------------
// Facets

ExchangeFacets facets_of_all_traffic() {
  ExchangeFacets f;
  f.total = 10;
  f.transports = {{"http", 3}, {"https", 6}, {"websocket", 1}};
  f.contents = {{"css", 0},  {"document", 3}, {"form", 0},  {"graphql", 1}, {"js", 1},
                {"json", 2}, {"media", 0},    {"other", 3}, {"xml", 0}};
  f.statuses = {
      {"client-error", 2}, {"failed", 3}, {"redirect", 1}, {"server-error", 1}, {"success", 5}};
  f.apps = {{"Google Chrome", 3}, {"Other", 3}, {"Firefox", 2}, {"curl", 2}};
  f.domains = {{"api.example.test", 4}, {"cdn.example.test", 1},   {"my_host.test", 1},
               {"myxhost.test", 1},     {"other.example.test", 1}, {"static.example.test", 1},
               {"ws.example.test", 1}};
  return f;
}

ExchangeFacets facets_of_session_a() {
  ExchangeFacets f;
  f.total = 7;
  f.transports = {{"http", 1}, {"https", 5}, {"websocket", 1}};
  f.contents = {{"css", 0},  {"document", 1}, {"form", 0},  {"graphql", 1}, {"js", 1},
                {"json", 2}, {"media", 0},    {"other", 2}, {"xml", 0}};
  f.statuses = {
      {"client-error", 1}, {"failed", 2}, {"redirect", 1}, {"server-error", 1}, {"success", 3}};
  f.apps = {{"Google Chrome", 3}, {"Other", 2}, {"curl", 2}};
  f.domains = {{"api.example.test", 4},
               {"cdn.example.test", 1},
               {"static.example.test", 1},
               {"ws.example.test", 1}};
  return f;
}

TEST_F(HandStoreTest, FacetsOfAllTraffic) {
  auto page = query_exchanges(*storage_, {});
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->facets, facets_of_all_traffic());
}

TEST_F(HandStoreTest, FacetsIgnoreEveryFilterButTheSession) {
  auto unfiltered = query_exchanges(*storage_, {.transport = "https", .status = "success"});
  ASSERT_TRUE(unfiltered) << unfiltered.error().to_string();
  EXPECT_EQ(unfiltered->total, 3u);
  EXPECT_EQ(unfiltered->facets, facets_of_all_traffic());

  auto in_session = query_exchanges(
      *storage_, {.session_id = uuid(kSessionA), .search = "GET", .transport = "https"});
  ASSERT_TRUE(in_session) << in_session.error().to_string();
  EXPECT_EQ(labels(in_session->rows), (Labels{"a7", "a4", "a1"}));
  EXPECT_EQ(in_session->facets, facets_of_session_a());
}

TEST_F(HandStoreTest, StoredKindOutsideTheNineIsAddedToContents) {
  ASSERT_NO_FATAL_FAILURE(testing::insert_row(
      db(),
      {.id = exchange_id("d1"), .session_id = std::string(kSessionEmpty), .content_kind = "font"}));
  release();
  auto page = query_exchanges(*storage_, {.session_id = uuid(kSessionEmpty)});
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->facets.contents, (std::map<std::string, std::uint64_t>{{"css", 0},
                                                                         {"document", 0},
                                                                         {"font", 1},
                                                                         {"form", 0},
                                                                         {"graphql", 0},
                                                                         {"js", 0},
                                                                         {"json", 0},
                                                                         {"media", 0},
                                                                         {"other", 0},
                                                                         {"xml", 0}}));
}

// Transport and status tests on unusual stored combinations, apps merged with a stored "Other",
// and the domain list cut at 50 with ties in byte order.
TEST_F(HandStoreTest, FacetsOfUnusualRowsAndManyHosts) {
  const auto add = [&](int n, SeedRow row) {
    row.id = exchange_id(fmt::format("{:02x}", n));
    row.session_id = std::string(kSessionEmpty);
    row.sequence = n;
    testing::insert_row(db(), row);
  };
  for (int i = 0; i < 52; ++i) {
    ASSERT_NO_FATAL_FAILURE(add(i, {.host = fmt::format("h{:02}.test", i)}));
  }
  ASSERT_NO_FATAL_FAILURE(add(60, {.scheme = "http",
                                   .host = "z.test",
                                   .status_code = std::nullopt,
                                   .state = "pending",
                                   .is_websocket = 1}));
  ASSERT_NO_FATAL_FAILURE(add(61, {.host = "z.test", .protocol = "websocket", .status_code = 101}));
  ASSERT_NO_FATAL_FAILURE(add(62, {.scheme = "http",
                                   .host = "z.test",
                                   .status_code = 599,
                                   .state = "failed",
                                   .client_app = "Other"}));
  release();

  auto page = query_exchanges(*storage_, {.session_id = uuid(kSessionEmpty), .limit = 1});
  ASSERT_TRUE(page) << page.error().to_string();
  const ExchangeFacets& f = page->facets;
  EXPECT_EQ(f.total, 55u);
  EXPECT_EQ(f.transports,
            (std::map<std::string, std::uint64_t>{{"http", 1}, {"https", 52}, {"websocket", 2}}));
  EXPECT_EQ(f.statuses, (std::map<std::string, std::uint64_t>{{"client-error", 0},
                                                              {"failed", 2},
                                                              {"redirect", 0},
                                                              {"server-error", 1},
                                                              {"success", 53}}));
  EXPECT_EQ(f.contents.at("other"), 55u);
  EXPECT_EQ(f.apps, (std::vector<FacetCount>{{"Other", 55}}));
  ASSERT_EQ(f.domains.size(), 50u);
  EXPECT_EQ(f.domains.front(), (FacetCount{"z.test", 3}));
  EXPECT_EQ(f.domains[1], (FacetCount{"h00.test", 1}));
  EXPECT_EQ(f.domains.back(), (FacetCount{"h48.test", 1}));
}

// An empty session: the whole page written out, which also fixes every key order.
TEST_F(HandStoreTest, EmptySessionPageAsJson) {
  auto page = query_exchanges(*storage_, {.session_id = uuid(kSessionEmpty)});
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(serialize_exchange_page(*page),
            R"({"rows":[],"total":0,"offset":0,"limit":500,"hasMore":false,"facets":{"total":0,)"
            R"("transports":{"http":0,"https":0,"websocket":0},"contents":{"css":0,"document":0,)"
            R"("form":0,"graphql":0,"js":0,"json":0,"media":0,"other":0,"xml":0},"statuses":)"
            R"({"client-error":0,"failed":0,"redirect":0,"server-error":0,"success":0},)"
            R"("apps":[],"domains":[]}})");
}

TEST_F(HandStoreTest, SummaryOfOneExchangeAsJson) {
  auto summary = get_exchange_summary(*storage_, uuid(exchange_id("b1")));
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(serialize_exchange_summary(*summary),
            R"({"id":"0190a000-0000-7000-8000-0000000000b1",)"
            R"("sessionId":"0190a000-0000-7000-8000-00000000000b","sequence":1,"method":"GET",)"
            R"("scheme":"http","host":"my_host.test","port":8080,"path":"/index.html",)"
            R"("queryString":"","protocol":"http/1.1","statusCode":200,"durationMs":7,)"
            R"("uploadBytes":0,"downloadBytes":1024,"contentType":"text/html",)"
            R"("requestContentType":null,"responseContentType":"text/html",)"
            R"("contentKind":"document","state":"completed","error":null,"isWebsocket":false,)"
            R"("startedAt":"2026-01-01T00:00:01.500Z","clientApp":"Firefox",)"
            R"("userAgent":"Mozilla/5.0 Firefox/121.0"})");

  auto websocket = get_exchange_summary(*storage_, uuid(exchange_id("a5")));
  ASSERT_TRUE(websocket) << websocket.error().to_string();
  EXPECT_TRUE(websocket->is_websocket);
  EXPECT_FALSE(websocket->duration_ms);
  EXPECT_EQ(websocket->state, "completed");
}

TEST_F(HandStoreTest, SummaryOfAnUnknownExchangeIsNotFound) {
  auto summary = get_exchange_summary(*storage_, uuid(exchange_id("ff")));
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(summary.error().detail(),
            "exchange 0190a000-0000-7000-8000-0000000000ff was not found");
}

TEST_F(HandStoreTest, SessionListingPagesNewestFirst) {
  auto listed = list_exchange_summaries(*storage_, uuid(kSessionA), 3, 1);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(labels(*listed), (Labels{"a6", "a5", "a4"}));

  auto everything = list_exchange_summaries(*storage_, std::nullopt, 5000, 0);
  ASSERT_TRUE(everything) << everything.error().to_string();
  EXPECT_EQ(labels(*everything), kAll);
}

// ---------------------------------------------------------------------------------------------
// Suggestions

struct SuggestionCase {
  const char* label;
  std::string prefix;
  std::optional<std::string_view> session;
  std::optional<std::uint32_t> limit;
  std::vector<SearchSuggestion> expected;
};

std::ostream& operator<<(std::ostream& out, const SuggestionCase& c) {
  return out << c.label;
}

class SuggestionTest : public HandStoreTest,
                       public ::testing::WithParamInterface<SuggestionCase> {};

TEST_P(SuggestionTest, CompletesHostsAndClients) {
  const SuggestionCase& c = GetParam();
  std::optional<common::Uuid> session;
  if (c.session) session = uuid(*c.session);
  auto suggestions = search_exchange_suggestions(*storage_, c.prefix, session, c.limit);
  ASSERT_TRUE(suggestions) << suggestions.error().to_string();
  EXPECT_EQ(*suggestions, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SuggestionTest,
    ::testing::Values(
        SuggestionCase{"OneCharacter", "a", std::nullopt, std::nullopt, {}},
        SuggestionCase{"OneCharacterWithBlanks", "  a ", std::nullopt, std::nullopt, {}},
        SuggestionCase{"OneTwoByteCharacter", "\u00e9", std::nullopt, std::nullopt, {}},
        SuggestionCase{
            "TwoCharacters", "ap", std::nullopt, std::nullopt, {{"host", "api.example.test", 4}}},
        SuggestionCase{"TrimmedAndAsciiCaseBlind",
                       " AP\t",
                       std::nullopt,
                       std::nullopt,
                       {{"host", "api.example.test", 4}}},
        SuggestionCase{"UnderscoreIsLiteral",
                       "my_",
                       std::nullopt,
                       std::nullopt,
                       {{"host", "my_host.test", 1}}},
        SuggestionCase{"PercentIsLiteral", "my%", std::nullopt, std::nullopt, {}},
        SuggestionCase{"BackslashIsLiteral", "my\\", std::nullopt, std::nullopt, {}},
        SuggestionCase{"EqualHostsByBytes",
                       "my",
                       std::nullopt,
                       std::nullopt,
                       {{"host", "my_host.test", 1}, {"host", "myxhost.test", 1}}},
        SuggestionCase{"LimitCuts", "my", std::nullopt, 1, {{"host", "my_host.test", 1}}},
        SuggestionCase{"LimitZeroIsOne", "my", std::nullopt, 0, {{"host", "my_host.test", 1}}},
        SuggestionCase{"MissingClientIsOther",
                       "oT",
                       std::nullopt,
                       std::nullopt,
                       {{"client", "Other", 3}, {"host", "other.example.test", 1}}},
        SuggestionCase{"ClientBeforeHostAtEqualCount",
                       "ot",
                       kSessionB,
                       std::nullopt,
                       {{"client", "Other", 1}, {"host", "other.example.test", 1}}},
        SuggestionCase{"Client", "fi", std::nullopt, std::nullopt, {{"client", "Firefox", 2}}},
        SuggestionCase{"SessionWithoutExchanges", "ap", kSessionEmpty, std::nullopt, {}}),
    [](const auto& param_info) { return param_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Rows that cannot be mapped

struct BadRowCase {
  const char* label;
  std::string update;         // SET clause applied to the one stored row
  std::string message_start;  // the whole message where it has no parser reason
};

std::ostream& operator<<(std::ostream& out, const BadRowCase& c) {
  return out << c.label;
}

class BadRowTest : public StoreTest, public ::testing::WithParamInterface<BadRowCase> {};

TEST_P(BadRowTest, FailsTheWholeCall) {
  const BadRowCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(testing::insert_session(db(), kSessionA));
  const std::string good = exchange_id("c1");
  const std::string bad = exchange_id("c2");
  ASSERT_NO_FATAL_FAILURE(
      testing::insert_row(db(), {.id = good, .session_id = std::string(kSessionA)}));
  ASSERT_NO_FATAL_FAILURE(
      testing::insert_row(db(), {.id = bad, .session_id = std::string(kSessionA), .sequence = 2}));
  auto updated =
      db().exec(fmt::format("UPDATE traffic_exchanges SET {} WHERE id = '{}'", c.update, bad));
  ASSERT_TRUE(updated) << updated.error().to_string();
  release();

  auto page = query_exchanges(*storage_, {});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(page.error().detail().substr(0, c.message_start.size()), c.message_start);

  auto listed = list_exchange_summaries(*storage_, std::nullopt, 10, 0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().detail(), page.error().detail());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadRowTest,
    ::testing::Values(
        BadRowCase{"PortOutOfRange", "port = 70000", "invalid port value 70000"},
        BadRowCase{"NegativeStatus", "status_code = -1", "invalid status code value -1"},
        BadRowCase{"NegativeDuration", "duration_ms = -5", "negative duration value -5"},
        BadRowCase{"NegativeUpload", "upload_bytes = -1", "negative upload size value -1"},
        BadRowCase{"NegativeDownload", "download_bytes = -9", "negative download size value -9"},
        BadRowCase{"NegativeSequence", "sequence = -2", "negative sequence value -2"},
        BadRowCase{"IdNotUuid", "id = 'not-a-uuid'", "invalid exchange id 'not-a-uuid': "},
        BadRowCase{"BadStart", "started_at = 'yesterday'", "invalid timestamp 'yesterday': "}),
    [](const auto& param_info) { return param_info.param.label; });

// ---------------------------------------------------------------------------------------------
// Exchanges saved by the writer read back as summaries

TEST_F(StoreTest, SummaryOfAnExchangeSavedByTheWriter) {
  auto session = storage_->create_session("capture");
  ASSERT_TRUE(session) << session.error().to_string();
  traffic_model::RequestRecord request;
  request.method = "GET";
  request.scheme = "https";
  request.host = "api.example.test";
  request.port = 443;
  request.path = "/items";
  request.http_version = "HTTP/1.1";
  request.headers.push_back({"User-Agent", "curl/8.5.0"});
  const common::Timestamp started = common::ManualClock::kDefaultStart + std::chrono::seconds(3);
  auto exchange = traffic_model::TrafficExchange::create(session->id, 1, request, started);
  ASSERT_TRUE(storage_->save_exchange(exchange));

  auto summary = get_exchange_summary(*storage_, exchange.id);
  ASSERT_TRUE(summary) << summary.error().to_string();
  EXPECT_EQ(summary->session_id, session->id);
  EXPECT_EQ(summary->host, "api.example.test");
  EXPECT_EQ(summary->started_at, started);
  EXPECT_EQ(summary->state, "pending");
  EXPECT_FALSE(summary->status_code);
  EXPECT_EQ(summary->client_app, "curl");
  EXPECT_EQ(summary->user_agent, "curl/8.5.0");

  auto page = query_exchanges(*storage_, {.search = "CURL", .status = "failed"});
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->rows.size(), 1u);
  EXPECT_EQ(page->rows.front(), *summary);
}

// A search the index cannot narrow counts its total range by range of rowids, several at once:
// rows on both sides of each range's ends, below the first and at the last must all be counted
// once.
TEST_F(StoreTest, SearchTotalCountsEveryRowidRangeOnce) {
  ASSERT_NO_FATAL_FAILURE(testing::insert_session(db(), kSessionA));
  const std::int64_t rowids[] = {-7, 1, 32768, 32769, 65536, 65537, 98304, 200000, 262145};
  std::uint64_t matching = 0;
  for (std::size_t i = 0; i < std::size(rowids); ++i) {
    const bool match = i % 3 != 2;
    matching += match ? 1 : 0;
    const std::string id = fmt::format("0190a000-0000-7000-8000-{:012}", i + 1);
    ASSERT_NO_FATAL_FAILURE(testing::insert_row(
        db(), {.id = id,
               .session_id = std::string(kSessionA),
               .sequence = static_cast<std::int64_t>(i + 1),
               .host = match ? "zq.test" : "other.test",
               .started_at = format_time(common::ManualClock::kDefaultStart +
                                         std::chrono::seconds(static_cast<int>(i)))}));
    auto moved = db().prepare("UPDATE traffic_exchanges SET rowid = ? WHERE id = ?");
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->bind(1, rowids[i]));
    ASSERT_TRUE(moved->bind(2, id));
    ASSERT_TRUE(moved->run());
  }
  release();
  // A page of one row leaves the total to the count.
  for (const char* term : {"zq", "ZQ"}) {
    auto page = query_exchanges(*storage_, {.search = term, .limit = 1});
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(page->total, matching) << term;
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows.front().sequence, 8u);
    EXPECT_TRUE(page->has_more);
  }
}

// ---------------------------------------------------------------------------------------------
// Limits and offsets on a larger store

constexpr std::string_view kSessionLarge = "0190a000-0000-7000-8000-0000000000ee";
constexpr std::uint64_t kLargeRows = 5001;

class LargeStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new TempRoot();
    auto opened = Storage::open(DataPaths::make(temp_->path() / "root"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_ = new Storage(std::move(*opened));
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto tx = sql::Transaction::begin(**connection);
    ASSERT_TRUE(tx);
    ASSERT_NO_FATAL_FAILURE(testing::insert_session(**connection, kSessionLarge));
    for (std::uint64_t i = 0; i < kLargeRows; ++i) {
      // Sequence i starts i seconds after the first, so the newest is sequence 5000.
      ASSERT_NO_FATAL_FAILURE(testing::insert_row(
          **connection, {.id = common::Uuid::v7().to_string(),
                         .session_id = std::string(kSessionLarge),
                         .sequence = static_cast<std::int64_t>(i),
                         .host = fmt::format("host{:02}.test", i % 30),
                         .started_at = format_time(common::ManualClock::kDefaultStart +
                                                   std::chrono::seconds(i))}));
    }
    ASSERT_TRUE(tx->commit());
  }

  static void TearDownTestSuite() {
    delete storage_;
    storage_ = nullptr;
    delete temp_;
    temp_ = nullptr;
  }

  static TempRoot* temp_;
  static Storage* storage_;
};

TempRoot* LargeStoreTest::temp_ = nullptr;
Storage* LargeStoreTest::storage_ = nullptr;

struct PageCase {
  const char* label;
  std::optional<std::uint32_t> limit;
  std::optional<std::uint64_t> offset;
  std::size_t rows;
  std::uint32_t limit_used;
  bool has_more;
  std::uint64_t first_sequence;  // of the first row, when there is one
};

std::ostream& operator<<(std::ostream& out, const PageCase& c) {
  return out << c.label;
}

class PageLimitTest : public LargeStoreTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PageLimitTest, ClampsAndReportsTheWindow) {
  const PageCase& c = GetParam();
  auto page = query_exchanges(*storage_, {.limit = c.limit, .offset = c.offset});
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->rows.size(), c.rows);
  EXPECT_EQ(page->limit, c.limit_used);
  EXPECT_EQ(page->offset, c.offset.value_or(0));
  EXPECT_EQ(page->total, kLargeRows);
  EXPECT_EQ(page->has_more, c.has_more);
  EXPECT_EQ(page->facets.total, kLargeRows);
  if (!page->rows.empty()) {
    EXPECT_EQ(page->rows.front().sequence, c.first_sequence);
    for (std::size_t i = 1; i < page->rows.size(); ++i) {
      ASSERT_EQ(page->rows[i].sequence + 1, page->rows[i - 1].sequence);
    }
  }
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, PageLimitTest,
    ::testing::Values(PageCase{"Defaults", std::nullopt, std::nullopt, 500, 500, true, 5000},
                      PageCase{"LimitZeroIsOne", 0, std::nullopt, 1, 1, true, 5000},
                      PageCase{"LimitAboveCap", 5000, std::nullopt, 1000, 1000, true, 5000},
                      PageCase{"LastPageEndsAtTotal", 1000, 4001, 1000, 1000, false, 999},
                      PageCase{"OneRowBeforeTheEnd", 1000, 4000, 1000, 1000, true, 1000},
                      PageCase{"LastRow", 1, 5000, 1, 1, false, 0},
                      // Fewer rows than the limit: the total comes from the page itself.
                      PageCase{"ShortLastPage", 1000, 4500, 501, 1000, false, 500},
                      PageCase{"OffsetPastTheEnd", std::nullopt, 6000, 0, 500, false, 0},
                      PageCase{"LargestOffset", 10, kU64Max, 0, 10, false, 0}),
    [](const auto& param_info) { return param_info.param.label; });

TEST_F(LargeStoreTest, SessionListingClampsItsLimit) {
  auto one = list_exchange_summaries(*storage_, std::nullopt, 0, 0);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->size(), 1u);

  auto capped = list_exchange_summaries(*storage_, uuid(kSessionLarge), 6000, 0);
  ASSERT_TRUE(capped) << capped.error().to_string();
  ASSERT_EQ(capped->size(), 5000u);
  EXPECT_EQ(capped->front().sequence, 5000u);
  EXPECT_EQ(capped->back().sequence, 1u);

  auto past = list_exchange_summaries(*storage_, std::nullopt, 10, kU64Max);
  ASSERT_TRUE(past) << past.error().to_string();
  EXPECT_TRUE(past->empty());
}

TEST_F(LargeStoreTest, SuggestionLimitsAreClamped) {
  // host00 to host20 hold 167 exchanges each, host21 to host29 166.
  auto standard = search_exchange_suggestions(*storage_, "ho", std::nullopt, std::nullopt);
  ASSERT_TRUE(standard) << standard.error().to_string();
  ASSERT_EQ(standard->size(), 10u);
  EXPECT_EQ(standard->front(), (SearchSuggestion{"host", "host00.test", 167}));
  EXPECT_EQ(standard->back(), (SearchSuggestion{"host", "host09.test", 167}));

  auto capped = search_exchange_suggestions(*storage_, "ho", std::nullopt, 100);
  ASSERT_TRUE(capped) << capped.error().to_string();
  ASSERT_EQ(capped->size(), 20u);
  EXPECT_EQ(capped->back(), (SearchSuggestion{"host", "host19.test", 167}));
}

}  // namespace
}  // namespace tamberlow::traffic_storage
