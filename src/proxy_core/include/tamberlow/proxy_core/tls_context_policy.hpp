#pragma once

// The client TLS policy applied to a context made elsewhere (libcurl's), apart from
// tls_client_policy.hpp so the few users of a bare context do not touch the engine's headers.

#include <expected>

#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/tls_client_policy.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tamberlow::proxy_core {

// Versions, suites, groups, options, the anchors' store, partial chains, SAN-only name checks and
// peer verification; make_client_tls_context uses it too. The expected name is set per
// connection. Fails with the Tls kind carrying the library's reason.
std::expected<void, ProxyError> apply_client_tls_policy(SSL_CTX* ctx, const TrustAnchors& anchors);

}  // namespace tamberlow::proxy_core
