#include "tamberlow/traffic_storage/summary.hpp"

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

}  // namespace tamberlow::traffic_storage
