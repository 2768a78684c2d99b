#pragma once

// The exchange the store benchmarks save: a request with ten headers, then its final state with a
// 2 KiB JSON answer.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace bench_store {

namespace tm = tamberlow::traffic_model;

inline tm::TrafficExchange make_exchange(const tamberlow::common::Uuid& session,
                                         std::uint64_t sequence) {
  tm::RequestRecord request;
  request.method = "GET";
  request.scheme = "https";
  request.host = "api.example.test";
  request.port = 443;
  request.path = "/v1/items/" + std::to_string(sequence);
  request.query_string = "page=2&sort=name";
  request.query_params = {{"page", "2"}, {"sort", "name"}};
  request.http_version = "HTTP/1.1";
  request.headers.push_back({"User-Agent", "Mozilla/5.0 Chrome/120.0 Safari/537.36"});
  for (int i = 1; i < 10; ++i) {
    request.headers.push_back({fmt::format("X-Request-Header-{}", i), "some header value"});
  }
  request.headers_bytes = 400;
  return tm::TrafficExchange::create(
      session, sequence, std::move(request),
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

inline void finish(tm::TrafficExchange& ex) {
  tm::ResponseRecord response;
  response.status = 200;
  response.status_text = "OK";
  response.http_version = "HTTP/1.1";
  response.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  for (int i = 1; i < 10; ++i) {
    response.headers.push_back({fmt::format("X-Response-Header-{}", i), "another header value"});
  }
  response.headers_bytes = 450;
  response.content_type = "application/json; charset=utf-8";
  ex.response = std::move(response);
  ex.state = tm::ExchangeState::Completed;
  ex.timing.completed_at = ex.timing.started_at + std::chrono::milliseconds(12);
  ex.timing.duration_ms = 12;
  ex.sizes = {0, 2048};
}

}  // namespace bench_store
