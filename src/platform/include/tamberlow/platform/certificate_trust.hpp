#pragma once

// Trusting the local root CA for the current user, checking that trust and taking it back: in
// the login keychain on macOS (the security tool), in the user's NSS database on Linux (NSS's
// certutil), which Chromium-family browsers and other NSS programs read.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/time.hpp"
#include "tamberlow/platform/command_runner.hpp"
#include "tamberlow/platform/error.hpp"

namespace tamberlow::platform {

// What the trust operations act on.
struct CaTrustTarget {
  std::filesystem::path certificate_path;
  std::string common_name;
  // Upper-case hexadecimal pairs joined by ":".
  std::string fingerprint_sha256;
};

struct TrustStatus {
  // Trusted for SSL.
  bool installed = false;
  std::string fingerprint_sha256;
  common::Timestamp checked_at{};
  std::optional<std::string> detail;

  friend bool operator==(const TrustStatus&, const TrustStatus&) = default;
};

inline constexpr std::string_view kTrustedDetail = "trusted by the current user trust settings";
inline constexpr std::string_view kNotTrustedDetail = "CA certificate is not trusted for SSL";

// Stateless; every operation blocks on the platform's tool, so callers run them on blocking
// worker threads. Failures are CommandFailed, or the runner's own error.
class CertificateTrust {
 public:
  virtual ~CertificateTrust();
  // Trusts the certificate as a root for SSL and confirms it.
  virtual std::expected<void, PlatformError> install(const CaTrustTarget& target) const = 0;
  virtual std::expected<TrustStatus, PlatformError> status(const CaTrustTarget& target) const = 0;
  // Deletes the certificate and its trust; one that is no longer trusted counts as removed.
  virtual std::expected<void, PlatformError> remove(const CaTrustTarget& target) const = 0;

 protected:
  // After an install: the store must now report the certificate trusted.
  std::expected<void, PlatformError> confirm_installed(const CaTrustTarget& target) const;
  // After a delete the tool refused (its error text `refusal`): a certificate the store no
  // longer trusts counts as removed.
  std::expected<void, PlatformError> confirm_removed(const CaTrustTarget& target,
                                                     std::string_view refusal) const;
};

// The login keychain through /usr/bin/security; HOME from the environment.
class MacCertificateTrust final : public CertificateTrust {
 public:
  explicit MacCertificateTrust(std::shared_ptr<const CommandRunner> runner,
                               std::string tool = "/usr/bin/security");
  std::expected<void, PlatformError> install(const CaTrustTarget& target) const override;
  std::expected<TrustStatus, PlatformError> status(const CaTrustTarget& target) const override;
  std::expected<void, PlatformError> remove(const CaTrustTarget& target) const override;

 private:
  std::expected<CommandOutput, PlatformError> run_security(
      const std::vector<std::string>& arguments) const;
  std::expected<std::string, PlatformError> login_keychain_path() const;

  std::shared_ptr<const CommandRunner> runner_;
  std::string tool_;
};

// The user's NSS database, sql:$HOME/.pki/nssdb, through certutil. The certificate's nickname
// is its common name and the first eight hexadecimal digits of its fingerprint, so a rotated CA
// never takes the old one's name.
class NssCertificateTrust final : public CertificateTrust {
 public:
  explicit NssCertificateTrust(std::shared_ptr<const CommandRunner> runner,
                               std::string tool = "/usr/bin/certutil");
  std::expected<void, PlatformError> install(const CaTrustTarget& target) const override;
  std::expected<TrustStatus, PlatformError> status(const CaTrustTarget& target) const override;
  std::expected<void, PlatformError> remove(const CaTrustTarget& target) const override;

  static std::string nickname(const CaTrustTarget& target);

 private:
  std::expected<CommandOutput, PlatformError> run_certutil(
      const std::vector<std::string>& arguments) const;

  std::shared_ptr<const CommandRunner> runner_;
  std::string tool_;
};

// The product's layer for this platform, over the system runner.
std::shared_ptr<const CertificateTrust> make_certificate_trust();

}  // namespace tamberlow::platform
