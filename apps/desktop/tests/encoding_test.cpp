#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/ipc/test_invoker.hpp"
#include "tamberlow/proxy_core/status.hpp"
#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/cleanup.hpp"
#include "tamberlow/traffic_storage/saved_filters.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/stats.hpp"
#include "tamberlow/traffic_storage/summary.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"

namespace tamberlow::commands {
namespace {

using boost::asio::awaitable;
using ipc::Context;
using ipc::RawJson;
using ipc::Result;
using nlohmann::ordered_json;
namespace ts = traffic_storage;

common::Timestamp at(std::string_view text) {
  return *common::parse_rfc3339_checked(text);
}

// Record arguments read by their declarations, answered back as written.
class RecordArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    ipc::CommandRegistry registry;
    registry.add_async(
        "list_exchanges", ipc::arguments(ipc::record<ts::ExchangeQuery>("query")),
        [](Context&, ts::ExchangeQuery query) -> awaitable<Result<ts::ExchangeQuery>> {
          co_return query;
        });
    registry.add_async(
        "save_saved_filter", ipc::arguments(ipc::record<ts::SavedFilterInput>("input")),
        [](Context&, ts::SavedFilterInput input) -> awaitable<Result<ts::SavedFilterInput>> {
          co_return input;
        });
    registry.add_async("save_settings",
                       ipc::arguments(ipc::record<shared_types::AppSettings>("settings")),
                       [](Context&, shared_types::AppSettings settings)
                           -> awaitable<Result<shared_types::AppSettings>> { co_return settings; });
    invoker_.install(std::move(registry));
  }
  ipc::TestInvoker invoker_;
};

TEST_F(RecordArguments, ReadingFailuresNameTheOneProblem) {
  struct Case {
    std::string command;
    std::string key;
    std::string value;
    std::string error;
  };
  const std::string nine_nulls = "null,null,null,null,null,null,null,null,null";
  const Case cases[] = {
      {"save_saved_filter", "input", R"({"filter":{}})", "missing field `name`"},
      {"list_exchanges", "query", R"({"search":"a","search":"b"})", "duplicate field `search`"},
      {"list_exchanges", "query", "[null]",
       "invalid length 1, expected struct ExchangeQuery with 9 elements"},
      {"save_saved_filter", "input", R"([null,"n"])",
       "invalid length 2, expected struct SavedFilterInput with 3 elements"},
      {"list_exchanges", "query", "[" + nine_nulls + ",null]",
       "invalid length 10, expected fewer elements in array"},
      {"save_settings", "settings", "[1,false,{},{},{},{},{},{},null]",
       "invalid length 9, expected fewer elements in array"},
      {"save_settings", "settings", R"({"general":{"theme":"Dark"}})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {"save_settings", "settings", R"({"network":null})",
       "invalid type: unit value, expected struct NetworkSettings"},
      {"save_settings", "settings", R"({"proxy":{"listenPort":70000}})",
       "invalid value: integer `70000`, expected u16"},
      {"list_exchanges", "query", R"({"sessionId":"nope"})",
       "UUID parsing failed: invalid length: expected 32 or 36 characters, found 4"},
      {"list_exchanges", "query", R"({"sessionId":5})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {"list_exchanges", "query", R"("q")",
       R"(invalid type: string "q", expected struct ExchangeQuery)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ipc::expect_failure_string(
        invoker_.call(c.command, "{" + common::json::to_text(c.key) + ":" + c.value + "}"),
        "invalid args `" + c.key + "` for command `" + c.command + "`: " + c.error);
  }
}

TEST_F(RecordArguments, UnknownMembersAreIgnored) {
  auto query = ipc::expect_success(invoker_.call(
      "list_exchanges", R"({"query":{"zzz":[1],"search":"a","sessionId":null},"extra":true})"));
  EXPECT_EQ(query["search"], "a");
  EXPECT_EQ(query["sessionId"], nullptr);
  auto settings = ipc::expect_success(
      invoker_.call("save_settings", R"({"settings":{"general":{"theme":"light","x":1}}})"));
  EXPECT_EQ(settings["general"]["theme"], "light");
  EXPECT_EQ(settings["proxy"]["listenPort"], 9090);
}

