#include "tamberlow/composer/client.hpp"

#include "tamberlow/common/log.hpp"

namespace tamberlow::composer {

std::expected<std::shared_ptr<ComposerClient>, ComposerError> ComposerClient::with_extra_roots(
    std::vector<proxy_core::DerCertificate> extra_roots) {
  proxy_core::TrustRootOptions options;
  options.additional_roots = std::move(extra_roots);
  auto anchors = proxy_core::TrustAnchors::load(options);
  if (!anchors) return std::unexpected(ComposerError::tls(anchors.error().detail()));
  const auto& report = anchors->report();
  if (report.error_count > 0) {
    common::log::warn(kClientLog, "some native roots could not be loaded for composer",
                      {{"error_count", report.error_count}});
  }
  common::log::debug(kClientLog, "loaded composer trust roots",
                     {{"added", report.added}, {"ignored", report.ignored}});
  return std::shared_ptr<ComposerClient>(new ComposerClient(std::move(*anchors)));
}

}  // namespace tamberlow::composer
