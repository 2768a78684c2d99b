#pragma once

// JSON codecs of the common leaf types: UUIDs as hyphenated text, instants as RFC 3339 text.
// Every record that holds one of these includes this header, so there is one definition each.

#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::common::json {

template <>
struct Codec<Uuid> {
  static constexpr std::string_view expecting = "a formatted UUID string";
  static Status read(const Value& v, Uuid& out, ReadContext& cx) {
    if (v.kind() != Kind::String) return std::unexpected(cx.invalid_type(v, expecting));
    auto parsed = Uuid::parse_checked(v.as_string());
    if (!parsed) return std::unexpected(cx.custom(v, "UUID parsing failed: " + parsed.error()));
    out = *parsed;
    return {};
  }
  static void write(Writer& w, const Uuid& id) { w.string(id.to_string()); }
};

// Instants: RFC 3339 with any offset on reading, UTC with the fewest fraction digits on writing.
template <>
struct Codec<Timestamp> {
  static constexpr std::string_view expecting = "an RFC 3339 formatted date and time string";
  static Status read(const Value& v, Timestamp& out, ReadContext& cx) {
    if (v.kind() != Kind::String) return std::unexpected(cx.invalid_type(v, expecting));
    auto parsed = parse_rfc3339_checked(v.as_string());
    if (!parsed) return std::unexpected(cx.custom(v, "invalid date-time: " + parsed.error()));
    out = *parsed;
    return {};
  }
  static void write(Writer& w, const Timestamp& t) { w.string(format_json_time(t)); }
};

}  // namespace tamberlow::common::json
