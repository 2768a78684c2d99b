#include "tamberlow/composer/variables.hpp"

#include "tamberlow/common/text.hpp"

namespace tamberlow::composer {

std::expected<std::string, ComposerError> substitute(std::string_view text,
                                                     const VariableMap& variables) {
  auto open = text.find("{{");
  if (open == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (open != std::string_view::npos) {
    out.append(text.substr(0, open));
    const auto tail = text.substr(open + 2);
    const auto close = tail.find("}}");
    if (close == std::string_view::npos) {
      return std::unexpected(ComposerError::invalid_request("unclosed {{variable}} placeholder"));
    }
    const auto name = common::trim_unicode_whitespace(tail.substr(0, close));
    if (name.empty()) {
      return std::unexpected(ComposerError::invalid_request("empty {{variable}} placeholder"));
    }
    const auto value = variables.find(name);
    if (value == variables.end()) {
      return std::unexpected(ComposerError::variable_not_found(std::string(name)));
    }
    out += value->second;
    text = tail.substr(close + 2);
    open = text.find("{{");
  }
  out.append(text);
  return out;
}

std::expected<VariableMap, ComposerError> resolve_environment(
    const std::vector<traffic_model::StoredEnvironmentVariable>& variables, SecretStore& store) {
  VariableMap map;
  for (const auto& variable : variables) {
    if (map.contains(variable.key)) {
      return std::unexpected(ComposerError::invalid_request("duplicate environment variable key '" +
                                                            variable.key + "'"));
    }
    if (!variable.is_secret) {
      map.emplace(variable.key, variable.value);
      continue;
    }
    auto secret = store.get(secret_account(variable.id));
    if (!secret) return std::unexpected(std::move(secret.error()));
    if (!*secret) return std::unexpected(ComposerError::missing_secret(variable.key));
    map.emplace(variable.key, std::move(**secret));
  }
  return map;
}

std::string secret_account(const common::Uuid& variable_id) {
  return variable_id.to_string();
}

}  // namespace tamberlow::composer
