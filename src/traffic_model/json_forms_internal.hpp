#pragma once

// JSON declarations of the traffic records, shared by the column texts and the detail form.
// They stay private: the connection records are read only through their column readers (which
// refuse the array form), and the enums read unknown texts leniently through the parse functions.

#include <string>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/traffic_model/connection.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::traffic_model {

namespace j = common::json;

inline constexpr auto json_record(j::Tag<CertificateView>) {
  return j::record<CertificateView>(
      "CertificateView", j::required("subject", &CertificateView::subject),
      j::required("issuer", &CertificateView::issuer),
      j::required("serial", &CertificateView::serial),
      j::required("sha256Fingerprint", &CertificateView::sha256_fingerprint),
      j::optional("notBefore", &CertificateView::not_before),
      j::optional("notAfter", &CertificateView::not_after));
}

inline constexpr auto json_record(j::Tag<TlsInfo>) {
  return j::record<TlsInfo>(
      "TlsInfo", j::required("intercepted", &TlsInfo::intercepted),
      j::optional("sni", &TlsInfo::sni), j::optional("version", &TlsInfo::version),
      j::optional("cipherSuite", &TlsInfo::cipher_suite), j::optional("alpn", &TlsInfo::alpn),
      j::required("upstreamVerified", &TlsInfo::upstream_verified),
      j::optional("certificate", &TlsInfo::certificate));
}

inline constexpr auto json_record(j::Tag<TimingInfo>) {
  return j::record<TimingInfo>(
      "TimingInfo", j::required("startedAt", &TimingInfo::started_at),
      j::optional("completedAt", &TimingInfo::completed_at),
      j::optional("durationMs", &TimingInfo::duration_ms),
      j::optional("dnsMs", &TimingInfo::dns_ms), j::optional("connectMs", &TimingInfo::connect_ms),
      j::optional("tlsMs", &TimingInfo::tls_ms), j::optional("ttfbMs", &TimingInfo::ttfb_ms));
}

inline constexpr auto json_record(j::Tag<WebSocketUpgrade>) {
  return j::record<WebSocketUpgrade>("WebSocketUpgrade",
                                     j::required("requested", &WebSocketUpgrade::requested),
                                     j::required("accepted", &WebSocketUpgrade::accepted),
                                     j::optional("subprotocol", &WebSocketUpgrade::subprotocol));
}

inline constexpr auto json_enum(j::Tag<BodyKind>) {
  return j::enumeration("BodyKind", j::unit(BodyKind::Request, "request"),
                        j::unit(BodyKind::Response, "response"));
}

inline constexpr auto json_enum(j::Tag<ExchangeState>) {
  return j::enumeration(
      "ExchangeState", j::unit(ExchangeState::Pending, "pending"),
      j::unit(ExchangeState::Completed, "completed"), j::unit(ExchangeState::Failed, "failed"),
      j::unit(ExchangeState::Blocked, "blocked"), j::unit(ExchangeState::Dropped, "dropped"),
      j::unit(ExchangeState::Incomplete, "incomplete"));
}

inline constexpr auto json_enum(j::Tag<ExchangeProtocol>) {
  return j::enumeration("ExchangeProtocol", j::unit(ExchangeProtocol::Http1, "http/1.1"),
                        j::unit(ExchangeProtocol::Http2, "h2"),
                        j::unit(ExchangeProtocol::WebSocket, "websocket"),
                        j::unit(ExchangeProtocol::Unknown, "unknown"));
}

inline constexpr auto json_record(j::Tag<BodyReference>) {
  return j::record<BodyReference>("BodyReference", j::required("id", &BodyReference::id),
                                  j::required("kind", &BodyReference::kind),
                                  j::optional("contentType", &BodyReference::content_type),
                                  j::required("sizeBytes", &BodyReference::size_bytes),
                                  j::required("capturedBytes", &BodyReference::captured_bytes),
                                  j::required("truncated", &BodyReference::truncated),
                                  j::required("sha256", &BodyReference::sha256));
}

inline constexpr auto json_record(j::Tag<RequestRecord>) {
  return j::record<RequestRecord>(
      "RequestRecord", j::required("method", &RequestRecord::method),
      j::required("scheme", &RequestRecord::scheme), j::required("host", &RequestRecord::host),
      j::required("port", &RequestRecord::port), j::required("path", &RequestRecord::path),
      j::required("queryString", &RequestRecord::query_string),
      j::required("queryParams", &RequestRecord::query_params),
      j::required("httpVersion", &RequestRecord::http_version),
      j::required("headers", &RequestRecord::headers), j::optional("body", &RequestRecord::body),
      j::required("headersBytes", &RequestRecord::headers_bytes));
}

inline constexpr auto json_record(j::Tag<ResponseRecord>) {
  return j::record<ResponseRecord>("ResponseRecord", j::required("status", &ResponseRecord::status),
                                   j::required("statusText", &ResponseRecord::status_text),
                                   j::required("httpVersion", &ResponseRecord::http_version),
                                   j::required("headers", &ResponseRecord::headers),
                                   j::optional("body", &ResponseRecord::body),
                                   j::required("headersBytes", &ResponseRecord::headers_bytes),
                                   j::optional("contentType", &ResponseRecord::content_type));
}

inline constexpr auto json_record(j::Tag<TransferSizes>) {
  return j::record<TransferSizes>("TransferSizes",
                                  j::required("uploadBytes", &TransferSizes::upload_bytes),
                                  j::required("downloadBytes", &TransferSizes::download_bytes));
}

inline constexpr auto json_record(j::Tag<TrafficExchange>) {
  return j::record<TrafficExchange>(
      "TrafficExchange", j::required("id", &TrafficExchange::id),
      j::required("sessionId", &TrafficExchange::session_id),
      j::required("sequence", &TrafficExchange::sequence),
      j::required("protocol", &TrafficExchange::protocol),
      j::required("request", &TrafficExchange::request),
      j::optional("response", &TrafficExchange::response),
      j::required("timing", &TrafficExchange::timing),
      j::required("sizes", &TrafficExchange::sizes), j::optional("tls", &TrafficExchange::tls),
      j::optional("websocket", &TrafficExchange::websocket),
      j::required("state", &TrafficExchange::state), j::optional("error", &TrafficExchange::error),
      j::optional("clientAddress", &TrafficExchange::client_address),
      j::required("tags", &TrafficExchange::tags));
}

}  // namespace tamberlow::traffic_model
