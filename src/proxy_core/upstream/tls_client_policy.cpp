#include "tamberlow/proxy_core/tls_client_policy.hpp"
#include "tamberlow/proxy_core/tls_context_policy.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/asio/ip/address.hpp>

#include "tamberlow/common/log.hpp"

namespace tamberlow::proxy_core {

namespace {

constexpr std::string_view kLogTarget = "proxy_core::upstream";

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The parsed certificate, or the reason it is not one DER certificate.
std::expected<X509Ptr, std::string> parse_der(const std::vector<std::uint8_t>& der) {
  ERR_clear_error();
  const unsigned char* cursor = der.data();
  X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!cert) {
    auto reason = drain_tls_errors();
    return std::unexpected(reason.empty() ? std::string("not a DER certificate") : reason);
  }
  if (cursor != der.data() + der.size()) {
    return std::unexpected(std::string("trailing bytes after the certificate"));
  }
  return cert;
}

struct BundleLoad {
  std::vector<std::vector<std::uint8_t>> der_blocks;
  std::size_t errors = 0;
};

// Reads every CERTIFICATE block of a PEM bundle, one by one, so that one damaged block costs only
// itself.
BundleLoad read_bundle(const std::filesystem::path& path) {
  BundleLoad load;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    load.errors = 1;
    return load;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    load.errors = 1;
    return load;
  }
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t blocks = 0;
  for (std::size_t at = text.find(kBegin); at != std::string::npos;
       at = text.find(kBegin, at + kBegin.size())) {
    ++blocks;
  }
  for (std::size_t i = 0; i < blocks; ++i) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      ++load.errors;
      ERR_clear_error();
      // A damaged block may swallow the next ones; what is left is counted once.
      break;
    }
    if (std::string_view(name) == "CERTIFICATE" ||
        std::string_view(name) == "TRUSTED CERTIFICATE") {
      load.der_blocks.emplace_back(data, data + length);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return load;
}

bool is_ip_literal(std::string_view host, std::string& bare) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  bare = address.to_string();
  return true;
}

}  // namespace

std::string drain_tls_errors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

std::filesystem::path platform_bundle_path() {
  if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
    return env;
  }
  return "/etc/ssl/certs/ca-certificates.crt";
}

void TrustAnchors::StoreFree::operator()(X509_STORE* store) const {
  X509_STORE_free(store);
}

std::expected<TrustAnchors, ProxyError> TrustAnchors::load(const TrustRootOptions& options) {
  TrustAnchors anchors;
  anchors.store_.reset(X509_STORE_new(), StoreFree{});
  if (!anchors.store_) return std::unexpected(ProxyError::tls(drain_tls_errors()));

  const auto bundle = read_bundle(options.bundle_path.value_or(platform_bundle_path()));
  anchors.report_.error_count = bundle.errors;
  if (bundle.errors > 0) {
    common::log::warn(kLogTarget, "some native TLS roots could not be loaded",
                      {{"error_count", bundle.errors}});
  }
  for (const auto& der : bundle.der_blocks) {
    auto cert = parse_der(der);
    if (cert && X509_STORE_add_cert(anchors.store_.get(), cert->get()) == 1) {
      ++anchors.report_.added;
    } else {
      ++anchors.report_.ignored;
    }
    ERR_clear_error();
  }
  common::log::debug(kLogTarget, "loaded native TLS roots",
                     {{"added", anchors.report_.added}, {"ignored", anchors.report_.ignored}});

  for (const auto& der : options.additional_roots) {
    auto cert = parse_der(der);
    if (!cert) {
      return std::unexpected(ProxyError::tls("additional trust root was invalid: " + cert.error()));
    }
    if (X509_STORE_add_cert(anchors.store_.get(), cert->get()) != 1) {
      // The same certificate twice is harmless; anything else is a bad anchor.
      if (ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return std::unexpected(
            ProxyError::tls("additional trust root was invalid: " + drain_tls_errors()));
      }
      ERR_clear_error();
    }
    ++anchors.report_.additional;
  }

  if (anchors.size() == 0) {
    return std::unexpected(ProxyError::tls("no trusted upstream certificate roots are available"));
  }
  // Anchors need not be self-signed: a trusted intermediate ends a chain.
  X509_STORE_set_flags(anchors.store_.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return anchors;
}

std::expected<void, ProxyError> apply_client_tls_policy(SSL_CTX* ctx, const TrustAnchors& anchors) {
  ERR_clear_error();
  auto fail = [](std::string_view what) {
    auto reason = drain_tls_errors();
    return std::unexpected(ProxyError::tls(reason.empty() ? std::string(what) : reason));
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail("the TLS versions were refused");
  }
  if (SSL_CTX_set_ciphersuites(ctx, std::string(kClientTls13Suites).c_str()) != 1 ||
      SSL_CTX_set_cipher_list(ctx, std::string(kClientTls12Suites).c_str()) != 1) {
    return fail("the cipher suites were refused");
  }
  if (SSL_CTX_set1_groups_list(ctx, std::string(kClientGroups).c_str()) != 1) {
    return fail("the key-exchange groups were refused");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  // The context takes one reference; the anchors keep theirs, so two contexts share one store.
  SSL_CTX_set1_cert_store(ctx, anchors.store());
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

std::expected<std::shared_ptr<boost::asio::ssl::context>, ProxyError> make_client_tls_context(
    const TrustAnchors& anchors, const std::vector<std::string>& alpn) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (auto applied = apply_client_tls_policy(ctx, anchors); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  auto fail = [](std::string_view what) {
    auto reason = drain_tls_errors();
    return std::unexpected(ProxyError::tls(reason.empty() ? std::string(what) : reason));
  };
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& protocol : alpn) {
      wire.push_back(static_cast<char>(protocol.size()));
      wire += protocol;
    }
    // Unlike most OpenSSL calls this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0) {
      return fail("the ALPN protocols were refused");
    }
  }
  return context;
}

std::expected<void, ProxyError> prepare_client_tls(SSL* ssl, std::string_view host) {
  ERR_clear_error();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string bare;
  if (is_ip_literal(host, bare)) {
    // SNI carries names only; an address is checked against the IP SANs.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) {
      return std::unexpected(ProxyError::tls("tls: bad IP address " + bare));
    }
    return {};
  }
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) {
    return std::unexpected(
        ProxyError::tls("tls: bad server name " + name + ": " + drain_tls_errors()));
  }
  return {};
}

std::string selected_alpn(const SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), length);
}

}  // namespace tamberlow::proxy_core
