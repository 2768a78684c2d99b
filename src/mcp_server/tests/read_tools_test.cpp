#include <gtest/gtest.h>
#include <zstd.h>

#include <fstream>

#include "query_seed.hpp"
#include "server_fixture.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"
#include "tools_internal.hpp"

namespace tamberlow::mcp_server::stdio {
namespace {

using testing::Reply;
using traffic_model::BodyKind;
using traffic_storage::testing::SeedRow;

constexpr std::string_view kSession = "018f2b5c-0000-7000-8000-000000000001";
constexpr std::string_view kOther = "018f2b5c-0000-7000-8000-000000000002";

std::string id_of(int n) {
  return fmt::format("018f2b5c-0000-7000-8000-{:012}", 1000 + n);
}

class ReadToolsTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    with_connection([&](traffic_storage::sql::Connection& c) {
      traffic_storage::testing::insert_session(c, kSession);
      traffic_storage::testing::insert_session(c, kOther);
    });
  }

  template <class F>
  void with_connection(F f) {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    f(**connection);
  }

  // A row with the timing record the exchange writer would have stored beside it.
  void seed(const SeedRow& row) {
    with_connection([&](auto& c) {
      traffic_storage::testing::insert_row(c, row);
      ASSERT_TRUE(c.exec(kTiming));
    });
  }

  static constexpr std::string_view kTiming =
      "UPDATE traffic_exchanges SET timing_json = json_object('startedAt', started_at, "
      "'durationMs', duration_ms) WHERE timing_json = '{}'";

  SeedRow row(int n) {
    SeedRow r;
    r.id = id_of(n);
    r.session_id = std::string(kSession);
    r.sequence = n;
    r.started_at = fmt::format("2026-01-01T00:00:{:02}.000Z", n % 60);
    return r;
  }

  std::string store(int n, BodyKind kind, std::optional<std::string> type, std::string_view bytes) {
    auto reference = traffic_storage::store_body(*storage_, *common::Uuid::parse(id_of(n)), kind,
                                                 std::move(type), bytes);
    EXPECT_TRUE(reference) << reference.error().to_string();
    return reference ? reference->id.to_string() : "";
  }

  std::filesystem::path body_file(const std::string& body_id) {
    return storage_->paths().root /
           query("SELECT file_path FROM traffic_bodies WHERE id = '" + body_id + "'");
  }
};

TEST_F(ReadToolsTest, BodiesComeBackAsTextOrBase64ByTheirContentType) {
  struct Case {
    std::optional<std::string> content_type;
    std::string bytes;
    std::string encoding;
    std::string data;
  };
  const Case cases[] = {
      {"application/json; charset=utf-8", R"({"a":1})", "utf8", R"({"a":1})"},
      {"text/plain", "plain", "utf8", "plain"},
      {"image/svg+xml", "<svg/>", "utf8", "<svg/>"},
      {"Application/JSON", "{}", "base64", "e30="},
      {std::nullopt, "abc", "base64", "YWJj"},
      {"image/png", std::string("\x89PNG", 4), "base64", "iVBORw=="},
      {"text/html",
       "a\xff"
       "b\xe2\x82",
       "utf8",
       "a\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)"));
    ++n;
    seed(row(n));
    const std::string body_id = store(n, BodyKind::Response, c.content_type, c.bytes);
    const Json body = value("get_response_body", Json{{"exchangeId", id_of(n)}});
    EXPECT_EQ(body["encoding"], c.encoding);
    EXPECT_EQ(body["data"], c.data);
    EXPECT_EQ(body["exchangeId"], id_of(n));
    EXPECT_EQ(body["sizeBytes"], c.bytes.size());
    EXPECT_EQ(body["capturedBytes"], c.bytes.size());
    EXPECT_EQ(body["truncated"], false);
    EXPECT_EQ(body["contentType"], c.content_type ? Json(*c.content_type) : Json(nullptr));
    EXPECT_EQ(body["sha256"],
              query("SELECT sha256 FROM traffic_bodies WHERE id = '" + body_id + "'"));
  }
}

