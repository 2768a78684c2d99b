#pragma once

#include <optional>
#include <string_view>

#include "tamberlow/composer/error.hpp"

namespace tamberlow::composer {

// The store refuses an account it could not name an item by, before any call.
std::optional<ComposerError> check_account(std::string_view account);

}  // namespace tamberlow::composer
