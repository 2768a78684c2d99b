#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"
#include "tamberlow/commands/exchanges.hpp"
#include "tamberlow/commands/helpers.hpp"
#include "tamberlow/common/atomic_file.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace tm = traffic_model;
namespace ts = traffic_storage;
using tm::BodyKind;

// {ID}-style marks in an expected text replaced by the ids a run made.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& ids) {
  for (const auto& [mark, id] : ids) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), id);
    }
  }
  return text;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ExchangeCommandTest : public CommandTest {
 protected:
  ts::Storage& store() { return storage(); }

  tm::BodyReference body(const tm::TrafficExchange& exchange, BodyKind side, std::string_view bytes,
                         std::optional<std::string> type = std::nullopt) {
    auto stored = ts::store_body(store(), exchange.id, side, std::move(type), bytes);
    EXPECT_TRUE(stored) << stored.error().to_string();
    return stored ? *stored : tm::BodyReference{};
  }
  // The payload file of a stored body.
  fs::path body_file(const tm::BodyReference& reference) {
    auto relative = sqlite("SELECT file_path FROM traffic_bodies WHERE id = '" +
                           reference.id.to_string() + "';");
    auto resolved = state_->paths.resolve_relative(relative);
    EXPECT_TRUE(resolved) << relative;
    return resolved ? *resolved : fs::path{};
  }
  ipc::Answer read_body(const std::string& id) {
    return call("read_exchange_body", R"({"bodyId":")" + id + R"("})");
  }
};

TEST_F(ExchangeCommandTest, DetailOfAnInterceptedExchangeWithBodies) {
  const auto session = new_session();
  auto exchange = build_exchange(session, 1,
                                 {.path = "/items",
                                  .query = "a=1",
                                  .method = "POST",
                                  .status = 201,
                                  .content_type = "application/json",
                                  .user_agent = "curl/8.5.0",
                                  .second = 1});
  exchange.request.query_params = {{"a", "1"}};
  exchange.request.headers.push_back({"Content-Type", "text/plain"});
  exchange.request.headers_bytes = 120;
  exchange.response->status_text = "Created";
  exchange.response->headers_bytes = 80;
  exchange.timing.completed_at = exchange.timing.started_at + std::chrono::milliseconds(250);
  exchange.timing.duration_ms = 250;
  exchange.timing.ttfb_ms = 100;
  exchange.sizes = {.upload_bytes = 5, .download_bytes = 6};
  exchange.tls = tm::TlsInfo{
      .intercepted = true,
      .sni = "api.test",
      .version = "TLS 1.3",
      .cipher_suite = "TLS_AES_128_GCM_SHA256",
      .alpn = "http/1.1",
      .upstream_verified = true,
      .certificate = tm::CertificateView{.subject = "CN=api.test",
                                         .issuer = "CN=Local CA",
                                         .serial = "0a1b",
                                         .sha256_fingerprint = "ab:cd",
                                         .not_before = kFixtureStart,
                                         .not_after = kFixtureStart + std::chrono::hours(24)}};
  exchange.client_address = "127.0.0.1:50000";
  exchange.tags = {"slow", "auth"};
  ASSERT_TRUE(store().save_exchange(exchange));
  const auto request_body = body(exchange, BodyKind::Request, "hello", "text/plain");
  const auto response_body = body(exchange, BodyKind::Response, "world!", "application/json");

  const std::string expected = fill(
      R"({"id":"{ID}","sessionId":"{SESSION}","sequence":1,"protocol":"http/1.1",)"
      R"("request":{"method":"POST","scheme":"https","host":"api.test","port":443,"path":"/items",)"
      R"("queryString":"a=1","queryParams":[{"name":"a","value":"1"}],"httpVersion":"HTTP/1.1",)"
      R"("headers":[{"name":"User-Agent","value":"curl/8.5.0"},{"name":"Content-Type","value":"text/plain"}],)"
      R"("body":{"id":"{REQUEST}","kind":"request","contentType":"text/plain","sizeBytes":5,)"
      R"("capturedBytes":5,"truncated":false,)"
      R"("sha256":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"},"headersBytes":120},)"
      R"("response":{"status":201,"statusText":"Created","httpVersion":"HTTP/1.1",)"
      R"("headers":[{"name":"Content-Type","value":"application/json"}],)"
      R"("body":{"id":"{RESPONSE}","kind":"response","contentType":"application/json","sizeBytes":6,)"
      R"("capturedBytes":6,"truncated":false,)"
      R"("sha256":"711e9609339e92b03ddc0a211827dba421f38f9ed8b9d806e1ffdd8c15ffa03d"},)"
      R"("headersBytes":80,"contentType":"application/json"},)"
      R"("timing":{"startedAt":"2026-12-17T11:00:01Z","completedAt":"2026-12-17T11:00:01.250Z",)"
      R"("durationMs":250,"dnsMs":null,"connectMs":null,"tlsMs":null,"ttfbMs":100},)"
      R"("sizes":{"uploadBytes":5,"downloadBytes":6},)"
      R"("tls":{"intercepted":true,"sni":"api.test","version":"TLS 1.3",)"
      R"("cipherSuite":"TLS_AES_128_GCM_SHA256","alpn":"http/1.1","upstreamVerified":true,)"
      R"("certificate":{"subject":"CN=api.test","issuer":"CN=Local CA","serial":"0a1b",)"
      R"("sha256Fingerprint":"ab:cd","notBefore":"2026-12-17T11:00:00Z","notAfter":"2026-12-18T11:00:00Z"}},)"
      R"("websocket":null,"state":"completed","error":null,"clientAddress":"127.0.0.1:50000",)"
      R"("tags":["auth","slow"]})",
      {{"{ID}", exchange.id.to_string()},
       {"{SESSION}", session.to_string()},
       {"{REQUEST}", request_body.id.to_string()},
       {"{RESPONSE}", response_body.id.to_string()}});
  auto answer = call("get_exchange", R"({"exchangeId":")" + exchange.id.to_string() + R"("})");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.json, expected);
}

