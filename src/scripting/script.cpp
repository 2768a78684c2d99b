#include "tamberlow/scripting/script.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tamberlow/common/text.hpp"

namespace tamberlow::scripting {

namespace j = common::json;

std::string ScriptError::message() const {
  switch (kind_) {
    case Kind::InvalidScript:
      return "invalid script: " + text_;
    case Kind::ExecutionFailed:
      return "script execution failed: " + text_;
    case Kind::InvalidOutput:
      return "script returned invalid data: " + text_;
  }
  return text_;
}

std::expected<void, ScriptError> UserScript::validate() const {
  if (common::trim_unicode_whitespace(name).empty())
    return std::unexpected(ScriptError::invalid_script("script name must not be empty"));
  if (common::code_point_count(name) > kMaxScriptNameChars) {
    return std::unexpected(ScriptError::invalid_script(
        fmt::format("script name must be {} characters or fewer", kMaxScriptNameChars)));
  }
  if (common::trim_unicode_whitespace(code).empty())
    return std::unexpected(ScriptError::invalid_script("script code must not be empty"));
  if (code.size() > kMaxScriptCodeBytes) {
    return std::unexpected(ScriptError::invalid_script(
        fmt::format("script code is limited to {} KiB", kMaxScriptCodeBytes / 1024)));
  }
  return {};
}

std::vector<std::reference_wrapper<const UserScript>> UserScript::execution_order(
    std::span<const UserScript> scripts) {
  std::vector<std::reference_wrapper<const UserScript>> order;
  for (const UserScript& s : scripts) {
    if (s.enabled) order.emplace_back(s);
  }
  // std::string compares its bytes as unsigned char, and Uuid orders by its bytes.
  std::ranges::stable_sort(order, [](const UserScript& a, const UserScript& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });
  return order;
}

std::string_view phase_text(ScriptPhase phase) {
  switch (phase) {
    case ScriptPhase::Request:
      return "request";
    case ScriptPhase::Response:
      return "response";
    case ScriptPhase::Both:
      return "both";
  }
  return "request";
}

std::optional<ScriptPhase> parse_phase(std::string_view text) {
  for (ScriptPhase p : {ScriptPhase::Request, ScriptPhase::Response, ScriptPhase::Both}) {
    if (phase_text(p) == text) return p;
  }
  return std::nullopt;
}

std::expected<UserScript, j::JsonError> user_script_from_json(std::string_view text) {
  return j::from_text<UserScript>(text);
}

std::expected<UserScript, j::JsonError> user_script_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<UserScript>(value);
}

std::string serialize_user_script(const UserScript& script) {
  return j::to_text(script);
}

bool has_request_scripts(std::span<const UserScript> scripts) {
  return std::ranges::any_of(
      scripts, [](const UserScript& s) { return s.enabled && s.phase != ScriptPhase::Response; });
}

bool has_response_scripts(std::span<const UserScript> scripts) {
  return std::ranges::any_of(
      scripts, [](const UserScript& s) { return s.enabled && s.phase != ScriptPhase::Request; });
}

}  // namespace tamberlow::scripting
