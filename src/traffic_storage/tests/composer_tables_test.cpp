#include "tamberlow/traffic_storage/composer_tables.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using testing::TempRoot;
using traffic_model::Collection;
using traffic_model::ComposerAuth;
using traffic_model::ComposerEnvironment;
using traffic_model::ComposerRequest;
using traffic_model::SavedRequest;
using traffic_model::StoredEnvironmentVariable;

common::Uuid uuid(std::string_view text) {
  return *common::Uuid::parse(text);
}

common::Uuid id_n(int n) {
  return uuid(fmt::format("00000000-0000-0000-0000-{:012}", n));
}

common::Timestamp at(std::string_view text) {
  return *common::parse_rfc3339_checked(text);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const common::Timestamp kCreated = at("2026-01-31T08:05:09.120Z");
const common::Timestamp kUpdated = at("2026-02-01T00:00:00Z");

Collection make_collection(common::Uuid id, std::string name, std::uint32_t sort_order = 0) {
  return Collection{id, std::move(name), std::nullopt, sort_order, kCreated, kUpdated};
}

SavedRequest make_saved(common::Uuid id, std::string name,
                        std::optional<common::Uuid> collection_id = std::nullopt,
                        std::uint32_t sort_order = 0) {
  ComposerRequest request{"GET", "https://api.test/{{path}}", {}, {}, {}, {}, {}};
  return SavedRequest{id, collection_id, std::move(name), request, sort_order, kCreated, kUpdated};
}

ComposerEnvironment make_environment(common::Uuid id, std::string name) {
  return ComposerEnvironment{id, std::move(name), kCreated, kUpdated};
}

StoredEnvironmentVariable make_variable(common::Uuid id, common::Uuid environment_id,
                                        std::string key, std::string value = "v") {
  return StoredEnvironmentVariable{id,    environment_id, std::move(key), std::move(value),
                                   false, kCreated};
}

std::string message_of(const std::expected<void, StorageError>& result) {
  return result ? "ok" : result.error().to_string();
}

class ComposerTablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  Storage& store() { return *storage_; }

  void save(const Collection& c) { ASSERT_EQ(message_of(store().save_collection(c)), "ok"); }
  void save(const SavedRequest& s) { ASSERT_EQ(message_of(store().save_saved_request(s)), "ok"); }
  void save(const ComposerEnvironment& e) {
    ASSERT_EQ(message_of(store().save_environment(e)), "ok");
  }

  // Runs SQL with the sqlite3 command-line tool, as a foreign writer or reader would; gives
  // what it prints.
  std::string sqlite(const std::string& sql) {
    const auto script = temp_.path() / "script.sql";
    std::ofstream(script) << sql;
    const std::string line = "sqlite3 -bail '" + store().paths().database_file().string() +
                             "' < '" + script.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
    return out;
  }

  std::vector<std::string> variable_keys(common::Uuid environment_id) {
    auto listed = store().list_environment_variables(environment_id);
    EXPECT_TRUE(listed) << listed.error().to_string();
    std::vector<std::string> keys;
    if (listed) {
      for (const auto& v : *listed) keys.push_back(v.key);
    }
    return keys;
  }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(kUpdated);
  std::optional<Storage> storage_;
};

