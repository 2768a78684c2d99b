#include "tamberlow/traffic_storage/row.hpp"

#include <fmt/format.h>

#include <limits>

namespace tamberlow::traffic_storage {

std::string format_time(Timestamp instant) {
  return common::format_stored_time(instant);
}

std::expected<Timestamp, StorageError> parse_time(std::string_view text) {
  auto parsed = common::parse_rfc3339_checked(text);
  if (!parsed) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("invalid timestamp '{}': {}", text, parsed.error())));
  }
  return *parsed;
}

std::expected<Uuid, StorageError> parse_uuid(std::string_view text, std::string_view label) {
  auto parsed = Uuid::parse_checked(text);
  if (!parsed) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("invalid {} '{}': {}", label, text, parsed.error())));
  }
  return *parsed;
}

std::expected<std::uint16_t, StorageError> row_u16(std::int64_t value, std::string_view column) {
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("invalid {} value {}", column, value)));
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint64_t, StorageError> row_u64(std::int64_t value, std::string_view column) {
  if (value < 0) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("negative {} value {}", column, value)));
  }
  return static_cast<std::uint64_t>(value);
}

std::int64_t clamp_to_i64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

StorageError serialization_error(const common::json::JsonError& error) {
  return StorageError::serialization(error.message());
}

}  // namespace tamberlow::traffic_storage
