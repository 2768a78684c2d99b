#include <arpa/inet.h>

#include <chrono>

#include "ca_internal.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::tls_interceptor {
namespace {

using namespace std::chrono_literals;

bool allowed_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
         c == '_';
}

struct Leaf {
  X509Ptr certificate;
  PkeyPtr key;
  common::Timestamp expires_at;
};

std::expected<Leaf, CertificateError> mint_leaf(const CaInner& ca, const std::string& host) {
  common::Timestamp now = ca.clock->now();
  CertificateParams params{
      .common_name = host,
      .is_ca = false,
      .subject_alt_name = subject_alt_name_for(host),
      .server_auth = true,
      .not_before = now - 24h,
      .not_after = now + kLeafValidity,
  };
  auto key = generate_p384_key();
  if (!key) return std::unexpected(key.error());
  auto cert = sign_certificate(params, key->get(), ca.params, ca.key_pair.get(), ca.key_identifier);
  if (!cert) return std::unexpected(cert.error());
  return Leaf{std::move(*cert), std::move(*key), params.not_after};
}

}  // namespace

std::expected<std::string, CertificateError> normalize_leaf_host(std::string_view host) {
  std::string_view trimmed = common::trim_unicode_whitespace(host);
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed.size() > 253) {
    return std::unexpected(CertificateError::invalid_hostname("hostname must be 1-253 characters"));
  }
  std::string lowered = common::ascii_lower(trimmed);
  if (lowered.find('*') != std::string::npos) {
    return std::unexpected(CertificateError::invalid_hostname(
        "wildcard certificates are not issued; request a concrete host"));
  }
  for (char c : lowered) {
    if (!allowed_host_char(c)) {
      return std::unexpected(
          CertificateError::invalid_hostname("hostname contains unsupported characters"));
    }
  }
  if (lowered.front() == '.' || lowered.find("..") != std::string::npos) {
    return std::unexpected(CertificateError::invalid_hostname("hostname is malformed"));
  }
  return lowered;
}

SubjectAltName subject_alt_name_for(std::string_view normalized_host) {
  std::string host(normalized_host);
  unsigned char address[16];
  if (::inet_pton(AF_INET, host.c_str(), address) == 1) {
    return {SubjectAltName::Kind::IpAddress, std::string(reinterpret_cast<char*>(address), 4)};
  }
  if (::inet_pton(AF_INET6, host.c_str(), address) == 1) {
    return {SubjectAltName::Kind::IpAddress, std::string(reinterpret_cast<char*>(address), 16)};
  }
  return {SubjectAltName::Kind::DnsName, std::move(host)};
}

std::shared_ptr<const CertifiedKey> LeafCache::find(const std::string& host,
                                                    common::Timestamp fresh_until) {
  auto it = index_.find(host);
  if (it == index_.end()) return nullptr;
  if (it->second->second->expires_at() <= fresh_until) {
    order_.erase(it->second);
    index_.erase(it);
    return nullptr;
  }
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void LeafCache::insert(const std::string& host, std::shared_ptr<const CertifiedKey> key) {
  if (auto it = index_.find(host); it != index_.end()) {
    it->second->second = std::move(key);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= kLeafCacheCapacity) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(host, std::move(key));
  index_.emplace(host, order_.begin());
}

std::expected<IssuedCertificate, CertificateError> CertificateAuthority::issue_certificate(
    std::string_view host) const {
  auto normalized = normalize_leaf_host(host);
  if (!normalized) return std::unexpected(normalized.error());
  auto leaf = mint_leaf(*inner_, *normalized);
  if (!leaf) return std::unexpected(leaf.error());
  IssuedCertificate issued{
      .host = std::move(*normalized),
      .certificate_der = certificate_to_der(leaf->certificate.get()),
      .private_key_der = private_key_to_der(leaf->key.get()),
      .certificate_pem = certificate_to_pem(leaf->certificate.get()),
      .private_key_pem = private_key_to_pem(leaf->key.get()),
      .expires_at = leaf->expires_at,
  };
  if (issued.certificate_der.empty() || issued.private_key_der.empty() ||
      issued.certificate_pem.empty() || issued.private_key_pem.empty()) {
    return std::unexpected(
        CertificateError::generation(openssl_error_text("leaf material cannot be encoded")));
  }
  return issued;
}

std::expected<std::shared_ptr<const CertifiedKey>, CertificateError>
CertificateAuthority::certified_key_for(std::string_view host) const {
  auto normalized = normalize_leaf_host(host);
  if (!normalized) return std::unexpected(normalized.error());
  {
    std::lock_guard lock(inner_->leaf_mutex);
    if (auto cached =
            inner_->leaf_cache.find(*normalized, inner_->clock->now() + kLeafRenewalWindow)) {
      return cached;
    }
  }
  // Minted outside the lock so a slow issuance does not hold up handshakes of cached hosts.
  auto leaf = mint_leaf(*inner_, *normalized);
  if (!leaf) return std::unexpected(leaf.error());
  auto key = std::make_shared<const CertifiedKey>(
      std::shared_ptr<X509>(leaf->certificate.release(), X509_free),
      std::shared_ptr<EVP_PKEY>(leaf->key.release(), EVP_PKEY_free), leaf->expires_at);
  std::lock_guard lock(inner_->leaf_mutex);
  inner_->leaf_cache.insert(*normalized, key);
  return key;
}

}  // namespace tamberlow::tls_interceptor
