#pragma once

#include <openssl/types.h>

#include <expected>
#include <string_view>

#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/tls_interceptor/error.hpp"

namespace tamberlow::tls_interceptor {

// The TLS server side of interception: TLS 1.2 and 1.3, ALPN "h2" then "http/1.1" in the
// server's preference, and a leaf minted (once per host, through the CA's cache) for the
// client's SNI or, without SNI, for the connection's fallback host.
//
// One context serves every tunnel of a CA. The context keeps its CA alive, and each SSL made
// from it keeps the context alive, so connections may outlive this object.
class TlsServerConfig {
 public:
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

  // Owned by this object. To wrap it in an object that takes ownership (an Asio ssl::context),
  // call SSL_CTX_up_ref first.
  SSL_CTX* native_handle() const { return ctx_; }
  const CertificateAuthority& authority() const { return authority_; }

 private:
  friend struct CaAccess;
  TlsServerConfig(SSL_CTX* ctx, CertificateAuthority authority)
      : ctx_(ctx), authority_(std::move(authority)) {}

  SSL_CTX* ctx_;
  CertificateAuthority authority_;
};

// Names the host whose leaf `ssl` presents when the client sends no SNI (the tunnel's target
// host). Call it before the handshake; the host is normalized first, and one that cannot get a
// leaf fails with `InvalidHostname` and leaves the connection unchanged.
std::expected<void, CertificateError> set_fallback_host(SSL* ssl, std::string_view host);

}  // namespace tamberlow::tls_interceptor
