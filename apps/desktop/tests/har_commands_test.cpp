#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_fixture.hpp"
#include "tamberlow/commands/har.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/composer/har.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/query.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace har = composer::har;

std::string har_document(const std::vector<std::string>& urls) {
  std::string entries;
  for (const std::string& url : urls) {
    if (!entries.empty()) entries += ",";
    entries +=
        R"({"startedDateTime":"2024-05-01T08:00:00Z","time":5,"request":{"method":"POST",)"
        R"("url":")" +
        url +
        R"(","httpVersion":"HTTP/1.1","headers":[{"name":"Content-Type","value":"text/plain"}],)"
        R"("postData":{"mimeType":"text/plain","text":"ping"}},"response":{"status":200,)"
        R"("statusText":"OK","httpVersion":"HTTP/1.1","headers":[{"name":"Content-Type",)"
        R"("value":"application/json"}],"content":{"mimeType":"application/json",)"
        R"("text":"{\"ok\":true}"}}})";
  }
  return R"({"log":{"version":"1.2","creator":{"name":"t","version":"1"},"entries":[)" + entries +
         "]}}";
}

std::string payload(const std::string& document) {
  return R"({"payload":)" + common::json::to_text(document) + "}";
}

using HarCommandTest = CommandTest;

TEST_F(HarCommandTest, ARefusedDocumentStoresNothingAndMakesNoSession) {
  ipc::expect_command_error(
      call("import_har", payload(har_document({"http://a.test/1", "ftp://a.test/2"}))), "import",
      "invalid import: unsupported HAR URL scheme 'ftp'");
  EXPECT_TRUE(ipc::expect_success(call("list_sessions")).empty());
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM traffic_exchanges"), "0");
}

TEST_F(HarCommandTest, ImportStoresEveryEntryWithItsBodiesInAClosedSession) {
  auto answer = ipc::expect_success(
      call("import_har", payload(har_document({"http://a.test/1", "https://b.test/2?q=1"}))));
  EXPECT_EQ(answer["imported"], 2);
  EXPECT_EQ(answer["warnings"], nlohmann::ordered_json::array());
  const auto& session = answer["session"];
  EXPECT_TRUE(session["name"].get<std::string>().starts_with("HAR import "));
  EXPECT_TRUE(session["name"].get<std::string>().ends_with(" UTC"));
  EXPECT_TRUE(session["endedAt"].is_string());
  EXPECT_EQ(session["exchangeCount"], 2);

  auto id = common::Uuid::parse(session["id"].get<std::string>());
  ASSERT_TRUE(id);
  auto summaries = traffic_storage::list_exchange_summaries(storage(), *id, 10, 0);
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 2u);
  std::vector<std::uint64_t> sequences;
  for (const auto& summary : *summaries) {
    sequences.push_back(summary.sequence);
    auto exchange = storage().get_exchange(summary.id);
    ASSERT_TRUE(exchange);
    ASSERT_TRUE(exchange->request.body);
    EXPECT_EQ(exchange->request.body->content_type, "text/plain");
    auto request_body = traffic_storage::read_body(storage(), exchange->request.body->id);
    ASSERT_TRUE(request_body);
    EXPECT_EQ(std::string(request_body->begin(), request_body->end()), "ping");
    ASSERT_TRUE(exchange->response && exchange->response->body);
    EXPECT_EQ(exchange->response->body->content_type, "application/json");
  }
  // Newest first: the same start time, so by sequence.
  EXPECT_EQ(sequences, (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(HarCommandTest, StoreProblemsOfOneEntryAreWarnings) {
  {
    traffic_storage::ScopedBodyFileFault fault(traffic_storage::BodyFileStep::Write);
    auto answer =
        ipc::expect_success(call("import_har", payload(har_document({"http://a.test/1"}))));
    // Both bodies failed to store; the entry stays, without them.
    EXPECT_EQ(answer["imported"], 1);
    ASSERT_EQ(answer["warnings"].size(), 2u);
    EXPECT_TRUE(answer["warnings"][0].get<std::string>().starts_with("entry 1 request body: "));
    EXPECT_TRUE(answer["warnings"][1].get<std::string>().starts_with("entry 1 response body: "));
  }
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM traffic_exchanges"), "1");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM traffic_bodies"), "0");
}

