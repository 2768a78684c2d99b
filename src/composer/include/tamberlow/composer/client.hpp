#pragma once

// The request composer's HTTP client. So far it holds what start-up needs of it: the trust roots,
// loaded once under the shared TLS policy.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "tamberlow/composer/error.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/tls_client_policy.hpp"

namespace tamberlow::composer {

inline constexpr std::string_view kClientLog = "composer::client";

class ComposerClient {
 public:
  // Loads the platform's trusted roots and then `extra_roots`. Fails with the Tls kind: "no
  // trusted upstream certificate roots are available" when no root could be added, or the
  // invalid extra root's error.
  static std::expected<std::shared_ptr<ComposerClient>, ComposerError> with_extra_roots(
      std::vector<proxy_core::DerCertificate> extra_roots);

  const proxy_core::TrustAnchors& trust() const { return trust_; }

 private:
  explicit ComposerClient(proxy_core::TrustAnchors trust) : trust_(std::move(trust)) {}

  proxy_core::TrustAnchors trust_;
};

}  // namespace tamberlow::composer