TEST_F(ComposerTablesTest, NamesAreTrimmedAndCountedInCharacters) {
  struct Subject {
    std::string word;
    std::function<std::expected<void, StorageError>(Storage&, std::string)> save;
    std::function<std::string(Storage&)> stored_name;
  };
  const Subject subjects[] = {
      {"collection",
       [](Storage& s, std::string name) {
         return s.save_collection(make_collection(id_n(1), std::move(name)));
       },
       [](Storage& s) { return s.get_collection(id_n(1))->name; }},
      {"saved request",
       [](Storage& s, std::string name) {
         return s.save_saved_request(make_saved(id_n(1), std::move(name)));
       },
       [](Storage& s) { return s.get_saved_request(id_n(1))->name; }},
      {"environment",
       [](Storage& s, std::string name) {
         return s.save_environment(make_environment(id_n(1), std::move(name)));
       },
       [](Storage& s) { return s.get_environment(id_n(1))->name; }},
  };
  struct Case {
    std::string name;
    std::string stored;  // or the message's tail after the subject word
    bool ok;
  };
  const Case cases[] = {
      {" \t\n\u3000\u00a0", " name must not be empty", false},
      {"", " name must not be empty", false},
      {" \u2003" + repeat("a", 120) + "\n", repeat("a", 120), true},
      {repeat("a", 121), " name is limited to 120 characters", false},
      {repeat("\u00e9", 120), repeat("\u00e9", 120), true},
      {repeat("\U0001F600", 121), " name is limited to 120 characters", false},
  };
  for (const Subject& subject : subjects) {
    for (const Case& c : cases) {
      SCOPED_TRACE(subject.word + ": " + c.name);
      auto saved = subject.save(store(), c.name);
      if (c.ok) {
        ASSERT_EQ(message_of(saved), "ok");
        EXPECT_EQ(subject.stored_name(store()), c.stored);
      } else {
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidData);
        EXPECT_EQ(saved.error().detail(), subject.word + c.stored);
      }
    }
  }
}

TEST_F(ComposerTablesTest, CollectionDescriptionsAreLimitedInCharacters) {
  Collection collection = make_collection(id_n(1), "c");
  collection.description = repeat("\u65e5", 500);  // 1,500 bytes
  save(collection);
  EXPECT_EQ(store().get_collection(id_n(1))->description, collection.description);

  collection.description = repeat("a", 501);
  auto refused = store().save_collection(collection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(refused.error().detail(), "collection description is limited to 500 characters");
  // The name is checked first.
  collection.name = " ";
  EXPECT_EQ(store().save_collection(collection).error().detail(),
            "collection name must not be empty");
}

TEST_F(ComposerTablesTest, SavedRequestsNeedAMethodAndAUrl) {
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"r", " \t", "https://a", "saved request method and URL must not be empty"},
      {"r", "GET", "\u3000\n", "saved request method and URL must not be empty"},
      {"r", "", "", "saved request method and URL must not be empty"},
      {"", "", "", "saved request name must not be empty"},
  };
  for (const Case& c : cases) {
    SavedRequest saved = make_saved(id_n(1), c.name);
    saved.request.method = c.method;
    saved.request.url = c.url;
    auto refused = store().save_saved_request(saved);
    ASSERT_FALSE(refused) << c.method << c.url;
    EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidData);
    EXPECT_EQ(refused.error().detail(), c.message);
  }
  EXPECT_EQ(store().list_saved_requests()->size(), 0u);
}

