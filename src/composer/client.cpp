#include "tamberlow/composer/client.hpp"

#include "tamberlow/common/log.hpp"

namespace tamberlow::composer {
namespace {

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport(proxy_core::TrustAnchors trust, http_client::ClientOptions options)
      : client_(std::move(trust), std::move(options)) {}

  boost::asio::awaitable<std::expected<http_client::Response, http_client::SendError>> send(
      http_client::Request request) override {
    co_return co_await client_.send(std::move(request));
  }
  void stop() override { client_.stop(); }

 private:
  http_client::Client client_;
};

}  // namespace

std::expected<std::shared_ptr<ComposerClient>, ComposerError> ComposerClient::with_extra_roots(
    std::vector<proxy_core::DerCertificate> extra_roots, http_client::ClientOptions options) {
  proxy_core::TrustRootOptions roots;
  roots.additional_roots = std::move(extra_roots);
  auto anchors = proxy_core::TrustAnchors::load(roots);
  if (!anchors) return std::unexpected(ComposerError::tls(anchors.error().detail()));
  const auto& report = anchors->report();
  if (report.error_count > 0) {
    common::log::warn(kClientLog, "some native roots could not be loaded for composer",
                      {{"error_count", report.error_count}});
  }
  common::log::debug(kClientLog, "loaded composer trust roots",
                     {{"added", report.added}, {"ignored", report.ignored}});
  options.body_limit = kResponseBodyLimit;
  return with_transport(std::make_shared<CurlTransport>(std::move(*anchors), std::move(options)));
}

void ComposerClient::stop() const {
  transport_->stop();
}

std::shared_ptr<ComposerClient> ComposerClient::with_transport(
    std::shared_ptr<HttpTransport> transport) {
  return std::shared_ptr<ComposerClient>(new ComposerClient(std::move(transport)));
}

}  // namespace tamberlow::composer
