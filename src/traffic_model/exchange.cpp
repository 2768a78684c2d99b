#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_model/exchange_values.hpp"

#include <utility>

#include "json_forms_internal.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::traffic_model {
namespace {

template <class E>
std::string_view enum_text(E value) {
  constexpr auto desc = json_enum(j::Tag<E>{});
  for (std::size_t i = 0; i < desc.values.size(); ++i) {
    if (desc.values[i] == value) return desc.names[i];
  }
  return {};
}

template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  constexpr auto desc = json_enum(j::Tag<E>{});
  for (std::size_t i = 0; i < desc.names.size(); ++i) {
    if (desc.names[i] == text) return desc.values[i];
  }
  return std::nullopt;
}

}  // namespace

std::string RequestRecord::url() const {
  const std::uint16_t default_port = common::ascii_iequals(scheme, "https") ? 443 : 80;
  std::string out;
  out.reserve(scheme.size() + 3 + host.size() + 6 + path.size() + 1 + query_string.size());
  out += scheme;
  out += "://";
  out += host;
  if (port != default_port) {
    out += ':';
    out += std::to_string(port);
  }
  out += path;
  if (!query_string.empty()) {
    out += '?';
    out += query_string;
  }
  return out;
}

std::optional<std::string_view> RequestRecord::content_type() const {
  return find_header_value(headers, "content-type");
}

TrafficExchange TrafficExchange::create(Uuid session_id, std::uint64_t sequence,
                                        RequestRecord request, Timestamp started_at) {
  TrafficExchange exchange;
  exchange.id = Uuid::v7();
  exchange.session_id = session_id;
  exchange.sequence = sequence;
  exchange.protocol = ExchangeProtocol::Http1;
  exchange.request = std::move(request);
  exchange.timing.started_at = started_at;
  exchange.state = ExchangeState::Pending;
  return exchange;
}

std::optional<std::string_view> find_header_value(std::span<const HeaderEntry> headers,
                                                  std::string_view name) {
  for (const HeaderEntry& header : headers) {
    if (common::ascii_iequals(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

ExchangeState parse_exchange_state(std::string_view text) {
  return enum_from_text<ExchangeState>(text).value_or(ExchangeState::Pending);
}

ExchangeProtocol parse_exchange_protocol(std::string_view text) {
  return enum_from_text<ExchangeProtocol>(text).value_or(ExchangeProtocol::Unknown);
}

std::string_view state_text(ExchangeState state) {
  return enum_text(state);
}

std::string_view protocol_text(ExchangeProtocol protocol) {
  return enum_text(protocol);
}

std::string_view body_kind_text(BodyKind kind) {
  return enum_text(kind);
}

std::string exchange_detail_json(const TrafficExchange& exchange) {
  return j::to_text(exchange);
}

nlohmann::json exchange_detail_value(const TrafficExchange& exchange) {
  // nlohmann::json keeps object members in a std::map, which orders keys by bytes.
  return nlohmann::json(j::to_value(exchange));
}

nlohmann::json timing_info_to_value(const TimingInfo& timing) {
  return nlohmann::json(j::to_value(timing));
}

nlohmann::json transfer_sizes_to_value(const TransferSizes& sizes) {
  return nlohmann::json(j::to_value(sizes));
}

nlohmann::json exchange_state_to_value(ExchangeState state) {
  return nlohmann::json(state_text(state));
}

std::string serialize_name_value_list(std::span<const HeaderEntry> entries) {
  return j::list_to_text(entries);
}

std::string serialize_name_value_list(std::span<const QueryParam> params) {
  return j::list_to_text(params);
}

std::expected<std::vector<QueryParam>, JsonError> query_params_from_json(std::string_view text) {
  return j::from_text<std::vector<QueryParam>>(text);
}

std::expected<std::vector<HeaderEntry>, JsonError> header_entries_from_json(std::string_view text) {
  return j::from_text<std::vector<HeaderEntry>>(text);
}

std::expected<std::vector<QueryParam>, JsonError> query_params_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<std::vector<QueryParam>>(value);
}

std::expected<std::vector<HeaderEntry>, JsonError> header_entries_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<std::vector<HeaderEntry>>(value);
}

}  // namespace tamberlow::traffic_model
