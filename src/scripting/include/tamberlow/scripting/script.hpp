#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/scripting/error.hpp"

namespace tamberlow::scripting {

// Which chains run a script; "both" runs in the request and in the response chain.
enum class ScriptPhase { Request, Response, Both };

// A user script with its phase, priority and code.
struct UserScript {
  common::Uuid id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  std::uint32_t priority = 0;
  ScriptPhase phase = ScriptPhase::Request;
  std::string code;
  common::Timestamp created_at{};
  common::Timestamp updated_at{};

  friend bool operator==(const UserScript&, const UserScript&) = default;

  // The first rule the script breaks, as InvalidScript; nothing else (not the code's syntax)
  // is checked.
  std::expected<void, ScriptError> validate() const;

  // The enabled scripts of `scripts` sorted by priority, then name bytes, then id. The caller
  // filters by phase. The references point into `scripts`.
  static std::vector<std::reference_wrapper<const UserScript>> execution_order(
      std::span<const UserScript> scripts);
};

inline constexpr std::size_t kMaxScriptNameChars = 160;
inline constexpr std::size_t kMaxScriptCodeBytes = 204800;

inline constexpr auto json_enum(common::json::Tag<ScriptPhase>) {
  namespace j = common::json;
  return j::enumeration("ScriptPhase", j::unit(ScriptPhase::Request, "request"),
                        j::unit(ScriptPhase::Response, "response"),
                        j::unit(ScriptPhase::Both, "both"))
      .with_unit_object();
}

inline constexpr auto json_record(common::json::Tag<UserScript>) {
  namespace j = common::json;
  using S = UserScript;
  return j::record<S>("UserScript", j::required("id", &S::id), j::required("name", &S::name),
                      j::optional("description", &S::description),
                      j::required("enabled", &S::enabled), j::required("priority", &S::priority),
                      j::required("phase", &S::phase), j::required("code", &S::code),
                      j::required("createdAt", &S::created_at),
                      j::required("updatedAt", &S::updated_at));
}

// "request", "response" or "both".
std::string_view phase_text(ScriptPhase phase);
std::optional<ScriptPhase> parse_phase(std::string_view text);

std::expected<UserScript, common::json::JsonError> user_script_from_json(std::string_view text);
std::expected<UserScript, common::json::JsonError> user_script_from_value(
    const nlohmann::ordered_json& value);
std::string serialize_user_script(const UserScript& script);

// Some enabled script runs on requests (phase request or both).
bool has_request_scripts(std::span<const UserScript> scripts);
// Some enabled script runs on responses (phase response or both).
bool has_response_scripts(std::span<const UserScript> scripts);

}  // namespace tamberlow::scripting