TEST_F(ReadToolsTest, MissingBodiesAreAMessageAndDamagedOnesNameTheBody) {
  SeedRow no_response = row(1);
  no_response.status_code = std::nullopt;
  seed(no_response);
  seed(row(2));
  const Json message{{"message", "No captured body for this exchange."}};
  EXPECT_EQ(value("get_response_body", Json{{"exchangeId", id_of(1)}}), message);
  EXPECT_EQ(value("get_request_body", Json{{"exchangeId", id_of(2)}}), message);

  const std::string body_id = store(2, BodyKind::Request, "text/plain", "0123456789");
  const auto file = body_file(body_id);
  const std::string size_text =
      "invalid stored data: body " + body_id + " size does not match its metadata";
  const std::pair<std::string, std::string> damages[] = {
      {"012345678", size_text},
      {"0123456789X", size_text},
      {"0123456780", "invalid stored data: body " + body_id + " failed its integrity check"},
  };
  for (const auto& [content, text] : damages) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    const Reply reply = call("get_request_body", Json{{"exchangeId", id_of(2)}});
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.text, text);
  }
}

TEST_F(ReadToolsTest, ZstdBodiesAreDecodedOnlyUnderTheirOwnCoding) {
  const std::string plain = "{\"decoded\":true}";
  std::string frame(ZSTD_compressBound(plain.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 3));
  const std::pair<std::string, std::string> codings[] = {{" ZSTD ", plain}, {"gzip", frame}};
  int n = 0;
  for (const auto& [coding, expected] : codings) {
    ++n;
    seed(row(n));
    plant("INSERT INTO traffic_headers (exchange_id, direction, position, name, value) VALUES ('" +
          id_of(n) + "', 'response', 0, 'Content-Encoding', '" + coding + "');");
    store(n, BodyKind::Response, "application/json", frame);
    const Json body = value("get_response_body", Json{{"exchangeId", id_of(n)}});
    EXPECT_EQ(body["data"], common::lossy_utf8(expected)) << coding;
    EXPECT_EQ(body["capturedBytes"], frame.size());
  }
}

