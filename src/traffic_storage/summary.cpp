#include "tamberlow/traffic_storage/summary.hpp"
#include "tamberlow/traffic_storage/summary_values.hpp"

namespace tamberlow::traffic_storage {

namespace j = common::json;

std::expected<ExchangeQuery, j::JsonError> exchange_query_from_json(std::string_view text) {
  return j::from_text<ExchangeQuery>(text);
}

std::expected<ExchangeQuery, j::JsonError> exchange_query_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<ExchangeQuery>(value);
}

std::string serialize_exchange_summary(const ExchangeSummary& summary) {
  return j::to_text(summary);
}

std::string serialize_exchange_page(const ExchangePage& page) {
  return j::to_text(page);
}

std::string serialize_search_suggestions(const std::vector<SearchSuggestion>& suggestions) {
  return j::to_text(suggestions);
}

nlohmann::json exchange_summary_to_value(const ExchangeSummary& summary) {
  return nlohmann::json(j::to_value(summary));
}

nlohmann::json exchange_summary_to_value(std::span<const ExchangeSummary> summaries) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& summary : summaries) out.push_back(exchange_summary_to_value(summary));
  return out;
}

nlohmann::json exchange_page_to_value(const ExchangePage& page) {
  return nlohmann::json(j::to_value(page));
}

nlohmann::json counts_to_value(const std::map<std::string, std::uint64_t>& counts) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

}  // namespace tamberlow::traffic_storage