// The writer's rules as the interface receives them.
TEST(Answers, EscapingFloatsAndTimes) {
  ipc::TestInvoker invoker;
  ipc::CommandRegistry registry;
  registry.add_async("get_cleanup_status", ipc::arguments(),
                     [](Context&) -> awaitable<Result<std::string>> {
                       co_return std::string("q\"b\\n\nt\t\x01 \xc3\xa9/\x7f");
                     });
  registry.add_async("reset_settings", ipc::arguments(),
                     [](Context&) -> awaitable<Result<shared_types::AppSettings>> {
                       shared_types::AppSettings settings;
                       settings.network.packet_loss_percent = std::nanf("");
                       co_return settings;
                     });
  registry.add_async("list_sessions", ipc::arguments(), [](Context&) -> awaitable<Result<RawJson>> {
    std::vector<ts::Session> sessions(2);
    sessions[0].name = "whole";
    sessions[0].started_at = at("2026-01-31T12:00:00Z");
    sessions[1].name = "half";
    sessions[1].started_at = at("2026-01-31T12:00:00.5Z");
    sessions[1].ended_at = at("2026-01-31T12:00:01.000250Z");
    co_return RawJson{ts::serialize_session_list(sessions)};
  });
  invoker.install(std::move(registry));

  EXPECT_EQ(invoker.call("get_cleanup_status").json, "\"q\\\"b\\\\n\\nt\\t\\u0001 \xc3\xa9/\x7f\"");
  auto settings = ipc::expect_success(invoker.call("reset_settings"));
  EXPECT_EQ(settings["network"]["packetLossPercent"], nullptr);
  EXPECT_EQ(invoker.call("list_sessions").json,
            R"([{"id":"00000000-0000-0000-0000-000000000000","name":"whole",)"
            R"("startedAt":"2026-01-31T12:00:00Z","endedAt":null,"exchangeCount":0,"notes":null},)"
            R"({"id":"00000000-0000-0000-0000-000000000000","name":"half",)"
            R"("startedAt":"2026-01-31T12:00:00.500Z","endedAt":"2026-01-31T12:00:01.000250Z",)"
            R"("exchangeCount":0,"notes":null}])");
}