TEST_F(ExchangeCommandTest, DetailOfAFailedPlainExchangeWithoutResponse) {
  const auto session = new_session();
  auto exchange = save(session, {.scheme = "http",
                                 .host = "plain.test",
                                 .path = "/down",
                                 .status = std::nullopt,
                                 .state = tm::ExchangeState::Failed,
                                 .second = 2});
  exchange.error = "connection refused";
  ASSERT_TRUE(store().save_exchange(exchange));
  const std::string expected = fill(
      R"({"id":"{ID}","sessionId":"{SESSION}","sequence":1,"protocol":"http/1.1",)"
      R"("request":{"method":"GET","scheme":"http","host":"plain.test","port":80,"path":"/down",)"
      R"("queryString":"","queryParams":[],"httpVersion":"HTTP/1.1","headers":[],"body":null,)"
      R"("headersBytes":0},"response":null,)"
      R"("timing":{"startedAt":"2026-12-17T11:00:02Z","completedAt":null,"durationMs":null,)"
      R"("dnsMs":null,"connectMs":null,"tlsMs":null,"ttfbMs":null},)"
      R"("sizes":{"uploadBytes":0,"downloadBytes":0},"tls":null,"websocket":null,)"
      R"("state":"failed","error":"connection refused","clientAddress":null,"tags":[]})",
      {{"{ID}", exchange.id.to_string()}, {"{SESSION}", session.to_string()}});
  auto answer = call("get_exchange", R"({"exchangeId":")" + exchange.id.to_string() + R"("})");
  ASSERT_TRUE(answer.success) << answer.json;
  EXPECT_EQ(answer.json, expected);
}

