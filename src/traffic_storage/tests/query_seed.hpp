#pragma once

// Rows written straight into traffic_exchanges, so a test controls every listed column (stored
// NULLs, odd kinds and states) without going through the exchange writer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage::testing {

struct SeedRow {
  std::string id;
  std::string session_id;
  std::int64_t sequence = 1;
  std::string method = "GET";
  std::string scheme = "https";
  std::string host = "api.example.test";
  std::int64_t port = 443;
  std::string path = "/";
  std::string query_string;
  std::string protocol = "http/1.1";
  std::optional<std::int64_t> status_code = 200;
  std::optional<std::int64_t> duration_ms;
  std::int64_t upload_bytes = 0;
  std::int64_t download_bytes = 0;
  std::optional<std::string> content_type;
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::string content_kind = "other";
  std::string state = "completed";
  std::optional<std::string> error;
  std::int64_t is_websocket = 0;
  std::string started_at = "2026-01-01T00:00:00.000Z";
  std::optional<std::string> client_app;
  std::optional<std::string> user_agent;
};

inline constexpr std::string_view kInsertSeedRow =
    "INSERT INTO traffic_exchanges (id, session_id, sequence, method, scheme, host, port, path, "
    "query_string, protocol, status_code, duration_ms, upload_bytes, download_bytes, "
    "content_type, request_content_type, response_content_type, content_kind, state, error, "
    "is_websocket, started_at, client_app, user_agent, timing_json) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '{}')";

inline void insert_session(sql::Connection& connection, std::string_view id) {
  auto statement = connection.cached(
      "INSERT INTO sessions (id, name, started_at) VALUES (?, 'seeded', "
      "'2026-01-01T00:00:00.000Z')");
  ASSERT_TRUE(statement) << statement.error().to_string();
  ASSERT_TRUE((*statement)->bind(1, id));
  auto ran = (*statement)->run();
  ASSERT_TRUE(ran) << ran.error().to_string();
}

inline void insert_row(sql::Connection& connection, const SeedRow& r) {
  auto statement = connection.cached(kInsertSeedRow);
  ASSERT_TRUE(statement) << statement.error().to_string();
  sql::Statement& s = **statement;
  int i = 1;
  ASSERT_TRUE(s.bind(i++, r.id));
  ASSERT_TRUE(s.bind(i++, r.session_id));
  ASSERT_TRUE(s.bind(i++, r.sequence));
  ASSERT_TRUE(s.bind(i++, r.method));
  ASSERT_TRUE(s.bind(i++, r.scheme));
  ASSERT_TRUE(s.bind(i++, r.host));
  ASSERT_TRUE(s.bind(i++, r.port));
  ASSERT_TRUE(s.bind(i++, r.path));
  ASSERT_TRUE(s.bind(i++, r.query_string));
  ASSERT_TRUE(s.bind(i++, r.protocol));
  ASSERT_TRUE(s.bind(i++, r.status_code));
  ASSERT_TRUE(s.bind(i++, r.duration_ms));
  ASSERT_TRUE(s.bind(i++, r.upload_bytes));
  ASSERT_TRUE(s.bind(i++, r.download_bytes));
  ASSERT_TRUE(s.bind(i++, r.content_type));
  ASSERT_TRUE(s.bind(i++, r.request_content_type));
  ASSERT_TRUE(s.bind(i++, r.response_content_type));
  ASSERT_TRUE(s.bind(i++, r.content_kind));
  ASSERT_TRUE(s.bind(i++, r.state));
  ASSERT_TRUE(s.bind(i++, r.error));
  ASSERT_TRUE(s.bind(i++, r.is_websocket));
  ASSERT_TRUE(s.bind(i++, r.started_at));
  ASSERT_TRUE(s.bind(i++, r.client_app));
  ASSERT_TRUE(s.bind(i++, r.user_agent));
  auto ran = s.run();
  ASSERT_TRUE(ran) << ran.error().to_string();
}

}  // namespace tamberlow::traffic_storage::testing
