#pragma once

#include <string>
#include <system_error>

namespace tamberlow::tls_interceptor {

enum class CertificateErrorKind {
  Io,
  Generation,
  InvalidMaterial,
  InvalidHostname,
  IncompleteKeyMaterial,
  Provider,
  Parsing,
  TrustOperation,
  PermissionDenied,
};

// The error of the CA, its leaves and the interception server configuration.
class CertificateError {
 public:
  static CertificateError io(std::error_code error);
  // The same, its detail led by `context` (what was being done to which file).
  static CertificateError io(std::error_code error, const std::string& context);
  static CertificateError generation(std::string detail);
  static CertificateError invalid_material(std::string detail);
  static CertificateError invalid_hostname(std::string detail);
  static CertificateError incomplete_key_material();
  static CertificateError provider(std::string detail);
  static CertificateError parsing(std::string detail);
  static CertificateError trust_operation(std::string detail);
  static CertificateError permission_denied();

  CertificateErrorKind kind() const { return kind_; }
  // The payload text (for `Io` the I/O error's message, after its context when it has one;
  // empty for the variants without one).
  const std::string& detail() const { return detail_; }
  // Set for `Io` only.
  std::error_code io_error() const { return io_error_; }
  // The full text, e.g. "certificate I/O failed: No such file or directory".
  std::string message() const;

 private:
  CertificateError(CertificateErrorKind kind, std::string detail, std::error_code io_error = {})
      : kind_(kind), detail_(std::move(detail)), io_error_(io_error) {}

  CertificateErrorKind kind_;
  std::string detail_;
  std::error_code io_error_;
};

}  // namespace tamberlow::tls_interceptor
