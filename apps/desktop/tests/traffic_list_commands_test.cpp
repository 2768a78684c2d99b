#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/summary.hpp"

namespace tamberlow::desktop::testing {
namespace {

using traffic_model::ExchangeState;

// Session A holds five small exchanges, B 501 alike ones, C none.
class TrafficListTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    a_ = new_session("a");
    b_ = new_session("b");
    c_ = new_session("c");
    save(a_, {.scheme = "http",
              .host = "plain.test",
              .path = "/home",
              .content_type = "text/html",
              .user_agent = "curl/8.5.0",
              .second = 1});
    save(a_, {.path = "/login",
              .method = "POST",
              .status = 401,
              .content_type = "application/json",
              .user_agent = "python-requests/2.31",
              .second = 2});
    save(a_, {.path = "/data",
              .query = "q=Find",
              .status = 500,
              .content_type = "application/json",
              .state = ExchangeState::Failed,
              .second = 3});
    save(a_, {.host = "ws.test",
              .path = "/socket",
              .status = 101,
              .user_agent = "curl/8.5.0",
              .websocket = true,
              .second = 4});
    save(a_, {.scheme = "http",
              .host = "plain.test",
              .path = "/pending",
              .status = std::nullopt,
              .user_agent = "python-requests/2.31",
              .state = ExchangeState::Pending,
              .second = 5});
    for (int i = 1; i <= 501; ++i) {
      save(b_, {.host = "bulk.test",
                .path = fmt::format("/item/{}", i),
                .status = 204,
                .second = 100 + i});
    }
  }

  common::Uuid a_, b_, c_;
};

// The facets of each scope, written out.
constexpr std::string_view kFacetsA =
    R"({"total":5,"transports":{"http":2,"https":2,"websocket":1},)"
    R"("contents":{"css":0,"document":1,"form":0,"graphql":0,"js":0,"json":2,"media":0,"other":2,"xml":0},)"
    R"("statuses":{"client-error":1,"failed":2,"redirect":0,"server-error":1,"success":2},)"
    R"("apps":[{"value":"Python","count":2},{"value":"curl","count":2},{"value":"Other","count":1}],)"
    R"("domains":[{"value":"api.test","count":2},{"value":"plain.test","count":2},{"value":"ws.test","count":1}]})";
constexpr std::string_view kFacetsB =
    R"({"total":501,"transports":{"http":0,"https":501,"websocket":0},)"
    R"("contents":{"css":0,"document":0,"form":0,"graphql":0,"js":0,"json":0,"media":0,"other":501,"xml":0},)"
    R"("statuses":{"client-error":0,"failed":0,"redirect":0,"server-error":0,"success":501},)"
    R"("apps":[{"value":"Other","count":501}],"domains":[{"value":"bulk.test","count":501}]})";
constexpr std::string_view kFacetsEmpty =
    R"({"total":0,"transports":{"http":0,"https":0,"websocket":0},)"
    R"("contents":{"css":0,"document":0,"form":0,"graphql":0,"js":0,"json":0,"media":0,"other":0,"xml":0},)"
    R"("statuses":{"client-error":0,"failed":0,"redirect":0,"server-error":0,"success":0},)"
    R"("apps":[],"domains":[]})";
constexpr std::string_view kFacetsAll =
    R"({"total":506,"transports":{"http":2,"https":503,"websocket":1},)"
    R"("contents":{"css":0,"document":1,"form":0,"graphql":0,"js":0,"json":2,"media":0,"other":503,"xml":0},)"
    R"("statuses":{"client-error":1,"failed":2,"redirect":0,"server-error":1,"success":503},)"
    R"("apps":[{"value":"Other","count":502},{"value":"Python","count":2},{"value":"curl","count":2}],)"
    R"("domains":[{"value":"bulk.test","count":501},{"value":"api.test","count":2},{"value":"plain.test","count":2},{"value":"ws.test","count":1}]})";

