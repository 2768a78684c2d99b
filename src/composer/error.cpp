#include "tamberlow/composer/error.hpp"

#include <fmt/format.h>

#include "tamberlow/common/text.hpp"

namespace tamberlow::composer {

ComposerError ComposerError::invalid_request(std::string message) {
  return {ComposerErrorKind::InvalidRequest, std::move(message)};
}
ComposerError ComposerError::invalid_url(std::string message) {
  return {ComposerErrorKind::InvalidUrl, std::move(message)};
}
ComposerError ComposerError::blocked_target(std::string guard_message) {
  return {ComposerErrorKind::BlockedTarget, std::move(guard_message)};
}
ComposerError ComposerError::variable_not_found(std::string name) {
  return {ComposerErrorKind::VariableNotFound, std::move(name)};
}
ComposerError ComposerError::missing_secret(std::string key) {
  return {ComposerErrorKind::MissingSecret, std::move(key)};
}
ComposerError ComposerError::secret_store(std::string message) {
  return {ComposerErrorKind::SecretStore, std::move(message)};
}
ComposerError ComposerError::tls(std::string message) {
  return {ComposerErrorKind::Tls, std::move(message)};
}
ComposerError ComposerError::upstream(std::string message) {
  return {ComposerErrorKind::Upstream, std::move(message)};
}
ComposerError ComposerError::timeout() {
  return {ComposerErrorKind::Timeout, {}};
}
ComposerError ComposerError::import(std::string message) {
  return {ComposerErrorKind::Import, std::move(message)};
}

std::string ComposerError::to_string() const {
  switch (kind_) {
    case ComposerErrorKind::InvalidRequest:
      return fmt::format("invalid request: {}", detail_);
    case ComposerErrorKind::InvalidUrl:
      return fmt::format("invalid URL: {}", detail_);
    case ComposerErrorKind::BlockedTarget:
      return fmt::format("destination is blocked: {}", detail_);
    case ComposerErrorKind::VariableNotFound:
      return fmt::format("missing variable '{}'", detail_);
    case ComposerErrorKind::MissingSecret:
      return fmt::format("secret variable '{}' has no stored value", detail_);
    case ComposerErrorKind::SecretStore:
      return fmt::format("secret storage failed: {}", detail_);
    case ComposerErrorKind::Tls:
      return fmt::format("TLS verification failed: {}", detail_);
    case ComposerErrorKind::Upstream:
      return fmt::format("upstream request failed: {}", detail_);
    case ComposerErrorKind::Timeout:
      break;
    case ComposerErrorKind::Import:
      return fmt::format("invalid import: {}", detail_);
  }
  return "request timed out";
}

std::string ComposerError::debug_string() const {
  if (kind_ == ComposerErrorKind::Timeout) return std::string(kind_name(kind_));
  return fmt::format("{}({})", kind_name(kind_), common::debug_quoted(detail_));
}

std::string_view kind_name(ComposerErrorKind kind) {
  switch (kind) {
    case ComposerErrorKind::InvalidRequest:
      return "InvalidRequest";
    case ComposerErrorKind::InvalidUrl:
      return "InvalidUrl";
    case ComposerErrorKind::BlockedTarget:
      return "BlockedTarget";
    case ComposerErrorKind::VariableNotFound:
      return "VariableNotFound";
    case ComposerErrorKind::MissingSecret:
      return "MissingSecret";
    case ComposerErrorKind::SecretStore:
      return "SecretStore";
    case ComposerErrorKind::Tls:
      return "Tls";
    case ComposerErrorKind::Upstream:
      return "Upstream";
    case ComposerErrorKind::Timeout:
      return "Timeout";
    case ComposerErrorKind::Import:
      return "Import";
  }
  return "Unknown";
}

}  // namespace tamberlow::composer