TEST_F(ExchangeCommandTest, DetailRefusals) {
  const auto exchange = save(new_session(), {});
  const std::string id = exchange.id.to_string();
  ASSERT_EQ(call("delete_exchange", R"({"exchangeId":")" + id + R"("})").json, "true");
  ipc::expect_command_error(call("get_exchange", R"({"exchangeId":")" + id + R"("})"), "not_found",
                            "not found: exchange " + id + " was not found");
  ipc::expect_command_error(call("get_exchange", R"({"exchangeId":"x"})"), "invalid_argument",
                            "invalid exchange id");
}

TEST_F(ExchangeCommandTest, BodiesReadAsPaddedBase64) {
  const auto session = new_session();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"({"dataBase64":"","byteLength":0})"},
      {"a", R"({"dataBase64":"YQ==","byteLength":1})"},
      {"ab", R"({"dataBase64":"YWI=","byteLength":2})"},
      {"abc", R"({"dataBase64":"YWJj","byteLength":3})"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    const auto reference = body(save(session, {}), BodyKind::Request, bytes);
    EXPECT_EQ(read_body(reference.id.to_string()).json, expected);
  }
}

TEST_F(ExchangeCommandTest, BodyIdsInEveryFormAndTheirRefusals) {
  const auto reference = body(save(new_session(), {}), BodyKind::Response, "abc");
  const std::string id = reference.id.to_string();
  for (const std::string& form : {"{" + id + "}", "urn:uuid:" + id}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(read_body(form).json, R"({"dataBase64":"YWJj","byteLength":3})");
  }
  ipc::expect_command_error(read_body("0190A000-0000-7000-8000-0000000000AB"), "not_found",
                            "not found: body 0190a000-0000-7000-8000-0000000000ab was not found");
  ipc::expect_command_error(read_body("x"), "invalid_argument", "invalid body id");
}

TEST_F(ExchangeCommandTest, ChangedPayloadFilesAreRefused) {
  const auto session = new_session();
  const auto longer = body(save(session, {}), BodyKind::Request, "abc");
  std::ofstream(body_file(longer), std::ios::binary | std::ios::trunc) << "abcd";
  ipc::expect_command_error(
      read_body(longer.id.to_string()), "storage",
      "storage error: body " + longer.id.to_string() + " size does not match its metadata");
  const auto altered = body(save(session, {}), BodyKind::Request, "abc");
  std::ofstream(body_file(altered), std::ios::binary | std::ios::trunc) << "abd";
  ipc::expect_command_error(
      read_body(altered.id.to_string()), "storage",
      "storage error: body " + altered.id.to_string() + " failed its integrity check");
}

// "hello zstd" as one zstd frame.
constexpr std::array<unsigned char, 23> kZstdFrame = {
    0x28, 0xb5, 0x2f, 0xfd, 0x04, 0x58, 0x51, 0x00, 0x00, 0x68, 0x65, 0x6c,
    0x6c, 0x6f, 0x20, 0x7a, 0x73, 0x74, 0x64, 0xcf, 0xdb, 0x60, 0x9c};

TEST_F(ExchangeCommandTest, ZstdBodyIsDecodedOnlyWhenItsSideSaysZstd) {
  const std::string_view frame(reinterpret_cast<const char*>(kZstdFrame.data()), kZstdFrame.size());
  const auto session = new_session();
  auto encoded = build_exchange(session, 1, {});
  encoded.response->headers.push_back({"Content-Encoding", " ZSTD "});
  ASSERT_TRUE(store().save_exchange(encoded));
  // The request side of the same exchange carries no such header.
  const auto response = body(encoded, BodyKind::Response, frame);
  const auto request = body(encoded, BodyKind::Request, frame);
  EXPECT_EQ(read_body(response.id.to_string()).json,
            R"({"dataBase64":")" + common::base64_encode("hello zstd") + R"(","byteLength":10})");
  EXPECT_EQ(read_body(request.id.to_string()).json,
            R"({"dataBase64":")" + common::base64_encode(frame) + R"(","byteLength":23})");
}

