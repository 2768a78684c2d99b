#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "ca_internal.hpp"
#include "tamberlow/common/encoding.hpp"

namespace tamberlow::tls_interceptor {
namespace {

using NamePtr = std::unique_ptr<X509_NAME, OpensslDeleter<X509_NAME_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, OpensslDeleter<ASN1_OCTET_STRING_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpensslDeleter<ASN1_BIT_STRING_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpensslDeleter<BN_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, OpensslDeleter<ASN1_INTEGER_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, OpensslDeleter<BASIC_CONSTRAINTS_free>>;
using AuthorityKeyIdPtr = std::unique_ptr<AUTHORITY_KEYID, OpensslDeleter<AUTHORITY_KEYID_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpensslDeleter<PKCS8_PRIV_KEY_INFO_free>>;

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct EkuFree {
  void operator()(EXTENDED_KEY_USAGE* eku) const { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }
};

// X.509 key usage bits.
constexpr int kDigitalSignature = 0;
constexpr int kKeyCertSign = 5;
constexpr int kCrlSign = 6;

CertificateError generation_error(std::string_view what) {
  return CertificateError::generation(openssl_error_text(what));
}

std::string public_key_bytes(EVP_PKEY* key) {
  X509_PUBKEY* spki = nullptr;
  if (X509_PUBKEY_set(&spki, key) != 1) return {};
  const unsigned char* bytes = nullptr;
  int length = 0;
  std::string raw;
  if (X509_PUBKEY_get0_param(nullptr, &bytes, &length, nullptr, spki) == 1 && length > 0) {
    raw.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  }
  X509_PUBKEY_free(spki);
  return raw;
}

NamePtr name_for(const std::string& common_name) {
  NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  // A UTF8String, not the PrintableString OpenSSL would pick for plain ASCII.
  if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return nullptr;
  }
  return name;
}

bool set_time(ASN1_TIME* field, common::Timestamp t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  return ASN1_TIME_set(field, static_cast<time_t>(seconds)) != nullptr;
}

OctetPtr octets(std::string_view bytes) {
  OctetPtr octet(ASN1_OCTET_STRING_new());
  if (!octet ||
      ASN1_OCTET_STRING_set(octet.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size())) != 1) {
    return nullptr;
  }
  return octet;
}

bool add_extension(X509* cert, int nid, void* value, bool critical) {
  return X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_extensions(X509* cert, const CertificateParams& subject, const std::string& subject_kid,
                    const std::string& issuer_kid) {
  if (subject.is_ca) {
    BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
    if (!constraints) return false;
    constraints->ca = 0xFF;  // no path length limit
    if (!add_extension(cert, NID_basic_constraints, constraints.get(), true)) return false;
  }

  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), kDigitalSignature, 1) != 1) return false;
  if (subject.is_ca && (ASN1_BIT_STRING_set_bit(usage.get(), kKeyCertSign, 1) != 1 ||
                        ASN1_BIT_STRING_set_bit(usage.get(), kCrlSign, 1) != 1)) {
    return false;
  }
  if (!add_extension(cert, NID_key_usage, usage.get(), true)) return false;

  if (subject.server_auth) {
    std::unique_ptr<EXTENDED_KEY_USAGE, EkuFree> eku(sk_ASN1_OBJECT_new_null());
    if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0) return false;
    if (!add_extension(cert, NID_ext_key_usage, eku.get(), false)) return false;
  }

  if (subject.subject_alt_name) {
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (!names || !entry) {
      GENERAL_NAME_free(entry);
      return false;
    }
    if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      return false;
    }
    const auto& san = *subject.subject_alt_name;
    if (san.kind == SubjectAltName::Kind::IpAddress) {
      OctetPtr address = octets(san.value);
      if (!address) return false;
      GENERAL_NAME_set0_value(entry, GEN_IPADD, address.release());
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, san.value.data(), static_cast<int>(san.value.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        return false;
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    }
    if (!add_extension(cert, NID_subject_alt_name, names.get(), false)) return false;
  }

  if (subject.is_ca) {
    OctetPtr ski = octets(subject_kid);
    if (!ski || !add_extension(cert, NID_subject_key_identifier, ski.get(), false)) return false;
  }

  AuthorityKeyIdPtr aki(AUTHORITY_KEYID_new());
  if (!aki) return false;
  aki->keyid = octets(issuer_kid).release();
  if (!aki->keyid) return false;
  return add_extension(cert, NID_authority_key_identifier, aki.get(), false);
}

