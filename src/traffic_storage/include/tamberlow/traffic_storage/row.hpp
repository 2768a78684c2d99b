#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

// Conversions between stored values and record fields, shared by every row reader and writer.
namespace tamberlow::traffic_storage {

using common::Timestamp;
using common::Uuid;

// The one stored timestamp form: 24 characters, milliseconds cut, suffix Z.
std::string format_time(Timestamp instant);

// Any RFC 3339 date-time with an offset; InvalidData "invalid timestamp '{}': {}" otherwise.
std::expected<Timestamp, StorageError> parse_time(std::string_view text);

// InvalidData "invalid {label} '{text}': {reason}" when the text is no UUID.
std::expected<Uuid, StorageError> parse_uuid(std::string_view text, std::string_view label);

// InvalidData "invalid {column} value {value}" outside 0..65535.
std::expected<std::uint16_t, StorageError> row_u16(std::int64_t value, std::string_view column);

// InvalidData "negative {column} value {value}" below 0.
std::expected<std::uint64_t, StorageError> row_u64(std::int64_t value, std::string_view column);

// Unsigned counts are stored as signed 64-bit integers, clamped at the largest one.
std::int64_t clamp_to_i64(std::uint64_t value);

// Typed column access by name; a missing column, a value of another storage class and a NULL
// given to a non-optional getter are kind Database.
inline std::expected<std::string, StorageError> row_get_string(const sql::Row& row,
                                                               std::string_view column) {
  return row.get_string(column);
}
inline std::expected<std::optional<std::string>, StorageError> row_get_optional_string(
    const sql::Row& row, std::string_view column) {
  return row.get_optional_string(column);
}
inline std::expected<std::int64_t, StorageError> row_get_i64(const sql::Row& row,
                                                             std::string_view column) {
  return row.get_i64(column);
}
inline std::expected<std::optional<std::int64_t>, StorageError> row_get_optional_i64(
    const sql::Row& row, std::string_view column) {
  return row.get_optional_i64(column);
}

// A JSON reader or writer error as kind Serialization.
StorageError serialization_error(const common::json::JsonError& error);

}  // namespace tamberlow::traffic_storage
