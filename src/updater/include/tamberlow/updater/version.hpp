#pragma once

// Semantic versions as the update check compares them, and the release date as the interface
// shows it.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tamberlow::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre_release;
  // After "+"; compared as text, last.
  std::string build;

  // "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with the usual rules: numbers without leading zeros,
  // identifiers of ASCII letters, digits and "-", none empty, numeric pre-release identifiers
  // without leading zeros. The error names the fault.
  static std::expected<Version, std::string> parse(std::string_view text);

  // Major, minor and patch as numbers; a release above its pre-releases, which compare
  // identifier by identifier (numbers as numbers below any alphanumeric identifier, a shorter set
  // below a longer one it begins); then the build text.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Whether a manifest version is offered to the running one: only when it is greater.
bool is_offered(const Version& running, const Version& manifest);

// An RFC 3339 date-time as "YYYY-MM-DD H:MM:SS.F +HH:MM:SS": the hour without a leading zero, the
// fraction with trailing zeros dropped (at least one digit, at most nine), and the text's own UTC
// offset with seconds. The error names the fault.
std::expected<std::string, std::string> release_date_text(std::string_view rfc3339);

}  // namespace tamberlow::updater
