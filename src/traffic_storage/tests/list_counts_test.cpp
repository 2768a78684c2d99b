// The list's answers on a store filled through the save path, each compared with the plain
// statements over the rows (COUNT, GROUP BY and the substring test over the joined columns) after
// every kind of change: pending saves, final saves, deletions, a retention run and a clear. The
// counts and the search index are kept by triggers, so these are the faults they could have.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/clear.hpp"
#include "tamberlow/traffic_storage/deletion.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;
namespace tm = traffic_model;

// The search as the plain substring test over the nine joined columns, A-Z folded on both sides.
constexpr std::string_view kPlainSearch =
    "instr(lower(method || ' ' || host || ' ' || path || ' ' || query_string || ' ' || "
    "coalesce(client_app, '') || ' ' || coalesce(content_type, '') || ' ' || "
    "coalesce(request_content_type, '') || ' ' || coalesce(response_content_type, '') || ' ' || "
    "coalesce(cast(status_code as text), '')), ?) > 0";

const ExchangeQuery kFilters[] = {
    {},
    {.transport = "https"},
    {.transport = "http"},
    {.transport = "websocket"},
    {.status = "success"},
    {.status = "redirect"},
    {.status = "client-error"},
    {.status = "server-error"},
    {.status = "failed"},
    {.content = "json"},
    {.content = "document"},
    {.app = "Other"},
    {.app = "curl"},
    {.domain = "b.example.test"},
    {.transport = "https", .status = "client-error", .content = "json"},
    {.transport = "http", .domain = "a.example.test", .app = "curl"},
    // Searches: one and two characters (scanned), then terms the trigram index narrows, in
    // mixed case, across the joins between columns, with LIKE's and the index query's special
    // characters, non-ASCII (never folded), and longer than any field.
    {.search = "4"},
    {.search = "G"},
    {.search = "/1"},
    {.search = "Ün"},
    {.search = "get"},
    {.search = "A.EXAMPLE"},
    {.search = "items/1"},
    {.search = "json", .status = "success"},
    {.search = "get a.example"},
    {.search = "utf-8 200"},
    {.search = "%_x"},
    {.search = "1%_"},
    {.search = "q=É"},
    {.search = "q=é"},
    {.search = "ÜNÏ.EX"},
    {.search = "ünï"},
    {.search = "\"a\" AND b"},
    {.search = "  POST /V1 "},
    {.search = "t a"},
    {.search = "text/html 30"},
    {.search = std::string(300, 'x')},
    {.search = "/v1/items/1%_x q=é1 curl xml"},
};

constexpr std::array<const char*, 4> kHosts = {"a.example.test", "b.example.test",
                                               "Ünï.example.test", "c.example.test"};
constexpr std::array<const char*, 4> kAgents = {"curl/8.5.0", "Mozilla/5.0 Firefox/121.0", "",
                                                "python-requests/2.31"};
constexpr std::array<const char*, 5> kResponseTypes = {
    "application/json; charset=utf-8", "text/html", "text/css", "application/xml", ""};
constexpr std::array<int, 6> kStatuses = {200, 302, 404, 503, 204, 429};

class ListCountsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (int i = 0; i < 3; ++i) {
      auto session = storage_->create_session(fmt::format("Capture {}", i));
      ASSERT_TRUE(session) << session.error().to_string();
      sessions_.push_back(session->id);
    }
  }

  // The n-th exchange, pending; old ones started ten days before the clock.
  tm::TrafficExchange pending(int n, bool old = false) const {
    tm::RequestRecord request;
    request.method = n % 3 == 0 ? "POST" : (n % 3 == 1 ? "GET" : "get");
    request.scheme = n % 4 == 0 ? "http" : "https";
    request.host = kHosts[static_cast<std::size_t>(n) % kHosts.size()];
    request.port = n % 4 == 0 ? 80 : 443;
    request.path = fmt::format("/v1/items/{}%_x", n);
    request.query_string = n % 2 == 0 ? fmt::format("q=É{}", n) : "";
    request.http_version = "HTTP/1.1";
    const std::size_t agent = static_cast<std::size_t>(n) % (kAgents.size() + 1);
    if (agent < kAgents.size()) request.headers.push_back({"User-Agent", kAgents[agent]});
    if (n % 3 == 0) {
      request.headers.push_back({"Content-Type", "application/json"});
    }
    const common::Timestamp start =
        clock_->now() - (old ? 240h : 1h) + std::chrono::milliseconds(n * 7);
    auto ex = tm::TrafficExchange::create(sessions_[static_cast<std::size_t>(n) % 3],
                                          static_cast<std::uint64_t>(n), std::move(request), start);
    if (n % 11 == 5) {
      ex.protocol = tm::ExchangeProtocol::WebSocket;
      ex.websocket = tm::WebSocketUpgrade{.requested = true, .accepted = true};
    } else if (n % 5 == 1) {
      ex.protocol = tm::ExchangeProtocol::Http2;
    }
    return ex;
  }

  // The final save of the n-th exchange: failed, or answered with one of the statuses and types.
  static void finish(tm::TrafficExchange& ex, int n) {
    if (n % 13 == 7) {
      ex.state = tm::ExchangeState::Failed;
      ex.error = "upstream refused";
      return;
    }
    tm::ResponseRecord response;
    response.status = static_cast<std::uint16_t>(kStatuses[static_cast<std::size_t>(n) % 6]);
    response.http_version = "HTTP/1.1";
    const char* type = kResponseTypes[static_cast<std::size_t>(n) % kResponseTypes.size()];
    if (*type != '\0') response.content_type = type;
    ex.response = std::move(response);
    ex.state = tm::ExchangeState::Completed;
    ex.timing.completed_at = ex.timing.started_at + 5ms;
    ex.timing.duration_ms = 5;
  }

  void index_queue() {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto indexed = index_search_queue(**connection);
    ASSERT_TRUE(indexed) << indexed.error().to_string();
  }

  void save(const tm::TrafficExchange& ex) {
    auto saved = storage_->save_exchange(ex);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  std::int64_t count(sql::Connection& c, const std::string& sql,
                     const std::vector<std::string>& bindings) {
    auto s = c.prepare(sql);
    EXPECT_TRUE(s) << sql << ": " << s.error().to_string();
    if (!s) return -1;
    int i = 1;
    for (const std::string& b : bindings) EXPECT_TRUE(s->bind(i++, b));
    EXPECT_TRUE(s->step().value_or(false)) << sql;
    return s->row().get_i64("v").value_or(-1);
  }

  std::map<std::string, std::uint64_t> grouped(sql::Connection& c, const std::string& sql,
                                               const std::optional<std::string>& session) {
    auto s = c.prepare(sql);
    EXPECT_TRUE(s) << sql;
    std::map<std::string, std::uint64_t> out;
    if (!s) return out;
    if (session) {
      EXPECT_TRUE(s->bind(1, *session));
    }
    while (s->step().value_or(false)) {
      out[s->row().get_string("value").value_or("?")] =
          static_cast<std::uint64_t>(s->row().get_i64("count").value_or(-1));
    }
    return out;
  }

  std::vector<FacetCount> top(sql::Connection& c, const std::string& column,
                              const std::optional<std::string>& session) {
    auto s = c.prepare(fmt::format(
        "SELECT {0} AS value, COUNT(*) AS count FROM traffic_exchanges WHERE {1} GROUP BY {0} "
        "ORDER BY count DESC, value ASC LIMIT 50",
        column, session ? "session_id = ?" : "1 = 1"));
    EXPECT_TRUE(s);
    std::vector<FacetCount> out;
    if (!s) return out;
    if (session) {
      EXPECT_TRUE(s->bind(1, *session));
    }
    while (s->step().value_or(false)) {
      out.push_back({s->row().get_string("value").value_or("?"),
                     static_cast<std::uint64_t>(s->row().get_i64("count").value_or(-1))});
    }
    return out;
  }

  // The facets by the four plain statements over the rows.
  ExchangeFacets plain_facets(sql::Connection& c, const std::optional<std::string>& session) {
    const std::string scope = session ? "session_id = ?" : "1 = 1";
    const std::vector<std::string> bind =
        session ? std::vector<std::string>{*session} : std::vector<std::string>{};
    const auto sum = [&](std::string_view test) {
      return static_cast<std::uint64_t>(
          count(c,
                fmt::format("SELECT COALESCE(SUM(CASE WHEN {} THEN 1 ELSE 0 END), 0) AS v FROM "
                            "traffic_exchanges WHERE {}",
                            test, scope),
                bind));
    };
    ExchangeFacets f;
    f.total = static_cast<std::uint64_t>(
        count(c, "SELECT COUNT(*) AS v FROM traffic_exchanges WHERE " + scope, bind));
    f.transports["http"] = sum("scheme = 'http' AND is_websocket = 0 AND protocol <> 'websocket'");
    f.transports["https"] =
        sum("scheme = 'https' AND is_websocket = 0 AND protocol <> 'websocket'");
    f.transports["websocket"] = sum("is_websocket = 1 OR protocol = 'websocket'");
    f.statuses["success"] = sum("status_code >= 100 AND status_code < 300");
    f.statuses["redirect"] = sum("status_code >= 300 AND status_code < 400");
    f.statuses["client-error"] = sum("status_code >= 400 AND status_code < 500");
    f.statuses["server-error"] = sum("status_code >= 500");
    f.statuses["failed"] = sum("state <> 'completed'");
    for (const char* kind :
         {"json", "form", "xml", "js", "css", "graphql", "document", "media", "other"}) {
      f.contents[kind] = 0;
    }
    for (const auto& [kind, n] : grouped(c,
                                         "SELECT content_kind AS value, COUNT(*) AS count FROM "
                                         "traffic_exchanges WHERE " +
                                             scope + " GROUP BY content_kind",
                                         session)) {
      f.contents[kind] = n;
    }
    f.apps = top(c, "COALESCE(client_app, 'Other')", session);
    f.domains = top(c, "host", session);
    return f;
  }

  std::vector<std::string> plain_page(sql::Connection& c, const std::string& condition,
                                      const std::vector<std::string>& bindings, int limit,
                                      int offset) {
    auto s = c.prepare(fmt::format(
        "SELECT id FROM traffic_exchanges WHERE {} ORDER BY started_at DESC, sequence DESC "
        "LIMIT {} OFFSET {}",
        condition, limit, offset));
    EXPECT_TRUE(s) << condition;
    std::vector<std::string> ids;
    if (!s) return ids;
    int i = 1;
    for (const std::string& b : bindings) EXPECT_TRUE(s->bind(i++, b));
    while (s->step().value_or(false)) ids.push_back(s->row().get_string("id").value_or("?"));
    return ids;
  }

  std::vector<SearchSuggestion> plain_suggestions(sql::Connection& c, std::string_view prefix,
                                                  const std::optional<std::string>& session) {
    const std::string pattern = escape_like_prefix(common::trim_unicode_whitespace(prefix)) + "%";
    std::vector<SearchSuggestion> out;
    for (auto [kind, column] :
         {std::pair{"host", "host"}, std::pair{"client", "COALESCE(client_app, 'Other')"}}) {
      auto s = c.prepare(fmt::format(
          "SELECT {0} AS value, COUNT(*) AS count FROM traffic_exchanges WHERE (? IS NULL OR "
          "session_id = ?) AND {0} LIKE ? ESCAPE '\\' GROUP BY {0} ORDER BY count DESC, value "
          "ASC LIMIT 10",
          column));
      EXPECT_TRUE(s);
      if (!s) return out;
      EXPECT_TRUE(s->bind(1, session));
      EXPECT_TRUE(s->bind(2, session));
      EXPECT_TRUE(s->bind(3, pattern));
      while (s->step().value_or(false)) {
        out.push_back({kind, s->row().get_string("value").value_or("?"),
                       static_cast<std::uint64_t>(s->row().get_i64("count").value_or(-1))});
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.count != b.count) return a.count > b.count;
      if (a.kind != b.kind) return a.kind < b.kind;
      return a.value < b.value;
    });
    if (out.size() > 10) out.resize(10);
    return out;
  }

  // Every filter of the table, in every scope, at two windows: the store's page, total and facets
  // against the plain statements; then the stored counts against a recount.
  void expect_answers_match_rows(std::string_view stage) {
    SCOPED_TRACE(stage);
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    sql::Connection& c = **connection;
    std::vector<std::optional<common::Uuid>> scopes = {std::nullopt};
    for (const auto& s : sessions_) scopes.emplace_back(s);
    for (const auto& scope : scopes) {
      const auto session = scope ? std::optional(scope->to_string()) : std::nullopt;
      SCOPED_TRACE(session.value_or("all traffic"));
      const ExchangeFacets facets = plain_facets(c, session);
      for (const ExchangeQuery& filter : kFilters) {
        ExchangeQuery plain = filter;
        plain.session_id = scope;
        plain.search.reset();
        auto where = exchange_where(plain);
        ASSERT_TRUE(where);
        std::string condition = where->condition;
        std::vector<std::string> bindings = where->bindings;
        if (filter.search) {
          condition += fmt::format(" AND {}", kPlainSearch);
          bindings.push_back(common::ascii_lower(*filter.search));
        }
        SCOPED_TRACE(condition + " " + filter.search.value_or(""));
        const auto total = static_cast<std::uint64_t>(
            count(c, "SELECT COUNT(*) AS v FROM traffic_exchanges WHERE " + condition, bindings));
        for (auto [limit, offset] : {std::pair{3, 0}, std::pair{4, 2}}) {
          ExchangeQuery query = filter;
          query.session_id = scope;
          query.limit = static_cast<std::uint32_t>(limit);
          query.offset = static_cast<std::uint64_t>(offset);
          auto page = query_exchanges(*storage_, query);
          ASSERT_TRUE(page) << page.error().to_string();
          std::vector<std::string> ids;
          for (const auto& row : page->rows) ids.push_back(row.id.to_string());
          EXPECT_EQ(ids, plain_page(c, condition, bindings, limit, offset));
          EXPECT_EQ(page->total, total);
          EXPECT_EQ(page->has_more, static_cast<std::uint64_t>(offset) + ids.size() < total);
          EXPECT_EQ(page->facets, facets);
        }
      }
      for (std::string_view prefix : {"a.", "  Ün", "cu", "MOZ", "ot", "%x", "c_"}) {
        auto suggested = search_exchange_suggestions(*storage_, prefix, scope, std::nullopt);
        ASSERT_TRUE(suggested) << suggested.error().to_string();
        EXPECT_EQ(*suggested, plain_suggestions(c, prefix, session)) << prefix;
      }
    }
    auto checked = check_list_counts(*storage_);
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_EQ(checked->mismatched, 0u);
  }

  std::vector<common::Uuid> sessions_;
};

