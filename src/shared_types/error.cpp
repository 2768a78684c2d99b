#include "tamberlow/shared_types/error.hpp"

#include <array>
#include <ostream>
#include <utility>

#include "tamberlow/common/text.hpp"

namespace tamberlow::shared_types {
namespace {

struct KindTexts {
  std::string_view code;
  std::string_view prefix;
  std::string_view name;
};

// In the kinds' declaration order.
constexpr std::array<KindTexts, 7> kKinds{{
    {error_code::kConfiguration, "configuration error: ", "Configuration"},
    {error_code::kStorage, "storage error: ", "Storage"},
    {error_code::kNotFound, "not found: ", "NotFound"},
    {error_code::kPermissionDenied, "permission denied: ", "PermissionDenied"},
    {error_code::kUnsupported, "operation is not supported yet: ", "Unsupported"},
    {error_code::kNetwork, "network error: ", "Network"},
    {error_code::kInternal, "internal error: ", "Internal"},
}};

const KindTexts& texts(AppErrorKind kind) {
  return kKinds.at(static_cast<size_t>(kind));
}

}  // namespace

std::string_view app_error_code(AppErrorKind kind) {
  return texts(kind).code;
}
std::string_view app_error_prefix(AppErrorKind kind) {
  return texts(kind).prefix;
}
std::string_view app_error_kind_name(AppErrorKind kind) {
  return texts(kind).name;
}

AppError::AppError(AppErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

AppError AppError::configuration(std::string message) {
  return {AppErrorKind::Configuration, std::move(message)};
}
AppError AppError::storage(std::string message) {
  return {AppErrorKind::Storage, std::move(message)};
}
AppError AppError::not_found(std::string message) {
  return {AppErrorKind::NotFound, std::move(message)};
}
AppError AppError::permission_denied(std::string message) {
  return {AppErrorKind::PermissionDenied, std::move(message)};
}
AppError AppError::unsupported(std::string message) {
  return {AppErrorKind::Unsupported, std::move(message)};
}
AppError AppError::network(std::string message) {
  return {AppErrorKind::Network, std::move(message)};
}
AppError AppError::internal(std::string message) {
  return {AppErrorKind::Internal, std::move(message)};
}

std::string AppError::display() const {
  std::string out(app_error_prefix(kind_));
  out += message_;
  return out;
}

std::string AppError::structural() const {
  std::string out(app_error_kind_name(kind_));
  out += '(';
  out += common::debug_quoted(message_);
  out += ')';
  return out;
}

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  return out << error.display();
}

CommandError CommandError::from(AppError error) {
  return CommandError{std::string(error.code()), error.display()};
}

std::string CommandError::to_json_text() const {
  return common::json::to_text(*this);
}

nlohmann::ordered_json CommandError::to_json() const {
  return common::json::to_value(*this);
}

}  // namespace tamberlow::shared_types