std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Every result record that exists, written as its command answers it, against the member order
// the interface reads.
TEST(Answers, MemberOrderOfResultRecords) {
  using Keys = std::vector<std::string>;
  ts::ExchangePage page;
  page.rows.emplace_back();
  ts::SavedFilter saved_filter;
  traffic_model::TrafficExchange exchange;
  exchange.response.emplace();
  exchange.tls.emplace();
  exchange.tls->certificate.emplace();
  exchange.websocket.emplace();
  std::string cleanup;
  ts::serialize_cleanup_result(ts::CleanupResult{}, cleanup);
  std::vector<ts::WebSocketSession> websocket_sessions(1);
  std::vector<ts::WebSocketFrame> frames(1);

  struct Case {
    std::string record;
    std::string json;
    std::vector<std::string> path;  // members to descend before comparing
    Keys expected;
  };
  const Keys summary = {"id",
                        "sessionId",
                        "sequence",
                        "method",
                        "scheme",
                        "host",
                        "port",
                        "path",
                        "queryString",
                        "protocol",
                        "statusCode",
                        "durationMs",
                        "uploadBytes",
                        "downloadBytes",
                        "contentType",
                        "requestContentType",
                        "responseContentType",
                        "contentKind",
                        "state",
                        "error",
                        "isWebsocket",
                        "startedAt",
                        "clientApp",
                        "userAgent"};
  const std::string page_json = ts::serialize_exchange_page(page);
  const std::string settings_json = common::json::to_text(shared_types::AppSettings{});
  const std::string detail_json = traffic_model::exchange_detail_json(exchange);
  const Case cases[] = {
      {"ExchangeSummary", ts::serialize_exchange_summary(ts::ExchangeSummary{}), {}, summary},
      {"ExchangePage", page_json, {}, {"rows", "total", "offset", "limit", "hasMore", "facets"}},
      {"ExchangePage row", page_json, {"rows", "0"}, summary},
      {"ExchangeFacets",
       page_json,
       {"facets"},
       {"total", "transports", "contents", "statuses", "apps", "domains"}},
      {"Session",
       ts::serialize_session(ts::Session{}),
       {},
       {"id", "name", "startedAt", "endedAt", "exchangeCount", "notes"}},
      {"StorageStats",
       ts::serialize_storage_stats(ts::StorageStats{}),
       {},
       {"exchanges", "sessions", "storedBodies", "bodyBytes", "websocketBytes", "payloadBytes",
        "databaseBytes", "captureLimitBytes"}},
      {"CleanupResult",
       cleanup,
       {},
       {"ranAt", "retentionDays", "storageLimitBytes", "expiredExchanges", "expiredSessions",
        "budgetExchanges", "removedBodyFiles", "removedWebsocketFiles", "orphanFiles",
        "orphanBytes", "fileErrors", "bytesFreed", "payloadBytesBefore", "payloadBytesAfter"}},
      {"SavedFilter",
       ts::serialize_saved_filter(saved_filter),
       {},
       {"id", "name", "filter", "createdAt"}},
      {"SavedFilter filter",
       ts::serialize_saved_filter(saved_filter),
       {"filter"},
       {"search", "transport", "content", "status", "app", "domain"}},
      {"WebSocketSession",
       ts::serialize_websocket_sessions(websocket_sessions),
       {"0"},
       {"id", "exchangeId", "url", "protocol", "status", "openedAt", "closedAt", "closeCode",
        "closeReason", "frameCount", "bytesIn", "bytesOut"}},
      {"WebSocketFrame",
       ts::serialize_websocket_frames(frames),
       {"0"},
       {"id", "websocketSessionId", "direction", "kind", "payloadSize", "capturedBytes",
        "truncated", "preview", "payloadRef", "timestamp"}},
      {"ProxyStatus",
       proxy_core::to_json(proxy_core::ProxyStatus{}),
       {},
       {"state", "implemented", "listenAddress", "activeConnections", "startedAt", "lastError",
        "note"}},
      {"AppSettings",
       settings_json,
       {},
       {"version", "onboardingCompleted", "general", "proxy", "capture", "tls", "integrations",
        "network"}},
      {"GeneralSettings",
       settings_json,
       {"general"},
       {"theme", "language", "notifications", "minimizeToTray", "launchAtStartup"}},
      {"ProxySettings",
       settings_json,
       {"proxy"},
       {"listenHost", "listenPort", "maxConnections", "idleTimeoutSecs", "requestTimeoutSecs",
        "upstreamConnectTimeoutSecs", "bypassHosts"}},
      {"CaptureSettings",
       settings_json,
       {"capture"},
       {"bodyLimitBytes", "metadataOnly", "retentionDays", "storageLimitBytes",
        "eventQueueCapacity", "excludedHosts"}},
      {"TlsSettings", settings_json, {"tls"}, {"interceptHttps", "excludedHosts"}},
      {"IntegrationSettings",
       settings_json,
       {"integrations"},
       {"autoEnableSystemProxy", "systemProxyConsent", "autoStartCapture",
        "autoConfigureIosSimulators", "autoConfigureAndroidEmulators"}},
      {"NetworkSettings",
       settings_json,
       {"network"},
       {"enabled", "bandwidthKbps", "latencyMs", "packetLossPercent"}},
      {"exchange detail",
       detail_json,
       {},
       {"id", "sessionId", "sequence", "protocol", "request", "response", "timing", "sizes", "tls",
        "websocket", "state", "error", "clientAddress", "tags"}},
      {"exchange detail request",
       detail_json,
       {"request"},
       {"method", "scheme", "host", "port", "path", "queryString", "queryParams", "httpVersion",
        "headers", "body", "headersBytes"}},
      {"exchange detail response",
       detail_json,
       {"response"},
       {"status", "statusText", "httpVersion", "headers", "body", "headersBytes", "contentType"}},
      {"TimingInfo",
       detail_json,
       {"timing"},
       {"startedAt", "completedAt", "durationMs", "dnsMs", "connectMs", "tlsMs", "ttfbMs"}},
      {"exchange detail sizes", detail_json, {"sizes"}, {"uploadBytes", "downloadBytes"}},
      {"TlsInfo",
       detail_json,
       {"tls"},
       {"intercepted", "sni", "version", "cipherSuite", "alpn", "upstreamVerified", "certificate"}},
      {"CertificateView",
       detail_json,
       {"tls", "certificate"},
       {"subject", "issuer", "serial", "sha256Fingerprint", "notBefore", "notAfter"}},
      {"WebSocketUpgrade", detail_json, {"websocket"}, {"requested", "accepted", "subprotocol"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    auto value = common::json::parse_dynamic(c.json);
    ASSERT_TRUE(value) << c.json;
    const ordered_json* node = &*value;
    for (const std::string& step : c.path) {
      node = node->is_array() ? &node->at(std::stoul(step)) : &node->at(step);
    }
    EXPECT_EQ(keys(*node), c.expected) << c.json;
  }
}

TEST(Answers, FailureValueIsCodeThenMessageOnly) {
  ipc::TestInvoker invoker;
  ipc::CommandRegistry registry;
  registry.add_async("get_exchange", ipc::arguments(ipc::text("exchangeId")),
                     [](Context&, std::string) -> awaitable<Result<bool>> {
                       co_return std::unexpected(shared_types::CommandError::from(
                           shared_types::AppError::not_found("exchange \"1\" was not found")));
                     });
  invoker.install(std::move(registry));
  auto answer = invoker.call("get_exchange", R"({"exchangeId":"1"})");
  EXPECT_FALSE(answer.success);
  EXPECT_EQ(answer.json,
            R"({"code":"not_found","message":"not found: exchange \"1\" was not found"})");
}

}  // namespace
}  // namespace tamberlow::commands