TEST_F(ReadToolsTest, CountsAndOffsetsFallBackOrClamp) {
  for (int n = 1; n <= 12; ++n) seed(row(n));
  struct Case {
    const char* tool;
    const char* member;
    std::size_t fallback;  // what the default gives with 12 rows
  };
  // "limit" 0 gives 1, a huge one the maximum (here all 12 rows), anything unreadable the
  // tool's default.
  const Case cases[] = {{"list_requests", "limit", 12},
                        {"search_requests", "limit", 12},
                        {"query_requests", "limit", 12},
                        {"list_sessions", "limit", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto size = [&](Json argument) {
      Json v = value(c.tool, Json{{c.member, std::move(argument)}});
      return std::string_view(c.tool) == "query_requests" ? v["rows"].size() : v.size();
    };
    EXPECT_EQ(size(0), 1u);
    EXPECT_EQ(size(10000), c.fallback);
    for (const Json& unreadable : {Json(-5), Json(2.5), Json("10"), Json(4294967296ULL)}) {
      EXPECT_EQ(size(unreadable), c.fallback);
    }
  }
  EXPECT_EQ(value("list_requests", Json{{"offset", 10}}).size(), 2u);
  EXPECT_EQ(value("list_requests", Json{{"offset", 12}}), Json::array());
  EXPECT_EQ(value("query_requests", Json{{"offset", 11}, {"limit", 5}})["hasMore"], false);
  for (const char* tool : {"list_requests", "query_requests", "get_domain_summary",
                           "get_traffic_summary", "list_websocket_sessions"}) {
    const Reply reply = call(tool, Json{{"sessionId", "nope"}, {"limit", 5}});
    EXPECT_TRUE(reply.is_error) << tool;
    EXPECT_EQ(reply.text, "sessionId must be a valid UUID") << tool;
  }
}

TEST_F(ReadToolsTest, TrafficSummaryClassifiesAndCounts) {
  const std::optional<std::int64_t> statuses[] = {99,  199, 399, 400,         499,
                                                  500, 599, 600, std::nullopt};
  int n = 0;
  for (const auto status : statuses) {
    SeedRow r = row(++n);
    r.status_code = status;
    r.host = n % 2 ? "b.test" : "a.test";
    r.client_app = n <= 3 ? std::optional<std::string>("curl") : std::nullopt;
    r.duration_ms = n == 9 ? std::nullopt : std::optional<std::int64_t>(n % 3 == 0 ? 50 : n);
    r.upload_bytes = n;
    r.download_bytes = 10 * n;
    seed(r);
  }
  const Json summary = value("get_traffic_summary", Json{{"top", 1}});
  EXPECT_EQ(summary["statusClasses"], (Json{{"clientError", 2},
                                            {"none", 1},
                                            {"other", 2},
                                            {"redirect", 1},
                                            {"serverError", 2},
                                            {"success", 1}}));
  EXPECT_EQ(summary["clientErrors"], 2);
  EXPECT_EQ(summary["serverErrors"], 2);
  EXPECT_EQ(summary["failedState"], 0);
  // Completed exchanges with 400 and above are failures of the brief list (newest first).
  std::vector<std::string> failed;
  for (const auto& brief : summary["failedRequests"]) failed.push_back(brief["id"]);
  EXPECT_EQ(failed, (std::vector<std::string>{id_of(8), id_of(7), id_of(6), id_of(5), id_of(4)}));
  EXPECT_EQ(summary["topHosts"], (Json::array({Json{{"count", 5}, {"host", "b.test"}}})));
  EXPECT_EQ(summary["topClients"], (Json::array({Json{{"client", "Other"}, {"count", 6}}})));
  // 50 ms for the third and sixth exchange: the newer (sixth) comes first.
  EXPECT_EQ(summary["slowestRequests"][0]["id"], id_of(6));
  EXPECT_EQ(summary["totalUploadBytes"], 45);
  EXPECT_EQ(summary["totalDownloadBytes"], 450);
  EXPECT_EQ(summary["totalExchanges"], 9);
  EXPECT_EQ(summary["sampledExchanges"], 9);
  EXPECT_EQ(summary["sampleTruncated"], false);
  EXPECT_EQ(summary["sessionId"], nullptr);
  EXPECT_EQ(value("get_domain_summary"), (Json{{"a.test", 4}, {"b.test", 5}}));
  EXPECT_EQ(value("get_traffic_summary", Json{{"top", 0}})["slowestRequests"].size(), 1u);
}

TEST_F(ReadToolsTest, EmptyWorkspaceSummaryIsAllZeros) {
  const Json summary = value("get_traffic_summary", Json{{"sessionId", kOther}});
  EXPECT_EQ(summary, (Json{{"clientErrors", 0},
                           {"contentCounts", Json::object()},
                           {"failedRequests", Json::array()},
                           {"failedState", 0},
                           {"methodCounts", Json::object()},
                           {"protocolCounts", Json::object()},
                           {"sampleTruncated", false},
                           {"sampledExchanges", 0},
                           {"serverErrors", 0},
                           {"sessionId", kOther},
                           {"slowestRequests", Json::array()},
                           {"stateCounts", Json::object()},
                           {"statusClasses", Json::object()},
                           {"topClients", Json::array()},
                           {"topHosts", Json::array()},
                           {"totalDownloadBytes", 0},
                           {"totalExchanges", 0},
                           {"totalUploadBytes", 0},
                           {"websocketExchanges", 0}}));
}

TEST_F(ReadToolsTest, SearchLowerCasesBothSidesAndQueryFiltersFail) {
  SeedRow api = row(1);
  api.path = "/İndex/API";
  api.host = "one.test";
  seed(api);
  SeedRow other = row(2);
  other.host = "two.test";
  seed(other);
  const Json found = value("search_requests", Json{{"query", "  api "}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], id_of(1));
  EXPECT_EQ(value("search_requests", Json{{"query", "İNDEX"}}).size(), 1u);
  EXPECT_EQ(value("search_requests", Json{{"query", 5}}).size(), 2u);
  const Reply ftp = call("query_requests", Json{{"transport", " ftp "}});
  EXPECT_TRUE(ftp.is_error);
  EXPECT_EQ(ftp.text, "invalid stored data: unsupported transport filter: ftp");
}

TEST_F(ReadToolsTest, WebSocketSessionsAndFrames) {
  SeedRow upgrade = row(1);
  upgrade.is_websocket = 1;
  seed(upgrade);
  traffic_storage::WebSocketSession session;
  session.id = *common::Uuid::parse("018f2b5c-0000-7000-8000-00000000aaaa");
  session.exchange_id = *common::Uuid::parse(id_of(1));
  session.url = "wss://a.test/socket";
  session.status = "open";
  session.opened_at = at("2026-01-01T00:00:01Z");
  ASSERT_TRUE(traffic_storage::insert_websocket_session(*storage_, session));
  for (int i = 0; i < 3; ++i) {
    traffic_storage::WebSocketFrame frame;
    frame.id = *common::Uuid::parse(fmt::format("018f2b5c-0000-7000-8000-00000000b{:03}", i));
    frame.websocket_session_id = session.id;
    frame.payload_size = i == 2 ? 0 : 2;
    frame.captured_bytes = frame.payload_size;
    frame.timestamp = at("2026-01-01T00:00:02Z");
    const std::vector<std::uint8_t> kept =
        i == 2 ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>{'h', 'i'};
    ASSERT_TRUE(traffic_storage::record_websocket_frame(*storage_, frame, kept));
  }
  const Json sessions = value("list_websocket_sessions", Json{{"sessionId", kSession}});
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["url"], "wss://a.test/socket");
  EXPECT_EQ(value("list_websocket_sessions", Json{{"sessionId", kOther}}), Json::array());

  const Json frames = value("get_websocket_frames",
                            Json{{"websocketSessionId", session.id.to_string()}, {"limit", 0}});
  ASSERT_EQ(frames["frames"].size(), 1u);
  EXPECT_EQ(frames["frames"][0]["id"], "018f2b5c-0000-7000-8000-00000000b000");
  EXPECT_EQ(frames["session"]["id"], session.id.to_string());
  const Reply unknown = call("get_websocket_frames",
                             Json{{"websocketSessionId", "018f2b5c-0000-7000-8000-00000000cccc"}});
  EXPECT_EQ(unknown.text,
            "not found: websocket session 018f2b5c-0000-7000-8000-00000000cccc was not found");

  EXPECT_EQ(value("get_websocket_frame_payload",
                  Json{{"frameId", "018F2B5C-0000-7000-8000-00000000B000"}}),
            (Json{{"byteLength", 2},
                  {"data", "aGk="},
                  {"encoding", "base64"},
                  {"frameId", "018f2b5c-0000-7000-8000-00000000b000"}}));
  EXPECT_EQ(value("get_websocket_frame_payload",
                  Json{{"frameId", "018f2b5c-0000-7000-8000-00000000b002"}})["byteLength"],
            0);
  const std::pair<std::string, std::string> paths[] = {
      {"", "invalid stored data: payload path must not be empty"},
      {"../escape",
       "invalid stored data: payload paths must be relative and must not contain "
       "traversal"},
      {"/etc/passwd",
       "invalid stored data: payload paths must be relative and must not contain traversal"}};
  for (const auto& [path, text] : paths) {
    plant("UPDATE websocket_frames SET payload_file = '" + path +
          "' WHERE id = '018f2b5c-0000-7000-8000-00000000b001';");
    EXPECT_EQ(call("get_websocket_frame_payload",
                   Json{{"frameId", "018f2b5c-0000-7000-8000-00000000b001"}})
                  .text,
              text);
  }
}

