#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tamberlow/commands/certificates.hpp"
#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/time.hpp"

namespace tamberlow::commands {

namespace asio = boost::asio;
namespace log = common::log;

std::string to_json(const CertificateStatus& status) {
  nlohmann::ordered_json info;
  info["commonName"] = status.info.common_name;
  info["fingerprintSha256"] = status.info.fingerprint_sha256;
  info["createdAt"] = common::format_json_time(status.info.created_at);
  info["trustState"] = tls_interceptor::trust_state_text(status.info.trust_state);
  info["certificatePath"] = status.info.certificate_path;
  nlohmann::ordered_json trust;
  trust["installed"] = status.trust.installed;
  trust["fingerprintSha256"] = status.trust.fingerprint_sha256;
  trust["checkedAt"] = common::format_json_time(status.trust.checked_at);
  trust["detail"] = status.trust.detail ? nlohmann::ordered_json(*status.trust.detail) : nullptr;
  nlohmann::ordered_json out;
  out["info"] = std::move(info);
  out["certificatePem"] = status.certificate_pem;
  out["trust"] = std::move(trust);
  return out.dump();
}

namespace certificates {

platform::CaTrustTarget trust_target(const tls_interceptor::CertificateAuthority& ca) {
  return {.certificate_path = ca.certificate_path(),
          .common_name = std::string(tls_interceptor::kCaCommonName),
          .fingerprint_sha256 = ca.fingerprint_sha256()};
}

std::expected<platform::TrustStatus, platform::PlatformError> trust_status(
    const platform::CertificateTrust& trust, const tls_interceptor::CertificateAuthority& ca) {
  return trust.status(trust_target(ca));
}

std::expected<platform::TrustStatus, platform::PlatformError> install(
    const platform::CertificateTrust& trust, const tls_interceptor::CertificateAuthority& ca) {
  if (auto done = trust.install(trust_target(ca)); !done) return std::unexpected(done.error());
  return trust_status(trust, ca);
}

std::expected<platform::TrustStatus, platform::PlatformError> remove(
    const platform::CertificateTrust& trust, const tls_interceptor::CertificateAuthority& ca) {
  if (auto done = trust.remove(trust_target(ca)); !done) return std::unexpected(done.error());
  return trust_status(trust, ca);
}

CertificateStatus view(const platform::CertificateTrust& trust,
                       const tls_interceptor::CertificateAuthority& ca) {
  auto checked = trust_status(trust, ca);
  log::debug(kCertificatesLog, "certificate trust status checked",
             {{"trusted", checked && checked->installed},
              {"detail", checked && checked->detail ? *checked->detail : "unavailable"}});
  CertificateStatus status{.info = ca.info(), .certificate_pem = ca.certificate_pem(), .trust = {}};
  if (checked) {
    status.info.trust_state = checked->installed ? tls_interceptor::TrustState::Installed
                                                 : tls_interceptor::TrustState::NotInstalled;
    status.trust = std::move(*checked);
  } else {
    status.info.trust_state = tls_interceptor::TrustState::Unknown;
    status.trust = {
        .installed = false,
        .fingerprint_sha256 = ca.fingerprint_sha256(),
        .checked_at = common::SystemClock().now(),
        .detail = fmt::format("trust status unavailable: {}", checked.error().to_string())};
  }
  return status;
}

}  // namespace certificates

asio::awaitable<std::expected<CertificateStatus, shared_types::CommandError>>
load_certificate_status(desktop::AppState& state) {
  auto ca = state.certificate_authority();
  if (!ca) co_return std::unexpected(tls_error_from_message(ca.error()));
  auto task = [trust = state.certificate_trust, ca = std::move(*ca)] {
    return certificates::view(*trust, ca);
  };
  std::string failure;
  try {
    co_return co_await state.blocking().run(std::move(task));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(
      tls_error_from_message(fmt::format("certificate status task failed: {}", failure)));
}

}  // namespace tamberlow::commands
