#include "tamberlow/proxy_core/tls_facts.hpp"

#include <openssl/ssl.h>

#include "tamberlow/common/text.hpp"

namespace tamberlow::proxy_core {

std::optional<std::string> tls_version_text(int version) {
  switch (version) {
    case TLS1_2_VERSION:
      return "TLSv1_2";
    case TLS1_3_VERSION:
      return "TLSv1_3";
    default:
      return std::nullopt;
  }
}

std::string tls_cipher_suite_text(std::uint16_t id, std::string_view standard_name) {
  constexpr std::string_view kPrefix = "TLS_";
  if ((id >> 8) == 0x13 && standard_name.starts_with(kPrefix)) {
    return "TLS13_" + std::string(standard_name.substr(kPrefix.size()));
  }
  return std::string(standard_name);
}

traffic_model::TlsInfo summarize_tls_handshake(const SSL* ssl, std::string_view target_host) {
  traffic_model::TlsInfo info;
  info.intercepted = true;
  info.upstream_verified = false;
  info.sni = std::string(target_host);
  info.version = tls_version_text(SSL_version(ssl));
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    if (const char* name = SSL_CIPHER_standard_name(cipher)) {
      info.cipher_suite = tls_cipher_suite_text(SSL_CIPHER_get_protocol_id(cipher), name);
    }
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_length = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
  if (alpn != nullptr && alpn_length > 0) {
    info.alpn =
        common::lossy_utf8(std::string_view(reinterpret_cast<const char*>(alpn), alpn_length));
  }
  return info;
}

}  // namespace tamberlow::proxy_core
