#pragma once

// `{{name}}` placeholders and the variable maps that fill them.

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/error.hpp"
#include "tamberlow/composer/secrets.hpp"
#include "tamberlow/traffic_model/composer.hpp"

namespace tamberlow::composer {

// Keys compared byte for byte. Built for one execution and owned by its caller.
using VariableMap = std::map<std::string, std::string, std::less<>>;

// Fills every placeholder once: inserted values are not scanned again, and there is no escape
// for a literal "{{". Names are trimmed of Unicode white space; nothing else is.
std::expected<std::string, ComposerError> substitute(std::string_view text,
                                                     const VariableMap& variables);

// The map of an environment's rows, in their order. A secret's value comes from `store` (one
// read per secret variable, stopping at the first failure); its stored value is never read.
std::expected<VariableMap, ComposerError> resolve_environment(
    const std::vector<traffic_model::StoredEnvironmentVariable>& variables, SecretStore& store);

// The account text of a secret variable: its id, lower-case hyphenated.
std::string secret_account(const common::Uuid& variable_id);

}  // namespace tamberlow::composer