TEST_F(ListCountsTest, EveryAnswerMatchesTheRowsThroughEveryKindOfChange) {
  constexpr int kExchanges = 90;
  std::vector<tm::TrafficExchange> exchanges;
  for (int n = 0; n < kExchanges; ++n) {
    exchanges.push_back(pending(n, n % 6 == 4));
    save(exchanges.back());
  }
  expect_answers_match_rows("pending saves");

  // Most finish; a few stay pending, and a final save arrives for one never saved before. The
  // first half is indexed for the search, the rest stays queued, as between two indexing runs.
  for (int n = 0; n < kExchanges; ++n) {
    if (n % 17 == 3) continue;
    finish(exchanges[static_cast<std::size_t>(n)], n);
    save(exchanges[static_cast<std::size_t>(n)]);
    if (n == kExchanges / 2) index_queue();
  }
  auto late = pending(kExchanges);
  finish(late, kExchanges);
  save(late);
  // A later save that changes grouped and searched columns of an indexed row.
  exchanges[2].request.host = "c.example.test";
  exchanges[2].response->status = 500;
  save(exchanges[2]);
  expect_answers_match_rows("final saves");
  index_queue();
  exchanges[4].response->content_type = "text/css";
  save(exchanges[4]);
  expect_answers_match_rows("final saves, indexed");

  for (int n : {1, 8, 9, 40}) {
    auto deleted = delete_exchange(*storage_, exchanges[static_cast<std::size_t>(n)].id);
    ASSERT_TRUE(deleted) << deleted.error().to_string();
    EXPECT_TRUE(*deleted);
  }
  expect_answers_match_rows("deletions");

  // The retention run takes the old exchanges and, by cascade, the session ended long ago.
  const common::Timestamp now = clock_->now();
  clock_->set(now - 300h);
  ASSERT_TRUE(storage_->end_session(sessions_[2]));
  clock_->set(now);
  auto cleaned = cleanup::run_cleanup(*storage_, 7, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(cleaned) << cleaned.error().to_string();
  EXPECT_GT(cleaned->expired_exchanges, 0u);
  EXPECT_EQ(cleaned->expired_sessions, 1u);
  expect_answers_match_rows("retention");

  auto cleared = clear_all_traffic(*storage_);
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  expect_answers_match_rows("clear");
  EXPECT_EQ(query("SELECT COUNT(*) FROM traffic_list_counts"), "0");
}

// Counts damaged behind the store's back: the check finds each wrong, missing and doubled group,
// puts the recount in their place, and the facets follow the rows again.
TEST_F(ListCountsTest, CheckFindsAndMendsDamagedCounts) {
  for (int n = 0; n < 24; ++n) {
    auto ex = pending(n);
    finish(ex, n);
    save(ex);
  }
  auto clean = check_list_counts(*storage_);
  ASSERT_TRUE(clean) << clean.error().to_string();
  EXPECT_EQ(clean->mismatched, 0u);
  EXPECT_GT(clean->groups, 3u);

  plant(
      "UPDATE traffic_list_counts SET exchanges = exchanges + 5 WHERE rowid = (SELECT MIN(rowid) "
      "FROM traffic_list_counts);"
      "DELETE FROM traffic_list_counts WHERE rowid = (SELECT MAX(rowid) FROM traffic_list_counts);"
      "INSERT INTO traffic_list_counts SELECT session_id, scheme, is_websocket, protocol, "
      "status_code, state, content_kind, client_app, host, 2 FROM traffic_list_counts "
      "WHERE rowid = (SELECT MIN(rowid) FROM traffic_list_counts);");
  auto damaged = check_list_counts(*storage_);
  ASSERT_TRUE(damaged) << damaged.error().to_string();
  EXPECT_EQ(damaged->mismatched, 3u);
  EXPECT_EQ(damaged->groups, clean->groups);
  auto mended = check_list_counts(*storage_);
  ASSERT_TRUE(mended);
  EXPECT_EQ(mended->mismatched, 0u);
  expect_answers_match_rows("mended");
}

// The writer indexes the queue itself once enough exchanges have finished, so the queued rows
// that every search reads one by one stay few.
TEST_F(ListCountsTest, TheWriterIndexesTheQueueAsExchangesFinish) {
  const int exchanges = static_cast<int>(kSearchQueueBatch);
  for (int n = 0; n < exchanges; ++n) {
    auto ex = pending(n);
    save(ex);
    finish(ex, n);
    save(ex);
  }
  EXPECT_LT(std::stoi(query("SELECT COUNT(*) FROM traffic_search_queue")), exchanges);
  auto page = query_exchanges(*storage_, {.search = "ITEMS/5%_"});
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->total, 1u);
}

// A store of the version before the list's tables: its first open counts and indexes the stored
// rows, and saves keep both from then on.
TEST_F(ListCountsTest, FirstOpenOfAnOlderStoreCountsItsRows) {
  for (int n = 0; n < 30; ++n) {
    auto ex = pending(n);
    if (n % 4 != 0) finish(ex, n);
    save(ex);
  }
  plant(kWithoutListTablesSql);
  storage_.reset();

  auto reopened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  storage_.emplace(std::move(*reopened));
  EXPECT_EQ(query("SELECT COUNT(*) FROM migration_ledger WHERE version >= 12"), "3");
  expect_answers_match_rows("reopened");
  auto more = pending(31);
  finish(more, 31);
  save(more);
  expect_answers_match_rows("saved after the reopening");
}

}  // namespace
}  // namespace tamberlow::traffic_storage