TEST_F(HarCommandTest, AFailedFinalSaveLeavesTheEntryUncounted) {
  // The bodies only touch their own columns; the final save changes the state.
  sqlite(
      "CREATE TRIGGER refuse_final BEFORE UPDATE OF state ON traffic_exchanges "
      "BEGIN SELECT RAISE(ABORT, 'planted'); END;");
  auto answer = ipc::expect_success(call("import_har", payload(har_document({"http://a.test/1"}))));
  EXPECT_EQ(answer["imported"], 0);
  ASSERT_EQ(answer["warnings"].size(), 2u) << answer.dump();
  EXPECT_TRUE(answer["warnings"][0].get<std::string>().starts_with("entry 1 finalize: "));
  EXPECT_NE(answer["warnings"][0].get<std::string>().find("planted"), std::string::npos);
  EXPECT_EQ(answer["warnings"][1], "no HAR entries were imported");
  EXPECT_TRUE(answer["session"]["endedAt"].is_string());
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TAMBERLOW_FIXTURES_DIR "/har/") + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A page recorded by a real browser, imported by the command and read back through the
// commands the interface uses.
TEST_F(HarCommandTest, ABrowserRecordingReadsBackWithItsBodies) {
  const std::string recording = fixture("chromium.har");
  ASSERT_FALSE(recording.empty());
  auto answer = ipc::expect_success(call("import_har", payload(recording)));
  EXPECT_EQ(answer["imported"], 7);
  EXPECT_EQ(answer["warnings"], nlohmann::ordered_json::array());

  auto id = common::Uuid::parse(answer["session"]["id"].get<std::string>());
  ASSERT_TRUE(id);
  auto summaries = traffic_storage::list_exchange_summaries(storage(), *id, 10, 0);
  ASSERT_TRUE(summaries);
  ASSERT_EQ(summaries->size(), 7u);
  auto body_of = [&](const nlohmann::ordered_json& side) {
    auto text = ipc::expect_success(call(
        "read_exchange_body", R"({"bodyId":")" + side["body"]["id"].get<std::string>() + R"("})"));
    auto bytes = common::base64_decode(text["dataBase64"].get<std::string>());
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
  };
  std::map<std::string, nlohmann::ordered_json> by_path;
  for (const auto& summary : *summaries) {
    auto detail = ipc::expect_success(
        call("get_exchange", R"({"exchangeId":")" + summary.id.to_string() + R"("})"));
    const std::string path = detail["request"]["path"];
    by_path[path] = std::move(detail);
  }
  ASSERT_EQ(by_path.size(), 7u);
  EXPECT_EQ(body_of(by_path["/pixel.png"]["response"]), fixture("pixel.png"));
  EXPECT_EQ(body_of(by_path["/data.json"]["response"]), R"({"value":"from the server"})");
  const auto& post = by_path["/submit"];
  EXPECT_EQ(post["request"]["method"], "POST");
  EXPECT_EQ(post["request"]["body"]["contentType"], "application/json");
  EXPECT_EQ(body_of(post["request"]), R"({"hello":"world","n":1})");
  EXPECT_EQ(post["response"]["status"], 201);
  EXPECT_EQ(by_path["/redirect"]["response"]["status"], 302);
}

TEST_F(HarCommandTest, ExportRefusalsAndTheEmptySession) {
  ipc::expect_command_error(call("export_session_har", R"({"sessionId":"abc"})"),
                            "invalid_argument", "invalid session id");
  ipc::expect_command_error(call("export_exchange_har", R"({"exchangeId":"abc"})"),
                            "invalid_argument", "invalid exchange id");
  const std::string unknown = common::Uuid::v4().to_string();
  auto missing = call("export_exchange_har", R"({"exchangeId":")" + unknown + R"("})");
  ipc::expect_command_error(missing, "not_found",
                            "not found: exchange " + unknown + " was not found");

  auto text =
      ipc::expect_success(call("export_session_har", R"({"sessionId":")" + unknown + R"("})"));
  auto document = har::read_document(text.get<std::string>());
  ASSERT_TRUE(document) << document.error().message();
  EXPECT_TRUE(document->log.entries.empty());
  EXPECT_EQ(document->log.creator.name, "Tamberlow");
}

