#include "tamberlow/commands/helpers.hpp"

#include <fmt/format.h>

namespace tamberlow::commands {

std::expected<std::vector<ComposerEnvironmentVariableInput>, common::json::JsonError>
deserialize_environment_variable_inputs(const common::json::Value& value,
                                        common::json::ReadContext& cx) {
  std::vector<ComposerEnvironmentVariableInput> out;
  if (auto st = common::json::read(value, out, cx); !st) return std::unexpected(st.error());
  return out;
}

std::expected<std::string, std::string> required_string_arg(const nlohmann::ordered_json& arguments,
                                                            std::string_view name) {
  if (arguments.is_object()) {
    auto it = arguments.find(name);
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(fmt::format("{} is required", name));
}

}  // namespace tamberlow::commands