// ECDSA and RSA keys sign with SHA-384; keys with a built-in digest (Ed25519) take none.
const EVP_MD* signature_digest(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  return id == EVP_PKEY_ED25519 || id == EVP_PKEY_ED448 ? nullptr : EVP_sha384();
}

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

CertificateParams authority_params(common::Timestamp not_before, common::Timestamp not_after) {
  return CertificateParams{
      .common_name = std::string(kCaCommonName),
      .is_ca = true,
      .subject_alt_name = std::nullopt,
      .server_auth = false,
      .not_before = not_before,
      .not_after = not_after,
  };
}

std::string key_identifier(EVP_PKEY* key) {
  auto digest = common::sha256(public_key_bytes(key));
  return std::string(reinterpret_cast<const char*>(digest.data()), 20);
}

std::expected<PkeyPtr, CertificateError> generate_p384_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  if (!key) return std::unexpected(generation_error("P-384 key generation failed"));
  return key;
}

std::expected<X509Ptr, CertificateError> sign_certificate(const CertificateParams& subject,
                                                          EVP_PKEY* subject_key,
                                                          const CertificateParams& issuer,
                                                          EVP_PKEY* issuer_key,
                                                          const std::string& issuer_key_id) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return std::unexpected(generation_error("certificate allocation failed"));
  }
  if (X509_set_pubkey(cert.get(), subject_key) != 1) {
    return std::unexpected(generation_error("public key cannot be set"));
  }
  // The raw key as the certificate carries it; encoding it again per leaf would be costly.
  const ASN1_BIT_STRING* raw_key = X509_get0_pubkey_bitstr(cert.get());
  if (!raw_key || ASN1_STRING_length(raw_key) <= 0) {
    return std::unexpected(generation_error("public key cannot be encoded"));
  }
  auto digest =
      common::sha256(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(raw_key)),
                                      static_cast<size_t>(ASN1_STRING_length(raw_key))));
  std::string subject_key_id(reinterpret_cast<const char*>(digest.data()), 20);

  // A positive 20-byte serial taken from the subject's public key, so each key has its own.
  digest[0] &= 0x7F;
  BignumPtr serial_number(BN_bin2bn(digest.data(), 20, nullptr));
  IntegerPtr serial(serial_number ? BN_to_ASN1_INTEGER(serial_number.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(cert.get(), serial.get()) != 1) {
    return std::unexpected(generation_error("serial number cannot be set"));
  }

  NamePtr subject_name = name_for(subject.common_name);
  NamePtr issuer_name = name_for(issuer.common_name);
  if (!subject_name || !issuer_name || X509_set_subject_name(cert.get(), subject_name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), issuer_name.get()) != 1) {
    return std::unexpected(generation_error("distinguished name cannot be set"));
  }
  if (!set_time(X509_getm_notBefore(cert.get()), subject.not_before) ||
      !set_time(X509_getm_notAfter(cert.get()), subject.not_after)) {
    return std::unexpected(generation_error("validity cannot be set"));
  }
  const std::string& authority_key_id = issuer_key_id.empty() ? subject_key_id : issuer_key_id;
  if (!add_extensions(cert.get(), subject, subject_key_id, authority_key_id)) {
    return std::unexpected(generation_error("extensions cannot be set"));
  }
  if (X509_sign(cert.get(), issuer_key, signature_digest(issuer_key)) <= 0) {
    return std::unexpected(generation_error("signing failed"));
  }
  return cert;
}

std::string certificate_to_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::vector<uint8_t> certificate_to_der(X509* certificate) {
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

std::string private_key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::vector<uint8_t> private_key_to_der(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  return der;
}

}  // namespace tamberlow::tls_interceptor