TEST_F(ComposerTablesTest, DeletedCollectionLeavesItsRequestsWithoutOne) {
  save(make_collection(id_n(1), "c"));
  save(make_saved(id_n(10), "in c", id_n(1)));
  ASSERT_EQ(store().list_saved_requests(id_n(1))->size(), 1u);

  EXPECT_EQ(store().delete_collection(id_n(1)), true);
  EXPECT_EQ(store().delete_collection(id_n(1)), false);

  auto refused = store().save_saved_request(make_saved(id_n(11), "late", id_n(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(refused.error().detail(),
            "saved request references missing collection 00000000-0000-0000-0000-000000000001");
  save(make_saved(id_n(11), "late"));

  EXPECT_EQ(store().list_saved_requests(id_n(1))->size(), 0u);
  auto all = store().list_saved_requests();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "in c");
  EXPECT_EQ((*all)[0].collection_id, std::nullopt);
  EXPECT_EQ((*all)[1].name, "late");
}

TEST_F(ComposerTablesTest, ListsOrderBySortOrderThenNameBytesThenId) {
  // Byte order: "B" < "a" < "b" < "é"; equal names fall back to the id.
  const std::pair<int, std::string> entries[] = {{6, "\u00e9"}, {5, "b"}, {4, "a"},
                                                 {3, "B"},      {2, "b"}, {1, "z"}};
  for (auto& [n, name] : entries) {
    save(make_collection(id_n(n), name, n == 1 ? 1 : 0));
    save(make_saved(id_n(n), name, std::nullopt, n == 1 ? 1 : 0));
    save(make_environment(id_n(n), name));
  }
  const auto listed_collections = store().list_collections();
  const auto listed_saved = store().list_saved_requests();
  const auto listed_environments = store().list_environments();
  std::vector<int> collections, saved, environments;
  for (const auto& c : listed_collections.value()) collections.push_back(c.id.bytes()[15]);
  for (const auto& s : listed_saved.value()) saved.push_back(s.id.bytes()[15]);
  for (const auto& e : listed_environments.value()) environments.push_back(e.id.bytes()[15]);
  EXPECT_EQ(collections, (std::vector<int>{3, 4, 2, 5, 6, 1}));
  EXPECT_EQ(saved, collections);
  EXPECT_EQ(environments, (std::vector<int>{3, 4, 2, 5, 1, 6}));
}

TEST_F(ComposerTablesTest, GetsOfUnknownIdsAndDeletes) {
  const auto unknown = uuid("0190A5B4-1C2D-7E3F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(store().get_collection(unknown).error().to_string(),
            "not found: collection 0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b was not found");
  EXPECT_EQ(store().get_saved_request(unknown).error().to_string(),
            "not found: saved request 0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b was not found");
  EXPECT_EQ(store().get_environment(unknown).error().to_string(),
            "not found: environment 0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b was not found");

  save(make_environment(id_n(1), "e"));
  const StoredEnvironmentVariable variable = make_variable(id_n(2), id_n(1), "k");
  ASSERT_EQ(message_of(store().replace_environment_variables(id_n(1), {&variable, 1})), "ok");
  save(make_saved(id_n(3), "s"));
  EXPECT_EQ(store().delete_saved_request(id_n(3)), true);
  EXPECT_EQ(store().delete_saved_request(id_n(3)), false);
  EXPECT_EQ(store().delete_environment(id_n(1)), true);
  EXPECT_EQ(store().delete_environment(id_n(1)), false);
  EXPECT_EQ(sqlite("SELECT count(*) FROM environment_variables;"), "0\n");
}

TEST_F(ComposerTablesTest, UpsertsKeepTheFirstCreationTime) {
  save(make_collection(id_n(1), "first"));
  Collection changed = make_collection(id_n(1), " second ", 9);
  changed.description = "d";
  changed.created_at = at("2030-01-01T00:00:00Z");
  changed.updated_at = at("2030-01-02T00:00:00Z");
  save(changed);
  EXPECT_EQ(store().get_collection(id_n(1)),
            (Collection{id_n(1), "second", "d", 9, kCreated, changed.updated_at}));

  save(make_environment(id_n(2), "e"));
  save(ComposerEnvironment{id_n(2), "f", changed.created_at, changed.updated_at});
  EXPECT_EQ(store().get_environment(id_n(2)),
            (ComposerEnvironment{id_n(2), "f", kCreated, changed.updated_at}));

  save(make_saved(id_n(3), "s"));
  SavedRequest saved = make_saved(id_n(3), "t");
  saved.created_at = changed.created_at;
  saved.request.body = "b";
  save(saved);
  saved.created_at = kCreated;
  EXPECT_EQ(store().get_saved_request(id_n(3)), saved);
}

TEST_F(ComposerTablesTest, ReplacingVariables) {
  save(make_environment(id_n(1), "e"));
  const auto env = id_n(1);
  const auto replace = [&](std::vector<StoredEnvironmentVariable> variables,
                           common::Uuid environment_id) {
    return store().replace_environment_variables(environment_id, variables);
  };
  ASSERT_EQ(message_of(replace(
                {make_variable(id_n(10), env, "b"), make_variable(id_n(11), env, "a")}, env)),
            "ok");
  EXPECT_EQ(variable_keys(env), (std::vector<std::string>{"a", "b"}));

  struct Refused {
    std::vector<StoredEnvironmentVariable> variables;
    StorageErrorKind kind;
    std::string message;
  };
  const std::string long_key = repeat("\u00e9", 129);
  const Refused refused[] = {
      {{make_variable(id_n(20), env, "x"), make_variable(id_n(21), env, " \t ")},
       StorageErrorKind::InvalidData,
       "environment variable key name must not be empty"},
      {{make_variable(id_n(20), env, long_key)},
       StorageErrorKind::InvalidData,
       "environment variable key name is limited to 128 characters"},
      {{make_variable(id_n(20), env, "k"), make_variable(id_n(21), env, "k")},
       StorageErrorKind::InvalidData,
       "duplicate environment variable key 'k'"},
      {{make_variable(id_n(20), id_n(2), "k")},
       StorageErrorKind::InvalidData,
       "environment variable belongs to a different environment"},
      // A second variable with the first one's id fails in the transaction, which rolls back
      // the delete and the first insert.
      {{make_variable(id_n(20), env, "k"), make_variable(id_n(20), env, "j")},
       StorageErrorKind::Database,
       ""},
  };
  for (const Refused& r : refused) {
    auto result = replace(r.variables, env);
    ASSERT_FALSE(result) << r.message;
    EXPECT_EQ(result.error().kind(), r.kind) << result.error().to_string();
    if (!r.message.empty()) {
      EXPECT_EQ(result.error().detail(), r.message);
    }
    EXPECT_EQ(variable_keys(env), (std::vector<std::string>{"a", "b"}));
  }

  // Keys are checked trimmed and stored as supplied; only an exact repeat is a duplicate.
  const std::string key_128 = " " + repeat("\u00e9", 128) + " ";
  ASSERT_EQ(
      message_of(replace({make_variable(id_n(30), env, "k"), make_variable(id_n(31), env, " k"),
                          make_variable(id_n(32), env, key_128)},
                         env)),
      "ok");
  EXPECT_EQ(variable_keys(env), (std::vector<std::string>{" k", key_128, "k"}));

  ASSERT_EQ(message_of(replace({}, env)), "ok");
  EXPECT_EQ(variable_keys(env), std::vector<std::string>{});

  // An id that names no environment: nothing to delete, and the foreign key refuses inserts.
  ASSERT_EQ(message_of(replace({}, id_n(9))), "ok");
  auto orphan = replace({make_variable(id_n(40), id_n(9), "a")}, id_n(9));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(sqlite("SELECT count(*) FROM environment_variables;"), "0\n");
}

TEST_F(ComposerTablesTest, StoredForms) {
  save(make_collection(id_n(1), "c"));
  SavedRequest plain = make_saved(uuid("0190A5B4-1C2D-7E3F-8A9B-0C1D2E3F4A5B"), "plain", id_n(1));
  plain.request.headers = {{"X-A", "1 \"q\""}, {"x-a", "\u00e9"}};
  plain.request.query = {{"q", "{{v}}"}};
  plain.created_at = at("2026-01-31T08:05:09.120999999Z");
  save(plain);
  SavedRequest basic = make_saved(id_n(2), "basic");
  basic.request.auth = ComposerAuth{ComposerAuth::Basic{"u", "p\\w"}};
  save(basic);
  SavedRequest none = make_saved(id_n(3), "none");
  none.request.auth = ComposerAuth{ComposerAuth::None{}};
  save(none);

  EXPECT_EQ(
      sqlite(".mode list\n.nullvalue NULL\nSELECT id, collection_id, headers_json, "
             "query_json, body, auth_json, created_at FROM saved_requests ORDER BY name;"),
      "00000000-0000-0000-0000-000000000002|NULL|[]|[]|NULL|"
      "{\"type\":\"basic\",\"username\":\"u\",\"password\":\"p\\\\w\"}|"
      "2026-01-31T08:05:09.120Z\n"
      "00000000-0000-0000-0000-000000000003|NULL|[]|[]|NULL|{\"type\":\"none\"}|"
      "2026-01-31T08:05:09.120Z\n"
      "0190a5b4-1c2d-7e3f-8a9b-0c1d2e3f4a5b|00000000-0000-0000-0000-000000000001|"
      "[{\"name\":\"X-A\",\"value\":\"1 \\\"q\\\"\"},{\"name\":\"x-a\",\"value\":\"\u00e9\"}]|"
      "[{\"name\":\"q\",\"value\":\"{{v}}\"}]|NULL|NULL|2026-01-31T08:05:09.120Z\n");

  // Read back as stored: the time cut to milliseconds, absent and None auth kept apart.
  plain.created_at = kCreated;
  EXPECT_EQ(store().get_saved_request(plain.id), plain);
  EXPECT_EQ(store().get_saved_request(basic.id), basic);
  EXPECT_EQ(store().get_saved_request(none.id), none);
}

TEST_F(ComposerTablesTest, DamagedRowsGiveTheirErrors) {
  struct Case {
    std::string damage;
    StorageErrorKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {"UPDATE saved_requests SET headers_json = '[{\"name\":1}]';",
       StorageErrorKind::Serialization,
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"UPDATE saved_requests SET query_json = '[';", StorageErrorKind::Serialization,
       "EOF while parsing a list at line 1 column 1"},
      {"UPDATE saved_requests SET auth_json = 'null';", StorageErrorKind::Serialization,
       "invalid type: null, expected internally tagged enum ComposerAuth at line 1 column 4"},
      {"UPDATE saved_requests SET auth_json = '{\"type\":\"digest\"}';",
       StorageErrorKind::Serialization,
       "unknown variant `digest`, expected one of `none`, `basic`, `bearer`, `apiKey` at line 1 "
       "column 16"},
      // The JSON columns are read first.
      {"UPDATE saved_requests SET auth_json = '{', id = 'x';", StorageErrorKind::Serialization,
       "EOF while parsing an object at line 1 column 1"},
      {"UPDATE saved_requests SET id = 'x';", StorageErrorKind::InvalidData,
       "invalid saved request id 'x': invalid length: expected 32 or 36 characters, found 1"},
      {"UPDATE saved_requests SET collection_id = 'nope';", StorageErrorKind::InvalidData,
       "invalid collection id 'nope': invalid length: expected 32 or 36 characters, found 4"},
      {"UPDATE saved_requests SET sort_order = -1;", StorageErrorKind::InvalidData,
       "negative saved request sort order value -1"},
      {"UPDATE saved_requests SET sort_order = 4294967296;", StorageErrorKind::InvalidData,
       "invalid saved request sort order value 4294967296"},
      {"UPDATE saved_requests SET body = X'35';", StorageErrorKind::Database, ""},
      {"UPDATE saved_requests SET sort_order = 'abc';", StorageErrorKind::Database, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    save(make_saved(id_n(1), "s"));
    sqlite("PRAGMA foreign_keys = OFF;\n" + c.damage);
    auto listed = store().list_saved_requests();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), c.kind);
    if (!c.detail.empty()) {
      EXPECT_EQ(listed.error().detail(), c.detail);
    }
    sqlite("DELETE FROM saved_requests;");
  }

  save(make_collection(id_n(1), "c"));
  sqlite("UPDATE collections SET sort_order = -1;");
  EXPECT_EQ(store().get_collection(id_n(1)).error().detail(),
            "negative collection sort order value -1");
  sqlite("UPDATE collections SET id = 'not-a-uuid';");
  EXPECT_EQ(store().list_collections().error().detail(),
            "invalid collection id 'not-a-uuid': invalid length: expected 32 or 36 characters, "
            "found 10");

  save(make_environment(id_n(2), "e"));
  const StoredEnvironmentVariable variable = make_variable(id_n(3), id_n(2), "k");
  ASSERT_EQ(message_of(store().replace_environment_variables(id_n(2), {&variable, 1})), "ok");
  sqlite("UPDATE environment_variables SET is_secret = 7;");
  EXPECT_EQ(store().list_environment_variables(id_n(2))->at(0).is_secret, true);
  sqlite("UPDATE environment_variables SET id = 'v';");
  EXPECT_EQ(store().list_environment_variables(id_n(2)).error().detail(),
            "invalid environment variable id 'v': invalid length: expected 32 or 36 characters, "
            "found 1");
}

}  // namespace
}  // namespace tamberlow::traffic_storage
