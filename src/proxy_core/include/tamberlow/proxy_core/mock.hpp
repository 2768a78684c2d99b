#pragma once

// Responses the proxy serves itself: rule mocks and local files, blocks, rule errors, interceptor
// refusals and breakpoint aborts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::proxy_core {

struct MockPlan {
  // What produced the response: a rule's name or a fixed label.
  std::string rule;
  std::optional<common::Uuid> rule_id;
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// Names the engine frames itself: compared ASCII-lower-cased, not trimmed.
bool is_mock_managed_header(std::string_view name);

// The plan's headers with each operation applied in order; managed names are left alone.
std::vector<std::pair<std::string, std::string>> apply_mock_header_ops(
    std::vector<std::pair<std::string, std::string>> headers, std::span<const HeaderOp> ops);

// Waits the plan's delay (at most 60 s), records the exchange as completed with the mocked
// response unless its host is excluded from capture, and returns the response. The response is
// built before anything is saved, so a plan that cannot be served leaves no completed row.
boost::asio::awaitable<std::expected<OutgoingResponse, ProxyError>> respond_with_mock(
    traffic_model::TrafficExchange exchange, MockPlan plan, std::shared_ptr<EngineShared> shared);

}  // namespace tamberlow::proxy_core
