#include "tamberlow/proxy_core/error.hpp"

#include <array>
#include <cstddef>

namespace tamberlow::proxy_core {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  // Empty when the client sees the payload itself.
  std::string_view public_message;
  unsigned status;
};

constexpr std::string_view kCouldNotComplete = "the proxy could not complete this request";

// Indexed by ProxyErrorKind.
constexpr std::array<KindInfo, 12> kKinds{{
    {"Io", "I/O error: ", kCouldNotComplete, 502},
    {"Bind", "failed to bind proxy listener: ", kCouldNotComplete, 500},
    {"Upstream", "upstream error: ", "the upstream request failed", 502},
    {"UpstreamTimeout", "upstream request timed out", "the upstream request timed out", 504},
    {"Tls", "TLS error: ", "the upstream TLS connection failed verification", 502},
    {"InvalidConnectTarget", "invalid CONNECT target: ", {}, 400},
    {"DestinationBlocked", "destination blocked by policy: ", {}, 403},
    {"InvalidRequest", "invalid proxy request: ", {}, 400},
    {"Capture", "capture error: ", kCouldNotComplete, 500},
    {"Storage", "storage error: ", kCouldNotComplete, 500},
    {"ShuttingDown", "proxy engine is shutting down", "the proxy is shutting down", 503},
    {"Internal", "internal proxy error: ", kCouldNotComplete, 500},
}};

const KindInfo& info(ProxyErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

}  // namespace

ProxyError ProxyError::io(const boost::system::error_code& error) {
  return ProxyError(ProxyErrorKind::Io, error.message());
}
ProxyError ProxyError::io(const std::error_code& error) {
  return ProxyError(ProxyErrorKind::Io, error.message());
}
ProxyError ProxyError::io(std::string error_text) {
  return ProxyError(ProxyErrorKind::Io, std::move(error_text));
}
ProxyError ProxyError::bind(std::string detail) {
  return ProxyError(ProxyErrorKind::Bind, std::move(detail));
}
ProxyError ProxyError::upstream(std::string detail) {
  return ProxyError(ProxyErrorKind::Upstream, std::move(detail));
}
ProxyError ProxyError::upstream_timeout() {
  return ProxyError(ProxyErrorKind::UpstreamTimeout, {});
}
ProxyError ProxyError::tls(std::string detail) {
  return ProxyError(ProxyErrorKind::Tls, std::move(detail));
}
ProxyError ProxyError::invalid_connect_target(std::string detail) {
  return ProxyError(ProxyErrorKind::InvalidConnectTarget, std::move(detail));
}
ProxyError ProxyError::destination_blocked(std::string detail) {
  return ProxyError(ProxyErrorKind::DestinationBlocked, std::move(detail));
}
ProxyError ProxyError::invalid_request(std::string detail) {
  return ProxyError(ProxyErrorKind::InvalidRequest, std::move(detail));
}
ProxyError ProxyError::capture(std::string detail) {
  return ProxyError(ProxyErrorKind::Capture, std::move(detail));
}
ProxyError ProxyError::storage(const traffic_storage::StorageError& error) {
  return ProxyError(ProxyErrorKind::Storage, error.to_string());
}
ProxyError ProxyError::storage(std::string storage_error_text) {
  return ProxyError(ProxyErrorKind::Storage, std::move(storage_error_text));
}
ProxyError ProxyError::shutting_down() {
  return ProxyError(ProxyErrorKind::ShuttingDown, {});
}
ProxyError ProxyError::internal(std::string detail) {
  return ProxyError(ProxyErrorKind::Internal, std::move(detail));
}

std::string ProxyError::to_string() const {
  std::string text(info(kind_).prefix);
  text += detail_;
  return text;
}

std::string ProxyError::public_message() const {
  const auto& kind_info = info(kind_);
  if (kind_info.public_message.empty()) return detail_;
  return std::string(kind_info.public_message);
}

unsigned ProxyError::status() const {
  return info(kind_).status;
}

unsigned status_of(ProxyErrorKind kind) {
  return info(kind).status;
}

std::string_view kind_name(ProxyErrorKind kind) {
  return info(kind).name;
}

}  // namespace tamberlow::proxy_core
