#include "tamberlow/proxy_core/error.hpp"

#include <gtest/gtest.h>

namespace tamberlow::proxy_core {
namespace {

struct ErrorCase {
  ProxyError error;
  std::string display;
  std::string_view public_message;
  unsigned status;

  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << kind_name(c.error.kind()); }
};

class ProxyErrorKinds : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ProxyErrorKinds, DisplayPublicMessageAndStatus) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.to_string(), c.display);
  EXPECT_EQ(c.error.public_message(), c.public_message);
  EXPECT_EQ(c.error.status(), c.status);
  EXPECT_EQ(status_of(c.error.kind()), c.status);
}

INSTANTIATE_TEST_SUITE_P(
    EveryKind, ProxyErrorKinds,
    ::testing::Values(
        ErrorCase{ProxyError::io(std::string("connection reset by peer")),
                  "I/O error: connection reset by peer",
                  "the proxy could not complete this request", 502},
        ErrorCase{ProxyError::bind("127.0.0.1:9090: Address already in use"),
                  "failed to bind proxy listener: 127.0.0.1:9090: Address already in use",
                  "the proxy could not complete this request", 500},
        ErrorCase{ProxyError::upstream("dns lookup of secret.internal failed"),
                  "upstream error: dns lookup of secret.internal failed",
                  "the upstream request failed", 502},
        ErrorCase{ProxyError::upstream_timeout(), "upstream request timed out",
                  "the upstream request timed out", 504},
        ErrorCase{ProxyError::tls("certificate has expired"), "TLS error: certificate has expired",
                  "the upstream TLS connection failed verification", 502},
        ErrorCase{ProxyError::invalid_connect_target("CONNECT port must not be zero"),
                  "invalid CONNECT target: CONNECT port must not be zero",
                  "CONNECT port must not be zero", 400},
        ErrorCase{ProxyError::destination_blocked("cloud metadata hostname is blocked"),
                  "destination blocked by policy: cloud metadata hostname is blocked",
                  "cloud metadata hostname is blocked", 403},
        ErrorCase{ProxyError::invalid_request("request URI is invalid"),
                  "invalid proxy request: request URI is invalid", "request URI is invalid", 400},
        ErrorCase{ProxyError::capture("body queue closed"), "capture error: body queue closed",
                  "the proxy could not complete this request", 500},
        ErrorCase{ProxyError::storage(traffic_storage::StorageError::database("disk I/O error")),
                  "storage error: " +
                      traffic_storage::StorageError::database("disk I/O error").to_string(),
                  "the proxy could not complete this request", 500},
        ErrorCase{ProxyError::shutting_down(), "proxy engine is shutting down",
                  "the proxy is shutting down", 503},
        ErrorCase{ProxyError::internal("poisoned lock"), "internal proxy error: poisoned lock",
                  "the proxy could not complete this request", 500}));

TEST(ProxyError, IoWrapsTheErrorCodeMessage) {
  const auto error = ProxyError::io(make_error_code(boost::system::errc::connection_reset));
  EXPECT_EQ(error.kind(), ProxyErrorKind::Io);
  EXPECT_EQ(error.to_string(),
            "I/O error: " + make_error_code(boost::system::errc::connection_reset).message());
}

}  // namespace
}  // namespace tamberlow::proxy_core