struct PageCase {
  std::string label;
  std::string query;  // {A}, {B}, {C} stand for the sessions' ids
  std::string_view facets;
  std::uint64_t total;
  std::uint64_t offset;
  std::uint32_t limit;
  bool has_more;
  std::size_t rows;
  // Row paths in order; a long page gives its first and last row with "..." between.
  std::vector<std::string> paths;
};

TEST_F(TrafficListTest, PagesTotalsAndFacets) {
  const std::vector<PageCase> cases = {
      {"Empty query", "{}", kFacetsAll, 506, 0, 500, true, 500, {"/item/501", "...", "/item/2"}},
      {"Limit 0", R"({"sessionId":"{A}","limit":0})", kFacetsA, 5, 0, 1, true, 1, {"/pending"}},
      {"Limit 5000",
       R"({"sessionId":"{A}","limit":5000})",
       kFacetsA,
       5,
       0,
       1000,
       false,
       5,
       {"/pending", "/socket", "/data", "/login", "/home"}},
      {"Offset past the end",
       R"({"sessionId":"{A}","offset":10})",
       kFacetsA,
       5,
       10,
       500,
       false,
       0,
       {}},
      {"501 matches from 0",
       R"({"sessionId":"{B}"})",
       kFacetsB,
       501,
       0,
       500,
       true,
       500,
       {"/item/501", "...", "/item/2"}},
      {"501 matches from 1",
       R"({"sessionId":"{B}","offset":1})",
       kFacetsB,
       501,
       1,
       500,
       false,
       500,
       {"/item/500", "...", "/item/1"}},
      {"Websocket between blanks",
       R"({"sessionId":"{A}","transport":" websocket "})",
       kFacetsA,
       1,
       0,
       500,
       false,
       1,
       {"/socket"}},
      {"Failed with status codes",
       R"({"sessionId":"{A}","status":"failed"})",
       kFacetsA,
       2,
       0,
       500,
       false,
       2,
       {"/pending", "/data"}},
      {"Search all",
       R"({"sessionId":"{A}","search":"all"})",
       kFacetsA,
       5,
       0,
       500,
       false,
       5,
       {"/pending", "/socket", "/data", "/login", "/home"}},
      {"Search with blanks and capitals",
       R"({"sessionId":"{A}","search":"  PyTHON "})",
       kFacetsA,
       2,
       0,
       500,
       false,
       2,
       {"/pending", "/login"}},
      {"Https keeps the session's facets",
       R"({"sessionId":"{A}","transport":"https"})",
       kFacetsA,
       2,
       0,
       500,
       false,
       2,
       {"/data", "/login"}},
      {"Empty session", R"({"sessionId":"{C}"})", kFacetsEmpty, 0, 0, 500, false, 0, {}},
      {"Nine-element array",
       R"(["{A}",null,2,1,null,null,null,null,null])",
       kFacetsA,
       5,
       1,
       2,
       true,
       2,
       {"/socket", "/data"}},
  };
  const auto facets_a = common::json::parse_dynamic(kFacetsA);
  ASSERT_TRUE(facets_a);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string query = c.query;
    for (auto [mark, id] : {std::pair{"{A}", a_}, {"{B}", b_}, {"{C}", c_}}) {
      if (auto at = query.find(mark); at != std::string::npos) query.replace(at, 3, id.to_string());
    }
    auto page = ipc::expect_success(call("list_exchanges", R"({"query":)" + query + "}"));
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["hasMore"], c.has_more);
    EXPECT_EQ(page["facets"].dump(), c.facets);
    const auto& rows = page["rows"];
    ASSERT_EQ(rows.size(), c.rows);
    if (c.paths.size() == 3 && c.paths[1] == "...") {
      EXPECT_EQ(rows.front()["path"], c.paths[0]);
      EXPECT_EQ(rows.back()["path"], c.paths[2]);
    } else {
      std::vector<std::string> paths;
      for (const auto& row : rows) paths.push_back(row["path"].get<std::string>());
      EXPECT_EQ(paths, c.paths);
    }
  }
}