// 2026-12-17T11:12:46.123Z on the state's clock.
class ExportTest : public ExchangeCommandTest {
 protected:
  ExportTest() {
    clock_ = std::make_shared<common::ManualClock>(
        common::Timestamp{std::chrono::seconds{1'797'505'966} + std::chrono::milliseconds{123}});
  }
  ipc::Answer export_body(const std::string& id, const std::string& kind) {
    return call("export_exchange_body",
                R"({"exchangeId":")" + id + R"(","kind":")" + kind + R"("})");
  }
  std::vector<fs::path> exports() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(state_->paths.exports))
      out.push_back(entry.path());
    return out;
  }
};

TEST_F(ExportTest, FileNamesFromHostSideAndClock) {
  const auto session = new_session();
  const std::string long_host = repeat("h", 253);
  struct Case {
    std::string host;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1-response-20261217T111246.123Z.bin"},
      {"b\u00fcro-1", "b_ro-1-response-20261217T111246.123Z.bin"},
      {long_host, repeat("h", 221) + "-response-20261217T111246.123Z.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto exchange = save(session, {.host = c.host});
    body(exchange, BodyKind::Response, "payload");
    auto answer = export_body(exchange.id.to_string(), "response");
    ASSERT_TRUE(answer.success) << answer.json;
    const fs::path expected = state_->paths.exports / c.name;
    EXPECT_EQ(answer.json, common::json::to_text(expected.string()));
    EXPECT_LE(c.name.size(), 255u);
    EXPECT_EQ(file_text(expected), "payload");
  }
}

TEST_F(ExportTest, ExportedBytesAreTheBodyReadsBytes) {
  const auto exchange = save(new_session(), {});
  const std::string bytes("\x00\xff binary \r\n", 12);
  const auto reference = body(exchange, BodyKind::Request, bytes);
  auto answer = export_body(exchange.id.to_string(), "request");
  ASSERT_TRUE(answer.success) << answer.json;
  auto read = ipc::expect_success(read_body(reference.id.to_string()));
  auto decoded = common::base64_decode(read["dataBase64"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(file_text(ipc::expect_success(answer).get<std::string>()), *decoded);
  EXPECT_EQ(*decoded, bytes);
}

TEST_F(ExportTest, Refusals) {
  const auto session = new_session();
  const auto unanswered = save(session, {.status = std::nullopt});
  body(unanswered, BodyKind::Request, "sent");
  const auto metadata_only = save(session, {});
  const std::string id = unanswered.id.to_string();
  struct Case {
    std::string id;
    std::string kind;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {id, "Response", "invalid_argument", "body kind must be request or response"},
      {id, " response", "invalid_argument", "body kind must be request or response"},
      {"x", "Response", "invalid_argument", "invalid exchange id"},
      {id, "response", "not_found", "this exchange has no captured body"},
      {metadata_only.id.to_string(), "request", "not_found", "this exchange has no captured body"},
      {"0190a000-0000-7000-8000-0000000000ab", "request", "not_found",
       "not found: exchange 0190a000-0000-7000-8000-0000000000ab was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.kind);
    ipc::expect_command_error(export_body(c.id, c.kind), c.code, c.message);
  }
  EXPECT_TRUE(exports().empty());
}

TEST_F(ExportTest, WriteFailuresLeaveNoFile) {
  const auto exchange = save(new_session(), {});
  body(exchange, BodyKind::Request, "payload");
  {
    // Part-way: the bytes are written, the sync fails.
    common::ScopedAtomicWriteFault fault(common::AtomicWriteStep::Sync);
    ipc::expect_command_error(export_body(exchange.id.to_string(), "request"), "export",
                              "Input/output error (os error 5)");
    EXPECT_TRUE(exports().empty());
  }
  fs::remove_all(state_->paths.exports);
  ipc::expect_command_error(export_body(exchange.id.to_string(), "request"), "export",
                            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(state_->paths.exports));
}

// An exchange with both bodies, tags, a WebSocket session with two kept frames and an analysis.
struct Full {
  tm::TrafficExchange exchange;
  std::vector<fs::path> files;  // bodies, then frame payloads
  common::Uuid websocket;
};

class DeletionTest : public ExchangeCommandTest {
 protected:
  Full full(const common::Uuid& session) {
    auto exchange = build_exchange(session, ++sequence_, {.user_agent = "curl/8.5.0"});
    exchange.tags = {"a", "b"};
    EXPECT_TRUE(store().save_exchange(exchange));
    Full out{exchange, {}, common::Uuid::v7()};
    out.files.push_back(body_file(body(exchange, BodyKind::Request, "up")));
    out.files.push_back(body_file(body(exchange, BodyKind::Response, "down")));
    EXPECT_TRUE(ts::insert_websocket_session(store(), {.id = out.websocket,
                                                       .exchange_id = exchange.id,
                                                       .url = "wss://api.test/ws",
                                                       .status = "open",
                                                       .opened_at = kFixtureStart}));
    for (const char* kept : {"ping", "pong"}) {
      const ts::WebSocketFrame frame{.id = common::Uuid::v7(),
                                     .websocket_session_id = out.websocket,
                                     .payload_size = 4,
                                     .captured_bytes = 4,
                                     .timestamp = kFixtureStart};
      const std::string_view bytes(kept);
      EXPECT_TRUE(ts::record_websocket_frame(
          store(), frame,
          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
      out.files.push_back(state_->paths.websocket / out.websocket.to_string() /
                          (frame.id.to_string() + ".bin"));
    }
    sqlite(
        "INSERT INTO ai_analyses (id, exchange_id, provider, model, severity, confidence, "
        "analysis_json, created_at) VALUES ('" +
        common::Uuid::v7().to_string() + "', '" + exchange.id.to_string() +
        "', 'p', 'm', 'low', 0.5, '{}', '2026-12-17T11:00:00.000Z');");
    for (const auto& file : out.files) EXPECT_TRUE(fs::exists(file)) << file;
    return out;
  }

  ipc::Answer remove(const std::string& id) {
    return call("delete_exchange", R"({"exchangeId":")" + id + R"("})");
  }
  std::string count(const common::Uuid& session) {
    return sqlite("SELECT exchange_count FROM sessions WHERE id = '" + session.to_string() + "';");
  }
  // Rows of every table that hangs off the exchange, in one line.
  std::string rows_of(const Full& f) {
    const std::string id = f.exchange.id.to_string();
    const std::string ws = f.websocket.to_string();
    return sqlite("SELECT (SELECT COUNT(*) FROM traffic_exchanges WHERE id = '" + id +
                  "') || (SELECT COUNT(*) FROM traffic_headers WHERE exchange_id = '" + id +
                  "') || (SELECT COUNT(*) FROM traffic_bodies WHERE exchange_id = '" + id +
                  "') || (SELECT COUNT(*) FROM traffic_tags WHERE exchange_id = '" + id +
                  "') || (SELECT COUNT(*) FROM websocket_sessions WHERE exchange_id = '" + id +
                  "') || (SELECT COUNT(*) FROM websocket_frames WHERE websocket_session_id = '" +
                  ws + "') || (SELECT COUNT(*) FROM ai_analyses WHERE exchange_id = '" + id +
                  "');");
  }
  std::vector<nlohmann::ordered_json> deletion_events() {
    return events_->payloads("traffic://exchange-deleted");
  }
};

TEST_F(DeletionTest, RowsFilesFoldersAndOneEventGo) {
  const auto session = new_session();
  const Full doomed = full(session);
  const Full kept = full(session);
  ASSERT_EQ(rows_of(doomed), "1122121");
  ASSERT_EQ(count(session), "2");
  const std::string id = doomed.exchange.id.to_string();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_EQ(remove(upper).json, "true");
  EXPECT_EQ(rows_of(doomed), "0000000");
  EXPECT_EQ(count(session), "1");
  for (const auto& file : doomed.files) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_FALSE(fs::exists(state_->paths.bodies / id));
  EXPECT_FALSE(fs::exists(state_->paths.websocket / doomed.websocket.to_string()));
  const auto event = nlohmann::ordered_json{{"exchangeId", id}};
  EXPECT_EQ(deletion_events(), std::vector{event});

  EXPECT_EQ(remove("{" + id + "}").json, "false");
  EXPECT_EQ(deletion_events(), (std::vector{event, event}));
  EXPECT_EQ(rows_of(kept), "1122121");
  for (const auto& file : kept.files) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(count(session), "1");
}

TEST_F(DeletionTest, RefusedEventIsLoggedAndTheDeletionStands) {
  const auto exchange = save(new_session(), {});
  const std::string id = exchange.id.to_string();
  auto sink = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  auto previous = common::log::set_sink(sink);
  events_->set_failure("window gone");
  auto answer = remove(id);
  events_->set_failure(std::nullopt);
  common::log::set_sink(previous);
  EXPECT_EQ(answer.json, "true");
  EXPECT_TRUE(deletion_events().empty());
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& record : sink->records()) {
    if (record.message == "could not emit exchange deletion event") {
      EXPECT_EQ(record.level, common::log::Level::Warn);
      fields = record.fields;
    }
  }
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"error", "window gone"},
                                                                      {"exchange_id", id}}));
}

TEST_F(DeletionTest, CountAtZeroStaysZero) {
  const auto session = new_session();
  const auto exchange = save(session, {});
  sqlite("UPDATE sessions SET exchange_count = 0;");
  EXPECT_EQ(remove(exchange.id.to_string()).json, "true");
  EXPECT_EQ(count(session), "0");
}

TEST_F(DeletionTest, MissingOrLinkedBodyFileStillDeletes) {
  const auto session = new_session();
  const Full gone = full(session);
  fs::remove(gone.files[0]);
  const Full linked = full(session);
  const fs::path outside = root_.string() + ".outside";
  std::ofstream(outside) << "keep";
  fs::remove(linked.files[0]);
  fs::create_symlink(outside, linked.files[0]);
  for (const Full* f : {&gone, &linked}) {
    EXPECT_EQ(remove(f->exchange.id.to_string()).json, "true");
    EXPECT_EQ(rows_of(*f), "0000000");
  }
  EXPECT_EQ(file_text(outside), "keep");
  fs::remove(outside);
}

TEST_F(DeletionTest, LockedDatabaseChangesNothing) {
  const Full f = full(new_session());
  const std::string base = root_.string();
  // The sqlite3 tool takes the write lock and keeps it until the release file appears.
  const std::string holder = fmt::format(
      "sh -c \"(echo 'BEGIN EXCLUSIVE; SELECT 1;'; while [ ! -e '{0}.release' ]; do sleep 0.05; "
      "done) | sqlite3 '{1}' > '{0}.locked'; echo > '{0}.finished'\" &",
      base, database());
  ASSERT_EQ(std::system(holder.c_str()), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (file_text(base + ".locked") != "1\n" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(file_text(base + ".locked"), "1\n");

  auto answer = remove(f.exchange.id.to_string());
  std::ofstream(base + ".release") << "";
  EXPECT_FALSE(answer.success);
  auto failure = common::json::parse_dynamic(answer.json);
  ASSERT_TRUE(failure) << answer.json;
  EXPECT_EQ((*failure)["code"], "storage") << answer.json;
  while (!fs::exists(base + ".finished") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rows_of(f), "1122121");
  for (const auto& file : f.files) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(deletion_events().empty());
  for (const char* suffix : {".release", ".locked", ".finished"}) fs::remove(base + suffix);
}

TEST(ExportName, HostFieldIsCutAfterReplacement) {
  // Each two-byte letter becomes one "_", so 300 of them give 300 "_" before the cut.
  EXPECT_EQ(commands::export_host_field(repeat("\u00fc", 300)), repeat("_", 221));
  EXPECT_EQ(commands::export_host_field("a b:c\xff\x80"
                                        "d"),
            "a_b_c_d");
}

}  // namespace
}  // namespace tamberlow::desktop::testing
