#pragma once

// The breakpoint rule, the paused message shown to the user and the user's decision, with their
// JSON forms.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/breakpoints/error.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"

namespace tamberlow::breakpoints {

enum class BreakpointPhase { Request, Response };

std::string_view phase_name(BreakpointPhase phase);

struct BreakpointRule {
  common::Uuid id;
  std::string name;
  bool enabled = true;
  BreakpointPhase phase = BreakpointPhase::Request;
  std::string url_contains;
  // Absent: any method.
  std::optional<std::string> method;
  common::Timestamp created_at{};
  common::Timestamp updated_at{};

  // The first failed check, in the order name, URL text, method; nothing is trimmed in the rule.
  std::expected<void, BreakpointError> validate() const;
  // Enabled, of `phase`, `url` containing the trimmed URL text (an empty one sets no condition)
  // and `method` equal to the trimmed method ignoring ASCII case. `method` and `url` are taken
  // as given.
  bool matches(BreakpointPhase phase, std::string_view method, std::string_view url) const;
  // The enabled rules, stably ordered by name (bytes), then id.
  static std::vector<const BreakpointRule*> execution_order(
      const std::vector<BreakpointRule>& rules);

  friend bool operator==(const BreakpointRule&, const BreakpointRule&) = default;
};

// A message held at a breakpoint, as the user sees it.
struct PausedBreakpoint {
  common::Uuid id;
  BreakpointPhase phase = BreakpointPhase::Request;
  std::string method;
  std::string url;
  // Absent for requests.
  std::optional<std::uint16_t> status_code;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  common::Timestamp created_at{};

  friend bool operator==(const PausedBreakpoint&, const PausedBreakpoint&) = default;
};

// The user's answer for one paused message: abort, or the parts to replace.
struct BreakpointDecision {
  bool abort = false;
  std::optional<std::string> method;
  std::optional<std::string> url;
  std::optional<std::uint16_t> status_code;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;

  friend bool operator==(const BreakpointDecision&, const BreakpointDecision&) = default;
};

inline constexpr auto json_enum(common::json::Tag<BreakpointPhase>) {
  namespace j = common::json;
  return j::enumeration("BreakpointPhase", j::unit(BreakpointPhase::Request, "request"),
                        j::unit(BreakpointPhase::Response, "response"))
      .with_unit_object();
}

inline constexpr auto json_record(common::json::Tag<BreakpointRule>) {
  namespace j = common::json;
  return j::record<BreakpointRule>("BreakpointRule", j::required("id", &BreakpointRule::id),
                                   j::required("name", &BreakpointRule::name),
                                   j::required("enabled", &BreakpointRule::enabled),
                                   j::required("phase", &BreakpointRule::phase),
                                   j::required("urlContains", &BreakpointRule::url_contains),
                                   j::optional("method", &BreakpointRule::method),
                                   j::required("createdAt", &BreakpointRule::created_at),
                                   j::required("updatedAt", &BreakpointRule::updated_at));
}

inline constexpr auto json_record(common::json::Tag<PausedBreakpoint>) {
  namespace j = common::json;
  return j::record<PausedBreakpoint>("PausedBreakpoint", j::required("id", &PausedBreakpoint::id),
                                     j::required("phase", &PausedBreakpoint::phase),
                                     j::required("method", &PausedBreakpoint::method),
                                     j::required("url", &PausedBreakpoint::url),
                                     j::optional("statusCode", &PausedBreakpoint::status_code),
                                     j::required("headers", &PausedBreakpoint::headers),
                                     j::optional("body", &PausedBreakpoint::body),
                                     j::required("createdAt", &PausedBreakpoint::created_at));
}

inline constexpr auto json_record(common::json::Tag<BreakpointDecision>) {
  namespace j = common::json;
  return j::record<BreakpointDecision>("BreakpointDecision",
                                       j::required("abort", &BreakpointDecision::abort),
                                       j::optional("method", &BreakpointDecision::method),
                                       j::optional("url", &BreakpointDecision::url),
                                       j::optional("statusCode", &BreakpointDecision::status_code),
                                       j::optional("headers", &BreakpointDecision::headers),
                                       j::optional("body", &BreakpointDecision::body));
}

}  // namespace tamberlow::breakpoints