TEST_F(TrafficListTest, AnswerIsTheStoreWriterText) {
  for (const auto& query :
       {traffic_storage::ExchangeQuery{}, traffic_storage::ExchangeQuery{.session_id = a_},
        traffic_storage::ExchangeQuery{.session_id = a_, .search = "test", .limit = 2}}) {
    auto expected = traffic_storage::query_exchanges(storage(), query);
    ASSERT_TRUE(expected) << expected.error().to_string();
    auto answer = call("list_exchanges", R"({"query":)" + common::json::to_text(query) + "}");
    ASSERT_TRUE(answer.success) << answer.json;
    EXPECT_EQ(answer.json, traffic_storage::serialize_exchange_page(*expected));
  }
}

TEST_F(TrafficListTest, Refusals) {
  const std::string a = a_.to_string();
  ipc::expect_command_error(
      call("list_exchanges", R"({"query":{"sessionId":")" + a + R"(","transport":"Websocket"}})"),
      "storage", "storage error: unsupported transport filter: Websocket");

  const std::string prefix = "invalid args `query` for command `list_exchanges`: ";
  struct Refusal {
    std::string query;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {R"([")" + a + R"(",null,null,null,null,null,null,null])",
       "invalid length 8, expected struct ExchangeQuery with 9 elements"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"limit":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"sessionId":"0190a000-0000-7000-8000-00000000000"})",
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 35"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.query);
    ipc::expect_failure_string(call("list_exchanges", R"({"query":)" + r.query + "}"),
                               prefix + r.error);
  }
}

}  // namespace
}  // namespace tamberlow::desktop::testing

namespace tamberlow::desktop::testing {
namespace {

// Hosts with LIKE's pattern characters, 25 alike hosts, one curl client and the rest without.
class SuggestionTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    session_ = new_session();
    for (const char* host : {"ab%x.test", "abyz.test", "a_b.test", "axb.test", "a\\b.test"})
      save(session_, {.host = host});
    for (int i = 0; i < 25; ++i) save(session_, {.host = fmt::format("hx{:02}.test", i)});
    save(session_, {.host = "curlhost.test", .user_agent = "curl/8.5.0"});
  }
  common::Uuid session_;
};

