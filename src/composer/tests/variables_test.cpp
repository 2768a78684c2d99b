#include "tamberlow/composer/variables.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::composer {
namespace {

using traffic_model::StoredEnvironmentVariable;

TEST(Substitute, PlaceholderLanguage) {
  const VariableMap variables = {{"user", " ada "},     {"a", "1"}, {"{a", "brace"},
                                 {"b", "{{a}}"},        {"x", ""},  {"a{{b", "inner"},
                                 {"\xC3\xA9", "accent"}};
  struct Case {
    const char* text;
    std::expected<std::string, ComposerError> expected;
  };
  const auto invalid = [](const char* message) {
    return std::unexpected(ComposerError::invalid_request(message));
  };
  const auto missing = [](const char* name) {
    return std::unexpected(ComposerError::variable_not_found(name));
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"hi {{ user }}!", "hi  ada !"},
      {"{{\t\xC2\xA0user\xE3\x80\x80}}", " ada "},
      {"{{}}", invalid("empty {{variable}} placeholder")},
      {"x{{   }}", invalid("empty {{variable}} placeholder")},
      {"{{a", invalid("unclosed {{variable}} placeholder")},
      {"{{a}} then {{a", invalid("unclosed {{variable}} placeholder")},
      {"a}} b", "a}} b"},
      {"{{a}}}", "1}"},
      {"{{{a}}", "brace"},
      {"{{{b}}", missing("{b")},
      {"{{a{{b}}", "inner"},
      {"{{b}}", "{{a}}"},
      {"[{{x}}]", "[]"},
      {"{{A}}", missing("A")},
      {"{{ nope }}", missing("nope")},
      {"{{\xC3\xA9}}", "accent"},
      {"{{a}}{{a}}-{{ a }}", "11-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(substitute(c.text, variables), c.expected);
  }
  EXPECT_EQ(substitute("{{a}}", {}), missing("a")) << "no environment means an empty map";
}

StoredEnvironmentVariable plain(std::string key, std::string value) {
  return {common::Uuid::v4(), common::Uuid::nil(), std::move(key), std::move(value), false, {}};
}

StoredEnvironmentVariable secret(std::string key) {
  // The row's value is never read for a secret.
  return {common::Uuid::v4(), common::Uuid::nil(), std::move(key), "row text", true, {}};
}

using Op = MemorySecretStore::Op;

TEST(ResolveEnvironment, ReadsEachSecretOnceInListOrder) {
  MemorySecretStore store;
  const std::vector<StoredEnvironmentVariable> rows = {
      plain("Host", "example.test"), secret("token"), plain("host", "other"), secret("empty")};
  store.put(secret_account(rows[1].id), "s3cret");
  store.put(secret_account(rows[3].id), "");
  const auto map = resolve_environment(rows, store);
  ASSERT_TRUE(map.has_value()) << map.error().to_string();
  const VariableMap expected = {
      {"Host", "example.test"}, {"token", "s3cret"}, {"host", "other"}, {"empty", ""}};
  EXPECT_EQ(*map, expected);
  const std::vector<MemorySecretStore::Call> reads = {{Op::Get, secret_account(rows[1].id)},
                                                      {Op::Get, secret_account(rows[3].id)}};
  EXPECT_EQ(store.calls(), reads);
}

TEST(ResolveEnvironment, FailuresEndTheResolution) {
  struct Case {
    const char* what;
    std::vector<StoredEnvironmentVariable> rows;
    // Which rows' secrets the store holds.
    std::vector<size_t> stored;
    std::optional<std::string> store_failure;
    ComposerError expected;
    // The rows whose secrets were read, in order.
    std::vector<size_t> reads;
  };
  Case cases[] = {
      {"a duplicate key fails before that secret is read",
       {secret("k"), secret("k")},
       {0, 1},
       std::nullopt,
       ComposerError::invalid_request("duplicate environment variable key 'k'"),
       {0}},
      {"a plain and a secret row share a key",
       {plain("k", "v"), secret("k")},
       {1},
       std::nullopt,
       ComposerError::invalid_request("duplicate environment variable key 'k'"),
       {}},
      {"a secret without an entry, whatever its row holds",
       {secret("api key"), plain("later", "x"), secret("after")},
       {2},
       std::nullopt,
       ComposerError::missing_secret("api key"),
       {0}},
      {"a failing store's error passes unchanged",
       {plain("a", "1"), secret("s"), secret("t")},
       {1, 2},
       "the secret store is locked",
       ComposerError::secret_store("the secret store is locked"),
       {1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySecretStore store;
    for (const size_t i : c.stored) store.put(secret_account(c.rows[i].id), "v");
    if (c.store_failure) store.fail_all(c.store_failure);
    const auto map = resolve_environment(c.rows, store);
    ASSERT_FALSE(map.has_value());
    EXPECT_EQ(map.error(), c.expected);
    std::vector<MemorySecretStore::Call> reads;
    for (const size_t i : c.reads) reads.push_back({Op::Get, secret_account(c.rows[i].id)});
    EXPECT_EQ(store.calls(), reads);
  }
}

TEST(ResolveEnvironment, NoVariablesTouchNoStore) {
  MemorySecretStore store;
  store.fail_all("must not be reached");
  const auto map = resolve_environment({}, store);
  ASSERT_TRUE(map.has_value());
  EXPECT_TRUE(map->empty());
  EXPECT_TRUE(store.calls().empty());
}

TEST(SecretAccount, IsTheLowerCaseHyphenatedId) {
  const auto id = common::Uuid::parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}").value();
  EXPECT_EQ(secret_account(id), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
}

}  // namespace
}  // namespace tamberlow::composer
