// The Secret Service store against a real gnome-keyring on a private session bus. run_keyring_tests
// starts the bus and the daemon and picks the suite for each state of the keyring; run directly,
// every suite is skipped, so no test ever touches the user's own keyring.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "secret_store_contract.hpp"
#include "tamberlow/composer/secrets.hpp"

namespace tamberlow::composer {
namespace {

// An item the unlocked run leaves behind for the locked run to fail on.
constexpr std::string_view kKeptId = "8c0b7c2e-3f1d-4a4e-9d52-0f6a1e2b3c4d";

bool in_mode(std::string_view mode) {
  const char* value = std::getenv("TAMBERLOW_KEYRING_MODE");
  return value != nullptr && mode == value;
}

#define REQUIRE_MODE(mode) \
  if (!in_mode(mode)) GTEST_SKIP() << "run by run_keyring_tests in the " mode " state"

void expect_store_failure(const ComposerError& error, std::string_view text) {
  EXPECT_EQ(error.kind(), ComposerErrorKind::SecretStore) << error.debug_string();
  EXPECT_NE(error.detail().find(text), std::string::npos) << error.debug_string();
}

TEST(KeyringUnlocked, KeepsTheStoreContract) {
  REQUIRE_MODE("unlocked");
  KeyringSecretStore store;
  testing::check_secret_store_contract(store);
}

TEST(KeyringUnlocked, DataThatIsNotUtf8IsAFailure) {
  REQUIRE_MODE("unlocked");
  // Planted the way another program could write it: same attributes, raw bytes.
  const SecretSchema schema = {"com.oxbrindle.tamberlow.Secret",
                               SECRET_SCHEMA_DONT_MATCH_NAME,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
  const std::string account = secret_account(common::Uuid::v4());
  SecretValue* value = secret_value_new("\xFF\xFE", 2, "application/octet-stream");
  GError* error = nullptr;
  secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "planted", value, nullptr,
                                    &error, "service", "Tamberlow", "account", account.c_str(),
                                    nullptr);
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;

  KeyringSecretStore store;
  const auto got = store.get(account);
  ASSERT_FALSE(got.has_value());
  expect_store_failure(got.error(), "UTF-8");
  ASSERT_TRUE(store.remove(account).has_value());
}

TEST(KeyringUnlocked, LeavesAnItemForTheLockedRun) {
  REQUIRE_MODE("unlocked");
  KeyringSecretStore store;
  ASSERT_TRUE(store.set(kKeptId, "kept").has_value());
  EXPECT_EQ(store.get(kKeptId).value(), "kept");
}

// The daemon was started without its password and no prompt can be shown, so the login keyring
// stays locked. libsecret alone would report its items as missing.
TEST(KeyringLocked, EveryCallFailsAndNoSecretIsReported) {
  REQUIRE_MODE("locked");
  KeyringSecretStore store;
  const auto got = store.get(kKeptId);
  ASSERT_FALSE(got.has_value()) << "a locked item is no missing item";
  expect_store_failure(got.error(), "locked");
  const auto removed = store.remove(kKeptId);
  ASSERT_FALSE(removed.has_value());
  expect_store_failure(removed.error(), "locked");
  const auto set = store.set(secret_account(common::Uuid::v4()), "v");
  ASSERT_FALSE(set.has_value());
  expect_store_failure(set.error(), "locked");
  EXPECT_FALSE(has_secret(store, common::Uuid::parse(kKeptId).value()));
}

TEST(KeyringWithoutBus, EveryCallFailsWithTheBusText) {
  REQUIRE_MODE("no_bus");
  KeyringSecretStore store;
  const std::string account = secret_account(common::Uuid::v4());
  const auto got = store.get(account);
  ASSERT_FALSE(got.has_value());
  expect_store_failure(got.error(), "D-Bus");
  const auto set = store.set(account, "v");
  ASSERT_FALSE(set.has_value());
  expect_store_failure(set.error(), "D-Bus");
  const auto removed = store.remove(account);
  ASSERT_FALSE(removed.has_value());
  expect_store_failure(removed.error(), "D-Bus");
}

}  // namespace
}  // namespace tamberlow::composer
