#pragma once

// A store ready for a frame store: a capture session, one upgrade exchange and its open
// WebSocket session. For the frame store's tests and its benchmark.

#include <chrono>
#include <expected>
#include <string_view>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"

namespace tamberlow::traffic_storage::testing {

// The id of the open WebSocket session.
inline std::expected<common::Uuid, StorageError> seed_open_websocket_session(
    Storage& storage, std::string_view capture_name) {
  const auto now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
  auto capture = storage.create_session(capture_name);
  if (!capture) return std::unexpected(std::move(capture.error()));
  traffic_model::RequestRecord request;
  request.method = "GET";
  request.scheme = "http";
  request.host = "chat.example.test";
  request.port = 80;
  request.path = "/socket";
  request.http_version = "HTTP/1.1";
  auto exchange = traffic_model::TrafficExchange::create(capture->id, 1, std::move(request), now());
  if (auto saved = storage.save_exchange(exchange); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  WebSocketSession session;
  session.id = common::Uuid::v7();
  session.exchange_id = exchange.id;
  session.url = "ws://chat.example.test/socket";
  session.status = "open";
  session.opened_at = now();
  if (auto inserted = insert_websocket_session(storage, session); !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return session.id;
}

}  // namespace tamberlow::traffic_storage::testing
