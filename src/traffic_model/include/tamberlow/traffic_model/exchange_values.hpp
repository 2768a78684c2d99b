#pragma once

// Parts of an exchange's detail form as values whose objects list their members in ascending
// byte order (the MCP server's form).

#include <nlohmann/json.hpp>

#include "tamberlow/traffic_model/connection.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::traffic_model {

// {"completedAt", "connectMs", "dnsMs", "durationMs", "startedAt", "tlsMs", "ttfbMs"}, absent
// values null.
nlohmann::json timing_info_to_value(const TimingInfo& timing);
// {"downloadBytes", "uploadBytes"}.
nlohmann::json transfer_sizes_to_value(const TransferSizes& sizes);
// "pending", "completed", "failed", "blocked", "dropped" or "incomplete".
nlohmann::json exchange_state_to_value(ExchangeState state);

}  // namespace tamberlow::traffic_model