TEST_F(ReadToolsTest, SingleExchangeToolsAndTheirFailures) {
  SeedRow r = row(1);
  r.query_string = "q=1";
  r.port = 8443;
  r.error = "reset";
  seed(r);
  const Json timing = value("get_timing", Json{{"exchangeId", id_of(1)}});
  EXPECT_EQ(timing["exchangeId"], id_of(1));
  EXPECT_EQ(timing["error"], "reset");
  EXPECT_EQ(timing["state"], "completed");
  EXPECT_TRUE(timing["timing"].contains("durationMs"));
  EXPECT_EQ(timing["sizes"], (Json{{"downloadBytes", 0}, {"uploadBytes", 0}}));
  const Json details = value("get_request_details", Json{{"exchangeId", id_of(1)}});
  EXPECT_EQ(details["id"], id_of(1));
  const Json compared =
      value("compare_requests", Json{{"leftExchangeId", id_of(1)}, {"rightExchangeId", id_of(1)}});
  EXPECT_EQ(compared["left"]["url"], "https://api.example.test:8443/?q=1");
  EXPECT_EQ(compared["left"]["status"], 200);
  EXPECT_EQ(compared["left"], compared["right"]);

  const std::string unknown = id_of(99);
  const std::pair<Json, std::string> failures[] = {
      {Json{{"name", "get_timing"}, {"arguments", Json{{"exchangeId", unknown}}}},
       "not found: exchange " + unknown + " was not found"},
      {Json{{"name", "compare_requests"},
            {"arguments", Json{{"leftExchangeId", id_of(1)}, {"rightExchangeId", unknown}}}},
       "not found: exchange " + unknown + " was not found"},
      {Json{{"name", "compare_requests"},
            {"arguments", Json{{"leftExchangeId", 3}, {"rightExchangeId", "x"}}}},
       "leftExchangeId must be a UUID string"},
      {Json{{"name", "get_request_details"}}, "exchangeId is required"},
      {Json{{"name", "get_websocket_frame_payload"}, {"arguments", Json{{"frameId", unknown}}}},
       "not found: websocket frame " + unknown + " not found"},
  };
  for (const auto& [params, text] : failures) {
    const Reply reply = call(params);
    EXPECT_TRUE(reply.is_error);
    EXPECT_EQ(reply.text, text);
  }
  EXPECT_EQ(query("SELECT outcome FROM mcp_audit_log ORDER BY id DESC LIMIT 1"), "error");
}

