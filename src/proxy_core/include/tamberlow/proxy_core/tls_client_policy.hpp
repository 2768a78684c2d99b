#pragma once

// The one TLS client policy of every outgoing connection (the proxy's upstream client, the request
// composer and the other one-shot clients): TLS 1.3 and 1.2 only, the fixed suites and groups,
// verification against one shared root store, server names checked against SANs only, IP
// literals against IP SANs and sent without SNI.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "tamberlow/proxy_core/error.hpp"

typedef struct x509_store_st X509_STORE;
typedef struct ssl_st SSL;

namespace tamberlow::proxy_core {

// The TLS 1.3 suites, the TLS 1.2 ECDHE suites and the key-exchange groups offered.
inline constexpr std::string_view kClientTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kClientTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL 3.0 has no hybrid post-quantum group; the classical ones are offered.
inline constexpr std::string_view kClientGroups = "X25519:P-256:P-384";

// DER bytes of one certificate.
using DerCertificate = std::vector<std::uint8_t>;

struct TrustRootOptions {
  // The PEM bundle of platform roots; unset means $SSL_CERT_FILE, else the system bundle.
  std::optional<std::filesystem::path> bundle_path;
  // Added after the platform roots, in order; the first invalid one fails the build.
  std::vector<DerCertificate> additional_roots;
};

// The counts of one load, also logged.
struct TrustLoadReport {
  // PEM blocks of the bundle that could not be read at all (or 1 for an unreadable bundle).
  std::size_t error_count = 0;
  std::size_t added = 0;
  std::size_t ignored = 0;
  std::size_t additional = 0;
};

// $SSL_CERT_FILE when set and not empty, else /etc/ssl/certs/ca-certificates.crt.
std::filesystem::path platform_bundle_path();

// One root store shared by every TLS configuration built from it. Immutable once built.
class TrustAnchors {
 public:
  // Fails with the Tls kind: "additional trust root was invalid: <reason>" or "no trusted
  // upstream certificate roots are available".
  static std::expected<TrustAnchors, ProxyError> load(const TrustRootOptions& options);

  X509_STORE* store() const { return store_.get(); }
  const TrustLoadReport& report() const { return report_; }
  std::size_t size() const { return report_.added + report_.additional; }

 private:
  struct StoreFree {
    void operator()(X509_STORE* store) const;
  };
  std::shared_ptr<X509_STORE> store_;
  TrustLoadReport report_;
};

// A client TLS context under the policy, verifying against `anchors`; `alpn` is offered in order
// (empty offers no ALPN at all). Fails with the Tls kind carrying the library's reason.
std::expected<std::shared_ptr<boost::asio::ssl::context>, ProxyError> make_client_tls_context(
    const TrustAnchors& anchors, const std::vector<std::string>& alpn);

// Per connection: SNI and the expected name for a host name; for an IP literal (brackets allowed)
// the IP SAN check and no SNI. Fails with the Tls kind.
std::expected<void, ProxyError> prepare_client_tls(SSL* ssl, std::string_view host);

// The ALPN protocol the server selected; empty when none.
std::string selected_alpn(const SSL* ssl);

// The most recent OpenSSL error queue entries as text, emptying the queue.
std::string drain_tls_errors();

}  // namespace tamberlow::proxy_core
