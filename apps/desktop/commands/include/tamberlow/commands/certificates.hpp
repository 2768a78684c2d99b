#pragma once

// The local root CA as the interface sees it, with its trust for the current user, and the
// commands that show it, trust it, take the trust back and rotate it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/platform/certificate_trust.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"

namespace tamberlow::commands {

inline constexpr std::string_view kCertificatesLog =
    "tamberlow_desktop_lib::commands::certificates";

struct CertificateStatus {
  tls_interceptor::CaInfo info;
  std::string certificate_pem;
  platform::TrustStatus trust;
};

// {"info":{...},"certificatePem":...,"trust":{...}}, compact, members in that order.
std::string to_json(const CertificateStatus& status);

// Blocking: run them on the blocking pool.
namespace certificates {

platform::CaTrustTarget trust_target(const tls_interceptor::CertificateAuthority& ca);
std::expected<platform::TrustStatus, platform::PlatformError> trust_status(
    const platform::CertificateTrust& trust, const tls_interceptor::CertificateAuthority& ca);
// The operation, then a fresh status.
std::expected<platform::TrustStatus, platform::PlatformError> install(
    const platform::CertificateTrust& trust, const tls_interceptor::CertificateAuthority& ca);
std::expected<platform::TrustStatus, platform::PlatformError> remove(
    const platform::CertificateTrust& trust, const tls_interceptor::CertificateAuthority& ca);
// Never fails: a failed check is the "unknown" trust state with its reason in the detail.
CertificateStatus view(const platform::CertificateTrust& trust,
                       const tls_interceptor::CertificateAuthority& ca);

}  // namespace certificates

// The current CA's status, checked on the blocking pool.
boost::asio::awaitable<std::expected<CertificateStatus, shared_types::CommandError>>
load_certificate_status(desktop::AppState& state);

// get_certificate_authority, install_ca_certificate, remove_ca_certificate and
// rotate_ca_certificate.
void register_certificate_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
