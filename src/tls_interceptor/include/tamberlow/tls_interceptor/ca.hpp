#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/tls_interceptor/error.hpp"

namespace tamberlow::tls_interceptor {

inline constexpr std::string_view kCaCommonName = "Tamberlow Local Root CA";
inline constexpr std::string_view kCaCertificateFileName = "tamberlow-ca.crt.pem";
inline constexpr std::string_view kCaKeyFileName = "tamberlow-ca.key.pem";

// How long a minted leaf is valid.
inline constexpr std::chrono::seconds kLeafValidity{2'592'000};
// A cached leaf this close to (or past) its expiry is minted anew instead of being served.
inline constexpr std::chrono::seconds kLeafRenewalWindow{86'400};
inline constexpr size_t kLeafCacheCapacity = 256;

enum class TrustState { NotCreated, NotInstalled, Installed, Unknown };

// "not_created", "not_installed", "installed", "unknown".
std::string_view trust_state_text(TrustState state);

// The CA summary the interface shows.
struct CaInfo {
  std::string common_name;
  std::string fingerprint_sha256;
  common::Timestamp created_at;
  TrustState trust_state = TrustState::Unknown;
  std::string certificate_path;
};

// SHA-256 of `bytes` as 32 upper-case hexadecimal pairs joined by ":" (95 characters).
std::string sha256_fingerprint(std::string_view bytes);

struct CaOptions {
  // The time source for validity periods, creation times and leaf freshness; empty means the
  // system clock.
  std::shared_ptr<const common::Clock> clock;
};

// Trims Unicode white space, removes every trailing ".", checks the length (1-253 bytes),
// lower-cases ASCII, refuses wildcards, unsupported characters and empty labels. The error is
// `InvalidHostname`.
std::expected<std::string, CertificateError> normalize_leaf_host(std::string_view host);

struct SubjectAltName {
  enum class Kind { DnsName, IpAddress };
  Kind kind;
  // The DNS name, or the address in network byte order (4 or 16 bytes).
  std::string value;
};

// An IP address entry when the whole host is an IPv4 or IPv6 literal, else a DNS name entry.
SubjectAltName subject_alt_name_for(std::string_view normalized_host);

struct IssuedCertificate {
  std::string host;
  std::vector<uint8_t> certificate_der;
  std::vector<uint8_t> private_key_der;  // PKCS#8
  std::string certificate_pem;
  std::string private_key_pem;  // PKCS#8, "PRIVATE KEY"
  common::Timestamp expires_at;
};

// A leaf ready for handshakes, shared read-only by the cache and every connection using it.
class CertifiedKey {
 public:
  CertifiedKey(std::shared_ptr<X509> certificate, std::shared_ptr<EVP_PKEY> private_key,
               common::Timestamp expires_at)
      : certificate_(std::move(certificate)),
        private_key_(std::move(private_key)),
        expires_at_(expires_at) {}

  // Both live as long as this object; up-reference them to keep them longer.
  X509* certificate() const { return certificate_.get(); }
  EVP_PKEY* private_key() const { return private_key_.get(); }
  common::Timestamp expires_at() const { return expires_at_; }

 private:
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> private_key_;
  common::Timestamp expires_at_;
};

class TlsServerConfig;
struct CaInner;

// The local root CA: a cheap handle; copies share one CA and its leaf cache. Everything but the
// leaf cache is fixed at construction, so handles may be used from any thread.
class CertificateAuthority {
 public:
  // Loads the CA from `folder`, or creates it there when neither file exists. The folder is
  // created if missing and set to mode 0700; the files' modes are set to 0600 (key) and 0644
  // (certificate) at every load.
  static std::expected<CertificateAuthority, CertificateError> load_or_create(
      const std::filesystem::path& folder, const CaOptions& options = {});
  // Replaces the CA in `folder` by a new one; the old files are kept as backups until the new
  // ones are written and are put back when that fails.
  static std::expected<CertificateAuthority, CertificateError> regenerate(
      const std::filesystem::path& folder, const CaOptions& options = {});

  CaInfo info() const;
  const std::string& fingerprint_sha256() const;
  // After a load, the certificate file's whole text; after a creation, the PEM written.
  const std::string& certificate_pem() const;
  const std::vector<uint8_t>& certificate_der() const;
  const std::filesystem::path& certificate_path() const;
  common::Timestamp created_at() const;

  // Always mints a new leaf for `host`; the cache is not consulted.
  std::expected<IssuedCertificate, CertificateError> issue_certificate(std::string_view host) const;
  // The leaf handshakes use: from the cache while it is fresh, else minted and cached.
  std::expected<std::shared_ptr<const CertifiedKey>, CertificateError> certified_key_for(
      std::string_view host) const;
  // The interception TLS server configuration of this CA, shared by every tunnel while any
  // holder keeps it. Each connection names its fallback host with set_fallback_host.
  std::expected<std::shared_ptr<const TlsServerConfig>, CertificateError> server_config() const;

  // `CertificateAuthority { common_name: "...", fingerprint_sha256: "...",
  // certificate_path: "...", .. }`; never any key material.
  std::string debug_string() const;

 private:
  friend struct CaAccess;
  explicit CertificateAuthority(std::shared_ptr<const CaInner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const CaInner> inner_;
};

}  // namespace tamberlow::tls_interceptor