TEST_F(ReadToolsTest, SummariesSeeOnlyTheNewestWindow) {
  with_connection([&](traffic_storage::sql::Connection& c) {
    ASSERT_TRUE(c.exec("BEGIN"));
    for (int n = 1; n <= 7000; ++n) {
      SeedRow r = row(n);
      r.started_at =
          fmt::format("2026-01-01T{:02}:{:02}:{:02}.000Z", n / 3600, n / 60 % 60, n % 60);
      r.status_code = 500;
      r.host = n > 2000 ? "new.test" : "old.test";
      traffic_storage::testing::insert_row(c, r);
    }
    ASSERT_TRUE(c.exec(kTiming));
    ASSERT_TRUE(c.exec("COMMIT"));
  });
  const Json summary = value("get_traffic_summary", Json{{"top", 1}});
  EXPECT_EQ(summary["totalExchanges"], 7000);
  EXPECT_EQ(summary["sampledExchanges"], 5000);
  EXPECT_EQ(summary["sampleTruncated"], true);
  EXPECT_EQ(summary["serverErrors"], 5000);
  EXPECT_EQ(summary["failedRequests"].size(), 20u);
  EXPECT_EQ(summary["failedRequests"][0]["id"], id_of(7000));
  EXPECT_EQ(summary["topHosts"].size(), 1u);
  EXPECT_EQ(value("get_domain_summary"), (Json{{"new.test", 5000}}));
  SeedRow older = row(0);
  older.path = "/findme";
  older.started_at = "2025-01-01T00:00:00.000Z";
  seed(older);
  EXPECT_EQ(value("search_requests", Json{{"query", "findme"}}), Json::array());
}

TEST(TrafficSummary, TransferTotalsSaturate) {
  std::vector<traffic_storage::ExchangeSummary> window(2);
  for (auto& s : window) {
    s.state = "completed";
    s.upload_bytes = std::numeric_limits<std::uint64_t>::max() - 1;
    s.download_bytes = 3;
  }
  const Json summary = traffic_summary(window, 2, std::nullopt, 5);
  EXPECT_EQ(summary["totalUploadBytes"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(summary["totalDownloadBytes"], 6u);
  EXPECT_EQ(summary["topClients"], (Json::array({Json{{"client", "Other"}, {"count", 2}}})));
}

}  // namespace
}  // namespace tamberlow::mcp_server::stdio
