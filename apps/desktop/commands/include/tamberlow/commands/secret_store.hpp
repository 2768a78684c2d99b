#pragma once

// The one place commands get their secret store from: the Secret Service in the product, a
// replacement in tests.

#include <functional>
#include <memory>

#include "tamberlow/composer/secrets.hpp"

namespace tamberlow::commands {

using SecretStoreFactory = std::function<std::shared_ptr<composer::SecretStore>()>;

// A store for one command; the keyring store unless a test replaced the factory.
std::shared_ptr<composer::SecretStore> make_secret_store();

// Tests only: every later make_secret_store() calls `factory`; an empty one restores the keyring.
void replace_secret_store_factory(SecretStoreFactory factory);

}  // namespace tamberlow::commands
