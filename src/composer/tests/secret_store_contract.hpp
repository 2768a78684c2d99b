#pragma once

// What every SecretStore must do, as one table, run against the memory store and against a real
// Secret Service.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "tamberlow/common/uuid.hpp"
#include "tamberlow/composer/secrets.hpp"
#include "tamberlow/composer/variables.hpp"

namespace tamberlow::composer::testing {

// Runs every case against `store`, on accounts of fresh ids so earlier runs leave nothing that
// matters.
inline void check_secret_store_contract(SecretStore& store) {
  const std::string a = secret_account(common::Uuid::v4());
  const std::string b = secret_account(common::Uuid::v4());
  struct Get {
    std::string account;
    std::optional<std::string> expected;
  };
  struct Set {
    std::string account;
    std::string value;
  };
  struct Remove {
    std::string account;
  };
  struct Step {
    const char* what;
    std::variant<Get, Set, Remove> op;
  };
  const std::string utf8 = std::string("caf\xC3\xA9 \xE2\x9C\x93 with a \0 inside", 25);
  const Step steps[] = {
      {"a never-set account has no value", Get{a, std::nullopt}},
      {"removing a missing account succeeds", Remove{a}},
      {"and again", Remove{a}},
      {"first set", Set{a, "first"}},
      {"second set", Set{a, "second"}},
      {"only the second value is kept", Get{a, "second"}},
      {"another account is apart", Get{b, std::nullopt}},
      {"the empty text is a value", Set{b, ""}},
      {"found as the empty text", Get{b, ""}},
      {"non-ASCII text and U+0000", Set{a, utf8}},
      {"come back whole", Get{a, utf8}},
      {"remove", Remove{a}},
      {"removed", Get{a, std::nullopt}},
      {"the other account stays", Get{b, ""}},
      {"clean up", Remove{b}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (const auto* get = std::get_if<Get>(&step.op)) {
      const auto got = store.get(get->account);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, get->expected);
    } else if (const auto* set = std::get_if<Set>(&step.op)) {
      const auto done = store.set(set->account, set->value);
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    } else {
      const auto done = store.remove(std::get<Remove>(step.op).account);
      ASSERT_TRUE(done.has_value()) << done.error().to_string();
    }
  }

  const auto id = common::Uuid::v4();
  EXPECT_FALSE(has_secret(store, id));
  ASSERT_TRUE(store.set(secret_account(id), "").has_value());
  EXPECT_TRUE(has_secret(store, id)) << "an empty secret is still a stored one";
  ASSERT_TRUE(store.remove(secret_account(id)).has_value());
  EXPECT_FALSE(has_secret(store, id));

  // An account the store could not name an item by is refused before any call.
  const auto get = store.get("");
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error().kind(), ComposerErrorKind::SecretStore);
  const auto set = store.set("", "x");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().kind(), ComposerErrorKind::SecretStore);
  const auto remove = store.remove("");
  ASSERT_FALSE(remove.has_value());
  EXPECT_EQ(remove.error().kind(), ComposerErrorKind::SecretStore);
}

}  // namespace tamberlow::composer::testing
