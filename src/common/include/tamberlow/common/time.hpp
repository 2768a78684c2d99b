#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::common {

// A UTC instant with nanosecond resolution (about the years 1678 to 2262).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The stored form: always 24 characters, three fractional digits cut (never rounded) and Z,
// e.g. 2026-01-31T08:05:09.120Z. Equal widths make text order equal time order.
std::string format_stored_time(Timestamp t);

// The JSON form: UTC ending in Z; no fraction for whole seconds, otherwise 3, 6 or 9 digits,
// the fewest that hold the value (2026-01-31T08:05:09Z, 2026-01-31T08:05:09.000001Z).
std::string format_json_time(Timestamp t);

// "2026-01-31 08:05:09 UTC": whole seconds, for names shown to the user.
std::string format_utc_seconds(Timestamp t);

// Reads an RFC 3339 date-time with Z or a numeric offset ("+01:00") and any number of
// fractional digits (digits beyond nanoseconds are cut), giving the UTC instant. The date and
// time separator may be T, t or a space; Z may be lower case. Leap seconds (:60) are refused.
// The error is a short English reason for inclusion in a caller's message.
std::expected<Timestamp, std::string> parse_rfc3339_checked(std::string_view text);
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace tamberlow::common