TEST_F(HarCommandTest, ExportsTheMostRecentFiveThousandNewestFirst) {
  const common::Uuid session = new_session();
  for (int i = 0; i < 6'000; ++i) {
    auto exchange = build_exchange(session, static_cast<std::uint64_t>(i + 1),
                                   {.path = "/" + std::to_string(i), .second = i});
    storage().save_exchange_async(exchange, [](auto) {});
  }
  // A synchronous save queues behind the others, so once it returns they are all written.
  save(session, {.path = "/last", .second = 6'000});
  // Five thousand loads under the sanitizers on a busy machine take a while.
  invoker_->set_deadline(std::chrono::minutes(5));
  auto text = ipc::expect_success(
      call("export_session_har", R"({"sessionId":")" + session.to_string() + R"("})"));
  auto document = har::read_document(text.get<std::string>());
  ASSERT_TRUE(document) << document.error().message();
  ASSERT_EQ(document->log.entries.size(), 5'000u);
  EXPECT_EQ(document->log.entries.front().request.url, "https://api.test/last");
  EXPECT_EQ(document->log.entries.back().request.url, "https://api.test/1001");
}

TEST_F(HarCommandTest, ExportFailsWholeOnABadBodyAndPastTheLimit) {
  auto imported =
      ipc::expect_success(call("import_har", payload(har_document({"http://a.test/1"}))));
  const std::string session = imported["session"]["id"];
  const std::string request = R"({"sessionId":")" + session + R"("})";
  const std::string whole = ipc::expect_success(call("export_session_har", request));

  {
    commands::ScopedHarExportLimit limit(whole.size() - 1);
    ipc::expect_command_error(call("export_session_har", request), "invalid_argument",
                              "invalid request: HAR document exceeds the 256 MiB limit; export "
                              "fewer exchanges");
  }

  const std::string file =
      sqlite("SELECT file_path FROM traffic_bodies WHERE direction = 'request'");
  std::ofstream(state_->paths.root / file, std::ios::binary | std::ios::trunc) << "pong";
  auto answer = call("export_session_har", request);
  ASSERT_TRUE(answer.answered);
  ASSERT_FALSE(answer.success);
  EXPECT_EQ(nlohmann::ordered_json::parse(answer.json)["code"], "storage") << answer.json;
}

// The first exchange written fails while the loaders are still reading the ones behind it.
TEST_F(HarCommandTest, ABadBodyAtTheHeadStopsALongExport) {
  const std::vector<std::string> urls(300, "http://a.test/n");
  auto imported = ipc::expect_success(call("import_har", payload(har_document(urls))));
  ASSERT_EQ(imported["imported"], 300);
  const std::string file = sqlite(
      "SELECT b.file_path FROM traffic_bodies b JOIN traffic_exchanges e ON e.id = b.exchange_id "
      "WHERE e.sequence = 300 AND b.direction = 'response'");
  std::ofstream(state_->paths.root / file, std::ios::binary | std::ios::trunc) << "{}";
  auto answer = call("export_session_har",
                     R"({"sessionId":")" + imported["session"]["id"].get<std::string>() + R"("})");
  ASSERT_TRUE(answer.answered);
  ASSERT_FALSE(answer.success);
  EXPECT_EQ(nlohmann::ordered_json::parse(answer.json)["code"], "storage") << answer.json;
}

// More body bytes than the loaders may hold ahead of the writer, over more exchanges than one
// loader takes at a time: the loaders wait for room mid-chunk and the document still comes whole
// and in list order.
TEST_F(HarCommandTest, BodiesPastTheReadAheadWindowExportWholeAndInOrder) {
  const common::Uuid session = new_session();
  constexpr int kExchanges = 48;
  constexpr std::size_t kBodyBytes = 512 * 1024;
  std::vector<common::Uuid> ids;
  for (int i = 0; i < kExchanges; ++i) {
    auto exchange = save(session, {.path = "/" + std::to_string(i), .second = i});
    auto body = traffic_storage::store_body(
        storage(), exchange.id, traffic_model::BodyKind::Response, "text/plain",
        std::string(kBodyBytes, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(body) << body.error().to_string();
    exchange.response->body = *body;
    ASSERT_TRUE(storage().save_exchange(exchange));
    ids.push_back(exchange.id);
  }
  std::string text;
  auto written =
      commands::write_exchanges_har(storage(), ids, har::string_sink(text), std::nullopt);
  ASSERT_TRUE(written) << written.error().message;
  auto document = har::read_document(text);
  ASSERT_TRUE(document) << document.error().message();
  ASSERT_EQ(document->log.entries.size(), ids.size());
  for (int i = 0; i < kExchanges; ++i) {
    const har::HarEntry& entry = document->log.entries[static_cast<std::size_t>(i)];
    EXPECT_EQ(entry.request.url, "https://api.test/" + std::to_string(i));
    EXPECT_EQ(entry.response.content.text, std::string(kBodyBytes, static_cast<char>('a' + i % 26)))
        << i;
  }
}

}  // namespace
}  // namespace tamberlow::desktop::testing
