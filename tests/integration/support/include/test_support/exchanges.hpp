#pragma once

// Reading back what the engine recorded: the exchanges it announced, their stored bodies and the
// capture session's count.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::test_support {

// The next `count` distinct exchanges announced on `receiver`, each once it left the pending
// state, in the order they were announced; fewer when `timeout` passes first.
inline std::vector<traffic_model::TrafficExchange> finished_exchanges(
    proxy_core::ExchangeBroadcast::Channel& receiver, const traffic_storage::Storage& storage,
    std::size_t count, std::chrono::steady_clock::duration timeout) {
  std::vector<common::Uuid> ids;
  std::map<std::string, traffic_model::TrafficExchange> done;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    receiver.try_receive([&](boost::system::error_code, common::Uuid id) {
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    });
    for (const auto& id : ids) {
      if (done.contains(id.to_string())) continue;
      auto exchange = storage.get_exchange(id);
      if (exchange && exchange->state != traffic_model::ExchangeState::Pending) {
        done.emplace(id.to_string(), *exchange);
      }
    }
    if (ids.size() >= count && done.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<traffic_model::TrafficExchange> out;
  for (const auto& id : ids) {
    if (auto it = done.find(id.to_string()); it != done.end()) out.push_back(it->second);
  }
  return out;
}

// The stored bytes of a body, or a marker text saying why there are none.
inline std::string stored_body(const traffic_storage::Storage& storage,
                               const std::optional<traffic_model::BodyReference>& reference) {
  if (!reference) return "<none>";
  auto bytes = traffic_storage::read_body(storage, reference->id);
  if (!bytes) return "<unreadable: " + bytes.error().to_string() + ">";
  return std::string(bytes->begin(), bytes->end());
}

// The value of a recorded header, the first of that name in any letter case.
inline std::optional<std::string> header(const std::vector<traffic_model::HeaderEntry>& headers,
                                         std::string_view name) {
  if (auto value = traffic_model::find_header_value(headers, name)) return std::string(*value);
  return std::nullopt;
}

// The count a `SELECT count(*) AS n ...` query of the store gives, -1 when it cannot be read.
inline std::int64_t count_rows(const traffic_storage::Storage& storage, const std::string& sql) {
  auto connection = storage.connection();
  if (!connection) return -1;
  auto select = (*connection)->prepare(sql);
  if (!select || !*select->step()) return -1;
  return select->row().get_i64("n").value_or(-1);
}

inline constexpr std::string_view kCountPending =
    "SELECT count(*) AS n FROM traffic_exchanges WHERE state = 'pending'";

// The exchange count of the capture session `session_id`, 0 when it is not listed.
inline std::uint64_t session_exchange_count(const traffic_storage::Storage& storage,
                                            const common::Uuid& session_id) {
  auto sessions = storage.list_sessions(10);
  if (!sessions) return 0;
  for (const auto& session : *sessions) {
    if (session.id == session_id) return session.exchange_count;
  }
  return 0;
}

}  // namespace tamberlow::test_support
