#pragma once

// Routines the commands of several areas share.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/json.hpp"

namespace tamberlow::commands {

// One incoming variable of a composer environment being saved.
struct ComposerEnvironmentVariableInput {
  std::optional<std::string> id;  // an existing variable's id; none for a new one
  std::string key;
  std::optional<std::string> value;
  bool is_secret = false;

  friend bool operator==(const ComposerEnvironmentVariableInput&,
                         const ComposerEnvironmentVariableInput&) = default;
};

inline constexpr auto json_record(common::json::Tag<ComposerEnvironmentVariableInput>) {
  namespace j = common::json;
  using R = ComposerEnvironmentVariableInput;
  return j::record<R>("ComposerEnvironmentVariableInput", j::optional("id", &R::id),
                      j::required("key", &R::key), j::optional("value", &R::value),
                      j::required("isSecret", &R::is_secret));
}

// The `variables` member of a saved environment: an array of objects or of four-element arrays.
// The first failing element ends the reading.
std::expected<std::vector<ComposerEnvironmentVariableInput>, common::json::JsonError>
deserialize_environment_variable_inputs(const common::json::Value& value,
                                        common::json::ReadContext& cx);

// The string member `name` of an object, unchanged; else "{name} is required".
std::expected<std::string, std::string> required_string_arg(const nlohmann::ordered_json& arguments,
                                                            std::string_view name);

}  // namespace tamberlow::commands
