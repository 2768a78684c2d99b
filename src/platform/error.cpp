#include "tamberlow/platform/error.hpp"

#include <fmt/format.h>

namespace tamberlow::platform {

PlatformError PlatformError::unsupported(std::string message) {
  return {PlatformErrorKind::Unsupported, std::move(message)};
}
PlatformError PlatformError::invalid_configuration(std::string message) {
  return {PlatformErrorKind::InvalidConfiguration, std::move(message)};
}
PlatformError PlatformError::permission_denied(std::string message) {
  return {PlatformErrorKind::PermissionDenied, std::move(message)};
}
PlatformError PlatformError::command_failed(std::string message) {
  return {PlatformErrorKind::CommandFailed, std::move(message)};
}
PlatformError PlatformError::external_change() {
  return {PlatformErrorKind::ExternalChange, {}};
}
PlatformError PlatformError::no_snapshot() {
  return {PlatformErrorKind::NoSnapshot, {}};
}

std::string PlatformError::to_string() const {
  switch (kind_) {
    case PlatformErrorKind::Unsupported:
      return fmt::format("unsupported operation: {}", message_);
    case PlatformErrorKind::InvalidConfiguration:
      return fmt::format("invalid configuration: {}", message_);
    case PlatformErrorKind::PermissionDenied:
      return fmt::format("permission denied: {}", message_);
    case PlatformErrorKind::CommandFailed:
      return fmt::format("system command failed: {}", message_);
    case PlatformErrorKind::ExternalChange:
      return "external proxy configuration change detected";
    case PlatformErrorKind::NoSnapshot:
      break;
  }
  return "no configuration snapshot is available for restoration";
}

}  // namespace tamberlow::platform
