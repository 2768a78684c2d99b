#include "tamberlow/scripting/script.hpp"

#include <algorithm>

namespace tamberlow::scripting {

bool has_request_scripts(std::span<const UserScript> scripts) {
  return std::ranges::any_of(
      scripts, [](const UserScript& s) { return s.enabled && s.phase != ScriptPhase::Response; });
}

bool has_response_scripts(std::span<const UserScript> scripts) {
  return std::ranges::any_of(
      scripts, [](const UserScript& s) { return s.enabled && s.phase != ScriptPhase::Request; });
}

}  // namespace tamberlow::scripting
