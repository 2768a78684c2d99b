#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "secrets_internal.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/composer/secrets.hpp"

namespace tamberlow::composer {
namespace {

const SecretSchema kSchema = {"com.oxbrindle.tamberlow.Secret",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ItemListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

ComposerError failure_of(GError* error) {
  const std::unique_ptr<GError, ErrorDeleter> owned(error);
  return ComposerError::secret_store(error != nullptr && error->message != nullptr
                                         ? std::string(error->message)
                                         : std::string("the secret store failed"));
}

std::unique_ptr<GHashTable, HashTableDeleter> attributes_of(const std::string& account) {
  const std::string service(kSecretService);
  return std::unique_ptr<GHashTable, HashTableDeleter>(secret_attributes_build(
      &kSchema, "service", service.c_str(), "account", account.c_str(), nullptr));
}

// Every item of the account, unlocked where the service can unlock it. An item that stays locked
// means the store cannot be read: libsecret reports such a store as holding no item, which would
// make a locked keyring look like a missing secret.
std::expected<std::unique_ptr<GList, ItemListDeleter>, ComposerError> find_items(
    const std::string& account) {
  const auto attributes = attributes_of(account);
  GError* error = nullptr;
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
  std::unique_ptr<GList, ItemListDeleter> items(
      secret_service_search_sync(nullptr, &kSchema, attributes.get(), flags, nullptr, &error));
  if (error != nullptr) return std::unexpected(failure_of(error));
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(SECRET_ITEM(node->data))) {
      return std::unexpected(ComposerError::secret_store("the secret store is locked"));
    }
  }
  return items;
}

}  // namespace

std::expected<std::optional<std::string>, ComposerError> KeyringSecretStore::get(
    std::string_view account) {
  if (auto refused = check_account(account)) return std::unexpected(std::move(*refused));
  auto items = find_items(std::string(account));
  if (!items) return std::unexpected(std::move(items.error()));
  if (!*items) return std::optional<std::string>();
  const std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_item_get_secret(SECRET_ITEM(items->get()->data)));
  if (!value) return std::unexpected(ComposerError::secret_store("the secret was not loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes, length);
  if (!common::is_valid_utf8(text)) {
    return std::unexpected(ComposerError::secret_store("the stored secret is not valid UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<void, ComposerError> KeyringSecretStore::set(std::string_view account,
                                                           std::string_view value) {
  if (auto refused = check_account(account)) return std::unexpected(std::move(*refused));
  const std::string owned_account(account);
  const std::string service(kSecretService);
  const std::string label = std::string(kSecretService) + " secret " + owned_account;
  // The binary form keeps a value holding U+0000 whole; the C-string form would cut it there.
  const std::unique_ptr<SecretValue, ValueDeleter> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* error = nullptr;
  secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret.get(), nullptr, &error, "service", service.c_str(),
                                    "account", owned_account.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(failure_of(error));
  return {};
}

std::expected<void, ComposerError> KeyringSecretStore::remove(std::string_view account) {
  if (auto refused = check_account(account)) return std::unexpected(std::move(*refused));
  auto items = find_items(std::string(account));
  if (!items) return std::unexpected(std::move(items.error()));
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    GError* error = nullptr;
    secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, &error);
    if (error != nullptr) return std::unexpected(failure_of(error));
  }
  return {};
}

}  // namespace tamberlow::composer
