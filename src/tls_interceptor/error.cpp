#include "tamberlow/tls_interceptor/error.hpp"

#include <utility>

namespace tamberlow::tls_interceptor {

CertificateError CertificateError::io(std::error_code error) {
  return {CertificateErrorKind::Io, error.message(), error};
}
CertificateError CertificateError::io(std::error_code error, const std::string& context) {
  return {CertificateErrorKind::Io, context + ": " + error.message(), error};
}
CertificateError CertificateError::generation(std::string detail) {
  return {CertificateErrorKind::Generation, std::move(detail)};
}
CertificateError CertificateError::invalid_material(std::string detail) {
  return {CertificateErrorKind::InvalidMaterial, std::move(detail)};
}
CertificateError CertificateError::invalid_hostname(std::string detail) {
  return {CertificateErrorKind::InvalidHostname, std::move(detail)};
}
CertificateError CertificateError::incomplete_key_material() {
  return {CertificateErrorKind::IncompleteKeyMaterial, {}};
}
CertificateError CertificateError::provider(std::string detail) {
  return {CertificateErrorKind::Provider, std::move(detail)};
}
CertificateError CertificateError::parsing(std::string detail) {
  return {CertificateErrorKind::Parsing, std::move(detail)};
}
CertificateError CertificateError::trust_operation(std::string detail) {
  return {CertificateErrorKind::TrustOperation, std::move(detail)};
}
CertificateError CertificateError::permission_denied() {
  return {CertificateErrorKind::PermissionDenied, {}};
}

std::string CertificateError::message() const {
  switch (kind_) {
    case CertificateErrorKind::Io:
      return "certificate I/O failed: " + detail_;
    case CertificateErrorKind::Generation:
      return "certificate generation failed: " + detail_;
    case CertificateErrorKind::InvalidMaterial:
      return "certificate material is invalid: " + detail_;
    case CertificateErrorKind::InvalidHostname:
      return "hostname is not valid for certificate issuance: " + detail_;
    case CertificateErrorKind::IncompleteKeyMaterial:
      return "CA key material is incomplete; remove both CA files to regenerate";
    case CertificateErrorKind::Provider:
      return "the TLS cryptography provider is unavailable: " + detail_;
    case CertificateErrorKind::Parsing:
      return "certificate parsing failed: " + detail_;
    case CertificateErrorKind::TrustOperation:
      return "certificate trust operation failed: " + detail_;
    case CertificateErrorKind::PermissionDenied:
      return "permission denied while accessing certificate material";
  }
  return detail_;
}

}  // namespace tamberlow::tls_interceptor
