#pragma once

// A store seeded in bulk for the list benchmarks: ROWS exchanges in ten capture sessions, every
// derived column computed by the writer's own classifiers.

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/classification.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace bench {

namespace ts = tamberlow::traffic_storage;
using tamberlow::common::Uuid;

constexpr int kSessions = 10;

constexpr std::array<const char*, 6> kMethods = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
constexpr std::array<int, 10> kStatuses = {200, 200, 200, 201, 204, 301, 304, 404, 429, 503};
constexpr std::array<const char*, 8> kResponseTypes = {"application/json; charset=utf-8",
                                                       "text/html; charset=utf-8",
                                                       "image/png",
                                                       "application/javascript",
                                                       "text/css",
                                                       "application/xml",
                                                       "application/graphql+json",
                                                       "application/octet-stream"};
constexpr std::array<const char*, 6> kUserAgents = {
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "curl/8.5.0",
    "python-requests/2.31.0",
    "PostmanRuntime/7.36.0",
    "Go-http-client/2.0"};

// One row per exchange, every derived column computed by the writer's own classifiers; the n-th
// starts n * 37 ms after `start`, and so do the sessions.
inline void seed(
    const ts::Storage& storage, std::size_t rows, std::vector<std::string>& sessions,
    tamberlow::common::Timestamp start = tamberlow::common::ManualClock::kDefaultStart) {
  auto connection = storage.connection();
  if (!connection) std::abort();
  ts::sql::Connection& c = **connection;
  if (!c.exec("BEGIN")) std::abort();
  for (int i = 0; i < kSessions; ++i) {
    sessions.push_back(Uuid::v7().to_string());
    auto s = c.prepare("INSERT INTO sessions (id, name, started_at) VALUES (?, 'bench', ?)");
    if (!s || !s->bind(1, sessions.back()) || !s->bind(2, ts::format_time(start)) || !s->run()) {
      std::abort();
    }
  }
  auto insert = c.prepare(
      "INSERT INTO traffic_exchanges (id, session_id, sequence, method, scheme, host, port, path, "
      "query_string, protocol, status_code, duration_ms, upload_bytes, download_bytes, "
      "content_type, request_content_type, response_content_type, content_kind, state, "
      "is_websocket, started_at, user_agent, client_app, timing_json) VALUES (?, ?, ?, ?, ?, ?, "
      "?, ?, ?, 'http/1.1', ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, '{}')");
  if (!insert) std::abort();
  for (std::size_t n = 0; n < rows; ++n) {
    ts::sql::Statement& s = *insert;
    s.reset();
    const std::string host = fmt::format("svc{}.example{}.test", n % 50, n % 4);
    const std::string path = fmt::format("/v1/items/{}", n);
    const std::string query = n % 3 == 0 ? fmt::format("page={}", n % 17) : std::string();
    const char* method = kMethods[n % kMethods.size()];
    const bool failed = n % 97 == 0;
    const std::optional<std::int64_t> status =
        failed ? std::nullopt : std::optional<std::int64_t>(kStatuses[n % kStatuses.size()]);
    const std::optional<std::string> request_type =
        method[0] == 'P' ? ts::normalize_content_type("application/json") : std::nullopt;
    const std::optional<std::string> response_type =
        failed ? std::nullopt : ts::normalize_content_type(kResponseTypes[n % 8]);
    const std::optional<std::string> summary_type = response_type ? response_type : request_type;
    const std::string_view kind =
        ts::content_kind(request_type, response_type, summary_type, path, query);
    const std::string agent = kUserAgents[n % kUserAgents.size()];
    int i = 1;
    const bool ok = s.bind(i++, Uuid::v7().to_string()) && s.bind(i++, sessions[n % kSessions]) &&
                    s.bind(i++, static_cast<std::int64_t>(n / kSessions + 1)) &&
                    s.bind(i++, std::string_view(method)) &&
                    s.bind(i++, std::string_view(n % 5 == 0 ? "http" : "https")) &&
                    s.bind(i++, host) && s.bind(i++, std::int64_t{n % 5 == 0 ? 80 : 443}) &&
                    s.bind(i++, path) && s.bind(i++, query) && s.bind(i++, status) &&
                    s.bind(i++, static_cast<std::int64_t>(n % 900)) &&
                    s.bind(i++, static_cast<std::int64_t>(n % 2048)) &&
                    s.bind(i++, static_cast<std::int64_t>(n % 65536)) &&
                    s.bind(i++, summary_type) && s.bind(i++, request_type) &&
                    s.bind(i++, response_type) && s.bind(i++, kind) &&
                    s.bind(i++, std::string_view(failed ? "failed" : "completed")) &&
                    s.bind(i++, ts::format_time(start + std::chrono::milliseconds(n * 37))) &&
                    s.bind(i++, agent) && s.bind(i++, ts::classify_client_app(agent)) && s.run();
    if (!ok) std::abort();
  }
  // No ANALYZE: the application never runs it, so the planner works without statistics here too.
  if (!c.exec("COMMIT")) std::abort();
  // The writer indexes finished rows for the search as they are saved.
  if (!ts::index_search_queue(c)) std::abort();
}

}  // namespace bench
