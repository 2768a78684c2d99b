#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/connection.hpp"

// The captured-exchange records shared by the engine, the store, the IPC layer and the MCP mode.
// Plain owned values with no behaviour beyond the functions below.
namespace tamberlow::traffic_model {

using common::Uuid;

// Texts exactly as received: no trimming, no case folding.
struct HeaderEntry {
  std::string name;
  std::string value;

  friend bool operator==(const HeaderEntry&, const HeaderEntry&) = default;
};

struct QueryParam {
  std::string name;
  std::string value;

  friend bool operator==(const QueryParam&, const QueryParam&) = default;
};

// Other records embed name/value lists (composer requests), so these declarations are public:
// an object {"name":..,"value":..} (other members skipped) or an array of those two strings.
inline constexpr auto json_record(common::json::Tag<HeaderEntry>) {
  namespace j = common::json;
  return j::record<HeaderEntry>("HeaderEntry", j::required("name", &HeaderEntry::name),
                                j::required("value", &HeaderEntry::value));
}

inline constexpr auto json_record(common::json::Tag<QueryParam>) {
  namespace j = common::json;
  return j::record<QueryParam>("QueryParam", j::required("name", &QueryParam::name),
                               j::required("value", &QueryParam::value));
}

enum class BodyKind { Request, Response };

// A stored body; the bytes live in a file of the store.
struct BodyReference {
  Uuid id;
  BodyKind kind = BodyKind::Request;
  std::optional<std::string> content_type;
  // Size of the whole body as it passed, and how much of it was kept.
  std::uint64_t size_bytes = 0;
  std::uint64_t captured_bytes = 0;
  bool truncated = false;
  std::string sha256;

  friend bool operator==(const BodyReference&, const BodyReference&) = default;
};

struct RequestRecord {
  std::string method;
  std::string scheme;
  // Without the port.
  std::string host;
  std::uint16_t port = 0;
  // Without the query.
  std::string path;
  // The text after "?", without it; empty when the target has no query.
  std::string query_string;
  std::vector<QueryParam> query_params;
  std::string http_version;
  // Wire order; repeated names are separate entries.
  std::vector<HeaderEntry> headers;
  std::optional<BodyReference> body;
  std::uint64_t headers_bytes = 0;

  // scheme://host[:port]path[?query], the port left out when it is the scheme's default (443 for
  // https in any letter case, 80 for every other scheme). Parts are inserted as stored: no
  // escaping and no brackets around an IPv6 host.
  std::string url() const;
  // Value of the first Content-Type header; borrowed from the record.
  std::optional<std::string_view> content_type() const;

  friend bool operator==(const RequestRecord&, const RequestRecord&) = default;
};

struct ResponseRecord {
  std::uint16_t status = 0;
  // The standard phrase of the code; empty when it has none.
  std::string status_text;
  std::string http_version;
  std::vector<HeaderEntry> headers;
  std::optional<BodyReference> body;
  std::uint64_t headers_bytes = 0;
  std::optional<std::string> content_type;

  friend bool operator==(const ResponseRecord&, const ResponseRecord&) = default;
};

struct TransferSizes {
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;

  friend bool operator==(const TransferSizes&, const TransferSizes&) = default;
};

enum class ExchangeState { Pending, Completed, Failed, Blocked, Dropped, Incomplete };

enum class ExchangeProtocol { Http1, Http2, WebSocket, Unknown };

struct TrafficExchange {
  Uuid id;
  Uuid session_id;
  // Position within the session, given by the creator.
  std::uint64_t sequence = 0;
  ExchangeProtocol protocol = ExchangeProtocol::Http1;
  RequestRecord request;
  std::optional<ResponseRecord> response;
  TimingInfo timing;
  TransferSizes sizes;
  std::optional<TlsInfo> tls;
  std::optional<WebSocketUpgrade> websocket;
  ExchangeState state = ExchangeState::Pending;
  std::optional<std::string> error;
  std::optional<std::string> client_address;
  std::vector<std::string> tags;

  // A pending HTTP/1.1 exchange with a fresh version-7 id, started at `started_at`; everything
  // else absent, zero or empty. (Named `create` because `new` is reserved.)
  static TrafficExchange create(Uuid session_id, std::uint64_t sequence, RequestRecord request,
                                Timestamp started_at);

  friend bool operator==(const TrafficExchange&, const TrafficExchange&) = default;
};

// Value of the first header whose name equals `name` with ASCII letters compared without case;
// borrowed from the list.
std::optional<std::string_view> find_header_value(std::span<const HeaderEntry> headers,
                                                  std::string_view name);

// Exact, case-sensitive texts; anything else reads as Pending and Unknown.
ExchangeState parse_exchange_state(std::string_view text);
ExchangeProtocol parse_exchange_protocol(std::string_view text);

// "pending", "completed", ...; "http/1.1", "h2", "websocket", "unknown"; "request", "response".
std::string_view state_text(ExchangeState state);
std::string_view protocol_text(ExchangeProtocol protocol);
std::string_view body_kind_text(BodyKind kind);

// The detail form of a whole exchange: compact text for the IPC layer, and the same members as
// an in-memory value for the MCP server, whose objects list members in ascending byte order.
std::string exchange_detail_json(const TrafficExchange& exchange);
nlohmann::json exchange_detail_value(const TrafficExchange& exchange);

// Name/value lists as a compact array of {"name":..,"value":..} objects ("[]" when empty).
std::string serialize_name_value_list(std::span<const HeaderEntry> entries);
std::string serialize_name_value_list(std::span<const QueryParam> params);

// Name/value list readers. Each element is an object with "name" and "value" strings (other
// members skipped) or an array of exactly those two strings.
std::expected<std::vector<QueryParam>, JsonError> query_params_from_json(std::string_view text);
std::expected<std::vector<HeaderEntry>, JsonError> header_entries_from_json(std::string_view text);
std::expected<std::vector<QueryParam>, JsonError> query_params_from_value(
    const nlohmann::ordered_json& value);
std::expected<std::vector<HeaderEntry>, JsonError> header_entries_from_value(
    const nlohmann::ordered_json& value);

}  // namespace tamberlow::traffic_model
