#include <fmt/format.h>
#include <stdlib.h>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/platform/certificate_trust.hpp"

namespace tamberlow::platform {
namespace {

bool file_is_available(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

}  // namespace

CertificateTrust::~CertificateTrust() = default;

std::expected<void, PlatformError> CertificateTrust::confirm_installed(
    const CaTrustTarget& target) const {
  auto checked = status(target);
  if (!checked) return std::unexpected(checked.error());
  if (checked->installed) return {};
  return std::unexpected(
      PlatformError::command_failed(checked->detail.value_or("CA trust verification failed")));
}

std::expected<void, PlatformError> CertificateTrust::confirm_removed(
    const CaTrustTarget& target, std::string_view refusal) const {
  auto checked = status(target);
  if (!checked) return std::unexpected(checked.error());
  if (!checked->installed) return {};
  return std::unexpected(PlatformError::command_failed(fmt::format(
      "could not remove CA certificate: {}", common::trim_unicode_whitespace(refusal))));
}

MacCertificateTrust::MacCertificateTrust(std::shared_ptr<const CommandRunner> runner,
                                         std::string tool)
    : runner_(std::move(runner)), tool_(std::move(tool)) {}

std::expected<CommandOutput, PlatformError> MacCertificateTrust::run_security(
    const std::vector<std::string>& arguments) const {
  auto output = runner_->run(tool_, arguments);
  if (!output) return std::unexpected(output.error());
  if (output->success) return std::move(*output);
  return std::unexpected(PlatformError::command_failed(
      fmt::format("security {} failed: {}", fmt::join(arguments, " "),
                  common::trim_unicode_whitespace(output->stderr_text))));
}

std::expected<std::string, PlatformError> MacCertificateTrust::login_keychain_path() const {
  const char* home = ::getenv("HOME");
  if (home == nullptr) return std::unexpected(PlatformError::command_failed("HOME is unavailable"));
  const auto usual = std::filesystem::path(home) / "Library" / "Keychains" / "login.keychain-db";
  if (file_is_available(usual)) return usual.string();
  auto answer = run_security({"default-keychain", "-d", "user"});
  if (!answer) return std::unexpected(answer.error());
  std::string_view path = common::trim_unicode_whitespace(answer->stdout_text);
  while (path.starts_with('"')) path.remove_prefix(1);
  while (path.ends_with('"')) path.remove_suffix(1);
  if (path.empty())
    return std::unexpected(PlatformError::command_failed("no user login keychain is available"));
  return std::string(path);
}

std::expected<TrustStatus, PlatformError> MacCertificateTrust::status(
    const CaTrustTarget& target) const {
  if (!file_is_available(target.certificate_path))
    return std::unexpected(PlatformError::command_failed("certificate file is unavailable"));
  auto output = runner_->run(
      tool_, {"verify-cert", "-c", common::lossy_utf8(target.certificate_path.string()), "-p",
              "ssl", "-l"});
  if (!output) return std::unexpected(output.error());
  const std::string combined = output->stdout_text + "\n" + output->stderr_text;
  TrustStatus status{.installed = false,
                     .fingerprint_sha256 = target.fingerprint_sha256,
                     .checked_at = common::SystemClock().now(),
                     .detail = std::nullopt};
  if (output->success) {
    status.installed = true;
    status.detail = std::string(kTrustedDetail);
    return status;
  }
  for (const std::string_view text : {"CSSMERR_TP_NOT_TRUSTED", "not trusted", "not found"}) {
    if (combined.find(text) == std::string::npos) continue;
    status.detail = std::string(kNotTrustedDetail);
    return status;
  }
  return std::unexpected(PlatformError::command_failed(fmt::format(
      "certificate verification failed: {}", common::trim_unicode_whitespace(combined))));
}

std::expected<void, PlatformError> MacCertificateTrust::install(const CaTrustTarget& target) const {
  auto keychain = login_keychain_path();
  if (!keychain) return std::unexpected(keychain.error());
  auto added = run_security({"add-trusted-cert", "-r", "trustRoot", "-p", "ssl", "-k", *keychain,
                             common::lossy_utf8(target.certificate_path.string())});
  if (!added) return std::unexpected(added.error());
  return confirm_installed(target);
}

std::expected<void, PlatformError> MacCertificateTrust::remove(const CaTrustTarget& target) const {
  auto keychain = login_keychain_path();
  if (!keychain) return std::unexpected(keychain.error());
  std::string hash;
  for (const char c : target.fingerprint_sha256) {
    if (c == ':') continue;
    hash.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  auto deleted = runner_->run(tool_, {"delete-certificate", "-Z", hash, "-t", *keychain});
  if (!deleted) return std::unexpected(deleted.error());
  if (deleted->success) return {};
  return confirm_removed(target, deleted->stderr_text);
}

std::shared_ptr<const CertificateTrust> make_certificate_trust() {
  auto runner = std::make_shared<SystemCommandRunner>();
#if defined(__APPLE__)
  return std::make_shared<MacCertificateTrust>(std::move(runner));
#else
  return std::make_shared<NssCertificateTrust>(std::move(runner));
#endif
}

}  // namespace tamberlow::platform