TEST_F(SuggestionTest, PrefixesLimitsAndOrder) {
  struct Case {
    std::string args;
    std::string expected;  // the whole answer, or empty when `count` says how many
    std::size_t count = 0;
  };
  const std::vector<Case> cases = {
      {R"({"prefix":"a"})", "[]"},
      {R"({"prefix":"  a  "})", "[]"},
      {R"({"prefix":"ab%"})", R"([{"kind":"host","value":"ab%x.test","count":1}])"},
      {R"({"prefix":"a_"})", R"([{"kind":"host","value":"a_b.test","count":1}])"},
      {R"({"prefix":"a\\"})", R"([{"kind":"host","value":"a\\b.test","count":1}])"},
      {R"({"prefix":"hx"})", "", 10},
      {R"({"prefix":"hx","limit":0})", R"([{"kind":"host","value":"hx00.test","count":1}])"},
      {R"({"prefix":"hx","limit":100})", "", 20},
      {R"({"prefix":"cu"})",
       R"([{"kind":"client","value":"curl","count":1},{"kind":"host","value":"curlhost.test","count":1}])"},
      {R"({"prefix":"Ot"})", R"([{"kind":"client","value":"Other","count":30}])"},
      {R"({"prefix":"ot"})", R"([{"kind":"client","value":"Other","count":30}])"},
      {R"({"prefix":"hx","sessionId":")" + new_session("empty").to_string() + R"("})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = call("search_exchange_suggestions", c.args);
    ASSERT_TRUE(answer.success) << answer.json;
    if (!c.expected.empty()) {
      EXPECT_EQ(answer.json, c.expected);
      continue;
    }
    auto list = ipc::expect_success(answer);
    ASSERT_EQ(list.size(), c.count);
    EXPECT_EQ(list.front()["value"], "hx00.test");
    EXPECT_EQ(list.back()["value"], fmt::format("hx{:02}.test", c.count - 1));
  }
}

TEST_F(SuggestionTest, MalformedSessionIsRefusedBeforeTheShortPrefix) {
  for (const char* id : {"", "nope", "0190a000-0000-7000-8000-00000000000g"}) {
    SCOPED_TRACE(id);
    ipc::expect_command_error(call("search_exchange_suggestions",
                                   fmt::format(R"({{"prefix":"a","sessionId":"{}"}})", id)),
                              "invalid_argument", "invalid session id");
  }
}

class SavedFilterTest : public CommandTest {
 protected:
  nlohmann::ordered_json list() { return ipc::expect_success(call("list_saved_filters")); }
  ipc::Answer save_filter(const std::string& input) {
    return call("save_saved_filter", R"({"input":)" + input + "}");
  }
};

TEST_F(SavedFilterTest, NameLengthInCharacters) {
  const std::string eighty = repeat("\u00e9", 40) + repeat("n", 40);
  auto saved = ipc::expect_success(save_filter(R"({"name":"  )" + eighty + R"(  ","filter":{}})"));
  EXPECT_EQ(saved["name"], eighty);
  for (const std::string& name : {eighty + "n", std::string(" \t ")}) {
    SCOPED_TRACE(name);
    ipc::expect_command_error(
        save_filter(R"({"name":)" + common::json::to_text(name) + R"(,"filter":{}})"), "storage",
        "storage error: saved filter name must be 1\u201380 characters");
  }
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(SavedFilterTest, FilterIsStoredNormalisedOrNotAtAll) {
  auto saved = ipc::expect_success(
      save_filter(R"({"name":"tls","filter":{"transport":"  HTTPS ","status":""}})"));
  EXPECT_EQ(
      saved["filter"].dump(),
      R"({"search":"","transport":"https","content":"all","status":"all","app":null,"domain":null})");
  ipc::expect_command_error(save_filter(R"({"name":"bad","filter":{"content":"video"}})"),
                            "storage", "storage error: unsupported content filter: video");
  auto stored = list();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], saved);
}

TEST_F(SavedFilterTest, SavingAgainUnderOneIdReplacesNameAndKeepsCreation) {
  const std::string id = "0190a000-0000-7000-8000-0000000000f1";
  auto first =
      ipc::expect_success(save_filter(R"({"id":")" + id + R"(","name":"one","filter":{}})"));
  // Apart enough for the second save's clock reading to differ from the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto second = ipc::expect_success(
      save_filter(R"({"id":")" + id + R"(","name":"two","filter":{"search":"x"}})"));
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(second["name"], "two");
  EXPECT_EQ(second["filter"]["search"], "x");
  EXPECT_EQ(second["createdAt"], first["createdAt"]);
  auto stored = list();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], second);
}

TEST_F(SavedFilterTest, InputDecodingFailures) {
  const std::string prefix = "invalid args `input` for command `save_saved_filter`: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([null,"n"])", "invalid length 2, expected struct SavedFilterInput with 3 elements"},
      {R"({"filter":{}})", "missing field `name`"},
      {R"({"id":"x","name":"n","filter":{}})",
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 1"},
  };
  for (const auto& [input, error] : cases) {
    SCOPED_TRACE(input);
    ipc::expect_failure_string(save_filter(input), prefix + error);
  }
  EXPECT_EQ(list().size(), 0u);
}

TEST_F(SavedFilterTest, Deletion) {
  auto saved = ipc::expect_success(save_filter(R"({"name":"gone","filter":{}})"));
  const std::string id = saved["id"].get<std::string>();
  EXPECT_EQ(call("delete_saved_filter", R"({"filterId":")" + id + R"("})").json, "true");
  EXPECT_EQ(call("delete_saved_filter", R"({"filterId":")" + id + R"("})").json, "false");
  ipc::expect_command_error(call("delete_saved_filter", R"({"filterId":"x"})"), "invalid_argument",
                            "invalid saved filter id");
}

}  // namespace
}  // namespace tamberlow::desktop::testing
