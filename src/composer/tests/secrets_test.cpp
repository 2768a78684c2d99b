#include "tamberlow/composer/secrets.hpp"

#include <gtest/gtest.h>

#include "secret_store_contract.hpp"

namespace tamberlow::composer {
namespace {

using Op = MemorySecretStore::Op;

TEST(MemorySecretStore, KeepsTheStoreContract) {
  MemorySecretStore store;
  testing::check_secret_store_contract(store);
}

TEST(MemorySecretStore, ScriptedFailuresAndTheCallLog) {
  MemorySecretStore store;
  store.put("a", "1");
  store.fail_next("a", "denied");
  const auto failed = store.get("a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ComposerError::secret_store("denied"));
  EXPECT_EQ(store.get("a").value(), "1") << "a scripted failure happens once";

  store.fail_all("locked");
  EXPECT_EQ(store.set("b", "2").error(), ComposerError::secret_store("locked"));
  EXPECT_EQ(store.remove("a").error(), ComposerError::secret_store("locked"));
  const auto id = common::Uuid::v4();
  store.put(secret_account(id), "x");
  EXPECT_FALSE(has_secret(store, id)) << "a failing store reports no secret";
  store.fail_all(std::nullopt);
  EXPECT_TRUE(has_secret(store, id));
  EXPECT_EQ(store.get("a").value(), "1") << "the failed remove changed nothing";

  const std::vector<MemorySecretStore::Call> expected = {
      {Op::Get, "a"},
      {Op::Get, "a"},
      {Op::Set, "b"},
      {Op::Remove, "a"},
      {Op::Get, secret_account(id)},
      {Op::Get, secret_account(id)},
      {Op::Get, "a"},
  };
  EXPECT_EQ(store.calls(), expected);
}

}  // namespace
}  // namespace tamberlow::composer
