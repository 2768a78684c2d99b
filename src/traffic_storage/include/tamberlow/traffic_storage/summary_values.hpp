#pragma once

// The list records as values whose objects list their members in ascending byte order (the MCP
// server's form); a list becomes an array in list order.

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberlow/traffic_storage/summary.hpp"

namespace tamberlow::traffic_storage {

nlohmann::json exchange_summary_to_value(const ExchangeSummary& summary);
nlohmann::json exchange_summary_to_value(std::span<const ExchangeSummary> summaries);
nlohmann::json exchange_page_to_value(const ExchangePage& page);
// An object from key to count, in ascending byte order of the keys.
nlohmann::json counts_to_value(const std::map<std::string, std::uint64_t>& counts);

}  // namespace tamberlow::traffic_storage
