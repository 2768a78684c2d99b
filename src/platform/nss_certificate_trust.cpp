#include <fmt/format.h>
#include <stdlib.h>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/platform/certificate_trust.hpp"

namespace tamberlow::platform {
namespace {

std::expected<std::filesystem::path, PlatformError> database_folder() {
  const char* home = ::getenv("HOME");
  if (home == nullptr) return std::unexpected(PlatformError::command_failed("HOME is unavailable"));
  return std::filesystem::path(home) / ".pki" / "nssdb";
}

std::string database_argument(const std::filesystem::path& folder) {
  return "sql:" + common::lossy_utf8(folder.string());
}

// The folder and its parent are made private when this creates them; certutil makes the
// database files in an existing folder.
std::expected<void, PlatformError> ensure_database_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  for (const auto& step : {folder.parent_path(), folder}) {
    if (std::filesystem::exists(step, ec) && !std::filesystem::is_directory(step, ec))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (!ec && !std::filesystem::exists(step, ec) && std::filesystem::create_directory(step, ec))
      std::filesystem::permissions(step, std::filesystem::perms::owner_all, ec);
    if (ec)
      return std::unexpected(PlatformError::command_failed(fmt::format(
          "could not create the NSS database folder {}: {}", step.string(), ec.message())));
  }
  return {};
}

}  // namespace

NssCertificateTrust::NssCertificateTrust(std::shared_ptr<const CommandRunner> runner,
                                         std::string tool)
    : runner_(std::move(runner)), tool_(std::move(tool)) {}

std::string NssCertificateTrust::nickname(const CaTrustTarget& target) {
  std::string digits;
  for (const char c : target.fingerprint_sha256) {
    if (c == ':') continue;
    digits.push_back(c);
    if (digits.size() == 8) break;
  }
  return fmt::format("{} {}", target.common_name, digits);
}

std::expected<CommandOutput, PlatformError> NssCertificateTrust::run_certutil(
    const std::vector<std::string>& arguments) const {
  auto output = runner_->run(tool_, arguments);
  if (!output) return std::unexpected(output.error());
  if (output->success) return std::move(*output);
  return std::unexpected(PlatformError::command_failed(
      fmt::format("certutil {} failed: {}", fmt::join(arguments, " "),
                  common::trim_unicode_whitespace(output->stderr_text))));
}

std::expected<TrustStatus, PlatformError> NssCertificateTrust::status(
    const CaTrustTarget& target) const {
  std::error_code ec;
  if (!std::filesystem::exists(target.certificate_path, ec) || ec)
    return std::unexpected(PlatformError::command_failed("certificate file is unavailable"));
  auto folder = database_folder();
  if (!folder) return std::unexpected(folder.error());
  TrustStatus status{.installed = false,
                     .fingerprint_sha256 = target.fingerprint_sha256,
                     .checked_at = common::SystemClock().now(),
                     .detail = std::string(kNotTrustedDetail)};
  // No database yet: nothing can be trusted in it, and certutil would only fail to open it.
  if (!std::filesystem::exists(*folder / "cert9.db", ec)) return status;

  auto output = runner_->run(
      tool_, {"-d", database_argument(*folder), "-V", "-n", nickname(target), "-u", "L"});
  if (!output) return std::unexpected(output.error());
  status.checked_at = common::SystemClock().now();
  if (output->success) {
    status.installed = true;
    status.detail = std::string(kTrustedDetail);
    return status;
  }
  const std::string combined = output->stdout_text + "\n" + output->stderr_text;
  // certutil's texts for a certificate it does not hold and for one it holds without trust.
  for (const std::string_view text : {"could not find certificate", "not trusted"}) {
    if (combined.find(text) != std::string::npos) return status;
  }
  return std::unexpected(PlatformError::command_failed(fmt::format(
      "certificate verification failed: {}", common::trim_unicode_whitespace(combined))));
}

std::expected<void, PlatformError> NssCertificateTrust::install(const CaTrustTarget& target) const {
  auto folder = database_folder();
  if (!folder) return std::unexpected(folder.error());
  if (auto made = ensure_database_folder(*folder); !made) return made;
  auto added =
      run_certutil({"-d", database_argument(*folder), "-A", "-t", "C,,", "-n", nickname(target),
                    "-i", common::lossy_utf8(target.certificate_path.string())});
  if (!added) return std::unexpected(added.error());
  return confirm_installed(target);
}

std::expected<void, PlatformError> NssCertificateTrust::remove(const CaTrustTarget& target) const {
  auto folder = database_folder();
  if (!folder) return std::unexpected(folder.error());
  auto deleted =
      runner_->run(tool_, {"-d", database_argument(*folder), "-D", "-n", nickname(target)});
  if (!deleted) return std::unexpected(deleted.error());
  if (deleted->success) return {};
  return confirm_removed(target, deleted->stderr_text);
}

}  // namespace tamberlow::platform
