#include "tamberlow/commands/secret_store.hpp"

#include <mutex>

namespace tamberlow::commands {
namespace {

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}

SecretStoreFactory& factory() {
  static SecretStoreFactory value;
  return value;
}

}  // namespace

std::shared_ptr<composer::SecretStore> make_secret_store() {
  {
    const std::lock_guard lock(factory_mutex());
    if (factory()) return factory()();
  }
  return std::make_shared<composer::KeyringSecretStore>();
}

void replace_secret_store_factory(SecretStoreFactory replacement) {
  const std::lock_guard lock(factory_mutex());
  factory() = std::move(replacement);
}

}  // namespace tamberlow::commands
