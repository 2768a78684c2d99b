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
#include "tamberlow/traffic_rules/rules.hpp"

namespace tamberlow::proxy_core {

using MockPlan = traffic_rules::MockPlan;

// Names the engine frames itself: compared ASCII-lower-cased, not trimmed.
bool is_mock_managed_header(std::string_view name);

// A rule's response header rewrites on the proxy's own answer, in order: a value sets the first
// header of the name in place (or appends one), no value removes every one. Operations on
// content-type, content-length and transfer-encoding are skipped: the answer frames those itself.
void apply_mock_header_ops(std::vector<traffic_rules::RuleHeader>& headers,
                           std::span<const HeaderOp> ops);

// The answer a request plan ended by a block, a mock, a local file or a rule error gives in place
// of the upstream's, with the plan's response header rewrites applied (never to a block); none
// when the request goes on.
std::optional<MockPlan> rule_answer(const traffic_rules::RequestRulePlan& plan);

// Waits the plan's delay (at most 60 s), refuses a status outside 200 to 999 (a 1xx would leave
// the client waiting for a final answer), records the exchange as completed with the mocked
// response unless its host is excluded from capture, and returns the response. The response is
// built before anything is saved, so a plan that cannot be served leaves no completed row.
boost::asio::awaitable<std::expected<OutgoingResponse, ProxyError>> respond_with_mock(
    traffic_model::TrafficExchange exchange, MockPlan plan, std::shared_ptr<EngineShared> shared);

}  // namespace tamberlow::proxy_core
