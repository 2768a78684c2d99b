#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"

// Connection facts of a captured exchange. Each record is stored whole as one JSON text in its
// own column of the exchange table, and both the desktop application and its MCP mode read those
// texts, so the forms below are fixed: compact, members in declaration order, absent optional
// members written as null, read only from objects.
namespace tamberlow::traffic_model {

using common::Timestamp;
using JsonError = common::json::JsonError;

// Summary of the upstream server's certificate (not the local certificate authority).
struct CertificateView {
  std::string subject;
  std::string issuer;
  std::string serial;
  std::string sha256_fingerprint;
  std::optional<Timestamp> not_before;
  std::optional<Timestamp> not_after;

  friend bool operator==(const CertificateView&, const CertificateView&) = default;
};

struct TlsInfo {
  // The proxy terminated the client's TLS connection itself.
  bool intercepted = false;
  std::optional<std::string> sni;
  std::optional<std::string> version;
  std::optional<std::string> cipher_suite;
  std::optional<std::string> alpn;
  bool upstream_verified = false;
  std::optional<CertificateView> certificate;

  friend bool operator==(const TlsInfo&, const TlsInfo&) = default;
};

// Durations are in milliseconds; what was not measured stays absent.
struct TimingInfo {
  Timestamp started_at{};
  std::optional<Timestamp> completed_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> dns_ms;
  std::optional<std::uint64_t> connect_ms;
  std::optional<std::uint64_t> tls_ms;
  std::optional<std::uint64_t> ttfb_ms;

  friend bool operator==(const TimingInfo&, const TimingInfo&) = default;
};

struct WebSocketUpgrade {
  bool requested = false;
  bool accepted = false;
  std::optional<std::string> subprotocol;

  friend bool operator==(const WebSocketUpgrade&, const WebSocketUpgrade&) = default;
};

// Column writers.
std::string serialize_tls_info(const TlsInfo& info);
std::string serialize_timing_info(const TimingInfo& info);
std::string serialize_websocket_upgrade(const WebSocketUpgrade& upgrade);

// Column readers: a NULL column (nullopt) gives an absent record, a good text the record, and
// anything else the JSON reader's error with its position.
std::expected<std::optional<TlsInfo>, JsonError> tls_info_from_json(
    std::optional<std::string_view> column);
std::expected<TimingInfo, JsonError> timing_info_from_json(std::string_view column);
std::expected<std::optional<WebSocketUpgrade>, JsonError> websocket_upgrade_from_json(
    std::optional<std::string_view> column);

}  // namespace tamberlow::traffic_model
