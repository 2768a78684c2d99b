#include "tamberlow/updater/version.hpp"

#include <algorithm>
#include <charconv>

#include "tamberlow/common/time.hpp"

namespace tamberlow::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}
bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::expected<std::uint64_t, std::string> number(std::string_view text, std::string_view what) {
  if (!all_digits(text)) return std::unexpected(std::string(what) + " is not a number");
  if (text.size() > 1 && text.front() == '0') {
    return std::unexpected(std::string(what) + " has a leading zero");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string(what) + " is too large");
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // Without leading zeros, a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  Version out;
  std::string_view core = text;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    const std::string_view build = core.substr(plus + 1);
    for (const auto part : split(build, '.')) {
      if (!is_identifier(part)) return std::unexpected("invalid build metadata");
    }
    out.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(core.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::unexpected("invalid pre-release identifier");
      if (all_digits(part) && part.size() > 1 && part.front() == '0') {
        return std::unexpected("pre-release number has a leading zero");
      }
      out.pre_release.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return std::unexpected("expected MAJOR.MINOR.PATCH");
  auto major = number(parts[0], "major version");
  if (!major) return std::unexpected(major.error());
  auto minor = number(parts[1], "minor version");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(parts[2], "patch version");
  if (!patch) return std::unexpected(patch.error());
  out.major = *major;
  out.minor = *minor;
  out.patch = *patch;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto common_length = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common_length; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  if (auto c = a.pre_release.size() <=> b.pre_release.size(); c != 0) return c;
  return a.build.compare(b.build) <=> 0;
}

bool is_offered(const Version& running, const Version& manifest) {
  return manifest > running;
}

std::expected<std::string, std::string> release_date_text(std::string_view text) {
  if (auto checked = common::parse_rfc3339_checked(text); !checked) {
    return std::unexpected(checked.error());
  }
  // The checked form is "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
  const std::string_view date = text.substr(0, 10);
  const std::string_view hour = text.substr(11, 2);
  const std::string_view minutes_seconds = text.substr(13, 6);
  std::string_view rest = text.substr(19);
  std::string fraction;
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    while (!rest.empty() && is_digit(rest.front())) {
      if (fraction.size() < 9) fraction += rest.front();
      rest.remove_prefix(1);
    }
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  std::string offset;
  if (rest == "Z" || rest == "z") {
    offset = "+00:00:00";
  } else {
    offset = std::string(rest) + ":00";
  }
  std::string out(date);
  out += ' ';
  out += hour.front() == '0' ? hour.substr(1) : hour;
  out += minutes_seconds;
  out += '.';
  out += fraction;
  out += ' ';
  out += offset;
  return out;
}

}  // namespace tamberlow::updater
