#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clocked_command_fixture.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/composer/secrets.hpp"
#include "tamberlow/composer/variables.hpp"
#include "tamberlow/composer/workspace.hpp"

namespace tamberlow::desktop::testing {
namespace {

using composer::MemorySecretStore;
using Op = MemorySecretStore::Op;
using Call = MemorySecretStore::Call;

class ComposerLibraryTest : public ClockedCommandTest {
 protected:
  void SetUp() override {
    ClockedCommandTest::SetUp();
    commands::replace_secret_store_factory([store = store_] { return store; });
  }
  void TearDown() override {
    commands::replace_secret_store_factory({});
    ClockedCommandTest::TearDown();
  }

  void error(const std::string& name, const Json& arguments, std::string_view code,
             std::string_view message) {
    ipc::expect_command_error(call(name, arguments), code, message);
  }

  static Json collection(int n, std::string name, Json description = nullptr,
                         std::uint32_t sort = 0) {
    return {{"id", id_text(n)},  {"name", std::move(name)}, {"description", description},
            {"sortOrder", sort}, {"createdAt", kOldTime},   {"updatedAt", kOldTime}};
  }
  static Json request(Json auth = nullptr, std::string method = "GET") {
    return {{"method", std::move(method)},
            {"url", "https://api.test/x"},
            {"headers", Json::array()},
            {"query", Json::array()},
            {"body", nullptr},
            {"bodyType", nullptr},
            {"auth", std::move(auth)}};
  }
  static Json saved(int n, std::string name, Json collection_id = nullptr, Json auth = nullptr,
                    std::uint32_t sort = 0) {
    return {{"id", id_text(n)},        {"collectionId", std::move(collection_id)},
            {"name", std::move(name)}, {"request", request(std::move(auth))},
            {"sortOrder", sort},       {"createdAt", kOldTime},
            {"updatedAt", kOldTime}};
  }
  static std::string request_account(int n) {
    return composer::workspace::saved_request_account(*common::Uuid::parse(id_text(n)));
  }

  // The database file and its write-ahead log, as bytes.
  std::string database_bytes() {
    std::string out;
    for (const std::string suffix : {"", "-wal"}) {
      std::ifstream in(database() + suffix, std::ios::binary);
      out.append(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
};

// ---------------------------------------------------------------------------------------------
// Collections

TEST_F(ComposerLibraryTest, CollectionSavesCheckTrimAndKeepTheirCreationTime) {
  struct Case {
    std::string name;
    Json description;
    std::string failure;  // empty: saved
  };
  const std::string wide(120, 'x');
  std::string accented;
  for (int i = 0; i < 120; ++i) accented += "\u00E9";
  const std::vector<Case> cases = {
      {"   ", nullptr, "storage error: collection name must not be empty"},
      {accented, nullptr, ""},
      {wide + "x", nullptr, "storage error: collection name is limited to 120 characters"},
      {"d", std::string(500, 'a'), ""},
      {"d", std::string(501, 'a'),
       "storage error: collection description is limited to 500 characters"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 10));
    const Json arguments = {{"collection", collection(++n, c.name, c.description)}};
    if (c.failure.empty()) {
      EXPECT_EQ(ok("save_composer_collection", arguments)["name"], c.name);
    } else {
      error("save_composer_collection", arguments, "storage", c.failure);
    }
  }
  EXPECT_EQ(ok("list_composer_collections").size(), 2u) << "a failed save writes nothing";

  // A padded name is answered as sent and stored trimmed; the caller's times never count.
  const auto first = ok("save_composer_collection", {{"collection", collection(50, "  Pad  ")}});
  EXPECT_EQ(first["name"], "  Pad  ");
  EXPECT_EQ(first["createdAt"], now_text());
  EXPECT_EQ(first["updatedAt"], now_text());
  const std::string created = now_text();
  manual_->advance(std::chrono::milliseconds(1500) + std::chrono::microseconds(7));
  const auto second = ok("save_composer_collection", {{"collection", collection(50, "Pad")}});
  EXPECT_EQ(second["createdAt"], created);
  EXPECT_EQ(second["updatedAt"], "2026-01-01T00:00:01.500Z") << "cut to whole milliseconds";
  const auto listed = ok("list_composer_collections");
  EXPECT_EQ(names_of(listed), Json::array({"Pad", "d", accented}));
  EXPECT_EQ(listed[0]["createdAt"], second["createdAt"]);
  EXPECT_EQ(listed[0]["updatedAt"], second["updatedAt"]) << "as the save answered it";
}

TEST_F(ComposerLibraryTest, SavedRequestsTheirChecksOrderAndCollections) {
  ok("save_composer_collection", {{"collection", collection(1, "c")}});
  error("save_saved_request", {{"request", saved(10, "r", id_text(2))}}, "storage",
        "storage error: saved request references missing collection " + id_text(2));
  Json blank = saved(10, "r");
  blank["request"]["method"] = " \t";
  error("save_saved_request", {{"request", blank}}, "storage",
        "storage error: saved request method and URL must not be empty");
  error("save_saved_request", {{"request", saved(10, "  ")}}, "storage",
        "storage error: saved request name must not be empty");
  EXPECT_TRUE(ok("list_saved_requests").empty());

  // Equal sort orders: by name bytes (upper case first), then id.
  for (const auto& [n, name, in_collection] : std::vector<std::tuple<int, std::string, bool>>{
           {13, "b", true}, {12, "a", false}, {11, "B", true}, {14, "b", false}}) {
    ok("save_saved_request",
       {{"request", saved(n, name, in_collection ? Json(id_text(1)) : Json(nullptr))}});
  }
  EXPECT_EQ(names_of(ok("list_saved_requests")), Json::array({"B", "a", "b", "b"}));
  EXPECT_EQ(ok("list_saved_requests")[2]["id"], id_text(13));
  EXPECT_EQ(names_of(ok("list_saved_requests", {{"collectionId", id_text(1)}})),
            Json::array({"B", "b"}));
  EXPECT_EQ(ok("list_saved_requests", {{"collectionId", nullptr}}).size(), 4u);
  EXPECT_TRUE(ok("list_saved_requests", {{"collectionId", kUnknownId}}).empty());
  error("list_saved_requests", {{"collectionId", "x"}}, "invalid_argument",
        "invalid collection id");

  EXPECT_EQ(ok("delete_composer_collection", {{"collectionId", id_text(1)}}), true);
  EXPECT_EQ(ok("delete_composer_collection", {{"collectionId", id_text(1)}}), false);
  error("delete_composer_collection", {{"collectionId", "x"}}, "invalid_argument",
        "invalid collection id");
  EXPECT_TRUE(ok("list_saved_requests", {{"collectionId", id_text(1)}}).empty());
  for (const auto& r : ok("list_saved_requests")) EXPECT_TRUE(r["collectionId"].is_null());

  error("get_saved_request", {{"requestId", "nope"}}, "invalid_argument", "invalid request id");
  error("delete_saved_request", {{"requestId", "nope"}}, "invalid_argument", "invalid request id");
  error("get_saved_request", {{"requestId", kUnknownId}}, "not_found",
        std::string("not found: saved request ") + std::string(kUnknownId) + " was not found");
  EXPECT_EQ(ok("delete_saved_request", {{"requestId", id_text(12)}}), true);
  EXPECT_EQ(ok("delete_saved_request", {{"requestId", id_text(12)}}), false);
}

// ---------------------------------------------------------------------------------------------
// Saved-request secrets

TEST_F(ComposerLibraryTest, CredentialSecretsLiveOnlyInTheSecretStore) {
  const std::vector<std::pair<Json, std::string>> kinds = {
      {{{"type", "basic"}, {"username", "ann"}, {"password", "pw-5521-basic"}}, "pw-5521-basic"},
      {{{"type", "bearer"}, {"token", "tok-7734-bearer"}}, "tok-7734-bearer"},
      {{{"type", "apiKey"}, {"header", "X-Key"}, {"value", "key-1198-api"}}, "key-1198-api"},
  };
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto answer =
        ok("save_saved_request", {{"request", saved(int(i) + 1, "r", nullptr, kinds[i].first)}});
    EXPECT_EQ(answer["request"]["auth"], kinds[i].first);
    EXPECT_EQ(store_->get(request_account(int(i) + 1)).value(), kinds[i].second);
  }
  const std::string bytes = database_bytes();
  ASSERT_FALSE(bytes.empty());
  for (const auto& [auth, secret] : kinds) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " is in the database";
  }
  EXPECT_NE(bytes.find("X-Key"), std::string::npos) << "the rest of the credentials is stored";
  const auto listed = ok("list_saved_requests");
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(listed[i]["request"]["auth"], kinds[i].first);
    EXPECT_EQ(ok("get_saved_request", {{"requestId", id_text(int(i) + 1)}})["request"]["auth"],
              kinds[i].first);
  }

  // Bearer to none removes the item; so does deleting the request.
  ok("save_saved_request", {{"request", saved(2, "r", nullptr, {{"type", "none"}})}});
  EXPECT_EQ(store_->get(request_account(2)).value(), std::nullopt);
  EXPECT_EQ(ok("get_saved_request", {{"requestId", id_text(2)}})["request"]["auth"],
            Json({{"type", "none"}}));
  EXPECT_EQ(ok("delete_saved_request", {{"requestId", id_text(1)}}), true);
  EXPECT_EQ(store_->get(request_account(1)).value(), std::nullopt);
  // Removed by another program: the secret reads as empty.
  ASSERT_TRUE(store_->remove(request_account(3)).has_value());
  EXPECT_EQ(ok("get_saved_request", {{"requestId", id_text(3)}})["request"]["auth"]["value"], "");
}

TEST_F(ComposerLibraryTest, RequestsWithoutASecretAreSavedWhereNoSecretStoreWorks) {
  ok("save_saved_request",
     {{"request", saved(3, "had one", nullptr, {{"type", "bearer"}, {"token", "t-3"}})}});
  store_->fail_all("no keyring is running");
  const std::size_t before = store_->calls().size();
  struct Case {
    const char* what;
    int id;
    Json auth;
    bool saves;
  };
  const std::vector<Case> cases = {
      {"no auth, new", 1, nullptr, true},
      {"no auth, over one without", 1, nullptr, true},
      {"auth none", 2, {{"type", "none"}}, true},
      {"basic with an empty password",
       2,
       {{"type", "basic"}, {"username", "u"}, {"password", ""}},
       true},
      // The stored bearer token has to be removed: that needs the store.
      {"secret before, none now", 3, nullptr, false},
      {"a secret now", 4, {{"type", "bearer"}, {"token", "t-4"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer =
        call("save_saved_request", {{"request", saved(c.id, c.what, nullptr, c.auth)}});
    EXPECT_EQ(answer.success, c.saves) << answer.json;
  }
  std::set<std::string> asked;
  const auto calls = store_->calls();
  for (std::size_t i = before; i < calls.size(); ++i) asked.insert(calls[i].account);
  EXPECT_EQ(asked, (std::set<std::string>{request_account(3), request_account(4)}));
  store_->fail_all(std::nullopt);
  EXPECT_EQ(ok("get_saved_request", {{"requestId", id_text(2)}})["name"],
            "basic with an empty password");
  EXPECT_EQ(ok("get_saved_request", {{"requestId", id_text(3)}})["request"]["auth"]["token"],
            "t-3");
  EXPECT_EQ(ok("list_saved_requests").size(), 3u);
}

TEST_F(ComposerLibraryTest, SecretStoreFailuresLeaveRowAndSecretAsTheyWere) {
  const Json old_auth = {{"type", "bearer"}, {"token", "old"}};
  const auto before =
      ok("save_saved_request", {{"request", saved(1, "before", nullptr, old_auth)}});
  manual_->advance(std::chrono::seconds(1));

  // Failing on the write of the secret: no row.
  store_->fail_all("the secret store is locked");
  error("save_saved_request",
        {{"request", saved(1, "after", nullptr, {{"type", "bearer"}, {"token", "new"}})}},
        "secret_store", "secret storage failed: the secret store is locked");
  error("get_saved_request", {{"requestId", id_text(1)}}, "secret_store",
        "secret storage failed: the secret store is locked");
  error("list_saved_requests", {}, "secret_store",
        "secret storage failed: the secret store is locked");
  store_->fail_all(std::nullopt);
  EXPECT_EQ(ok("get_saved_request", {{"requestId", id_text(1)}}), before);

  // A row write that fails after the secret was written puts the old secret back.
  sqlite(
      "CREATE TRIGGER refuse BEFORE UPDATE ON saved_requests BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END;");
  const auto answer =
      call("save_saved_request",
           {{"request", saved(1, "after", nullptr, {{"type", "bearer"}, {"token", "new"}})}});
  ASSERT_FALSE(answer.success);
  EXPECT_NE(answer.json.find("refused by test"), std::string::npos) << answer.json;
  EXPECT_EQ(store_->get(request_account(1)).value(), "old");
  // And a failed first save of a new request leaves no item behind.
  sqlite(
      "CREATE TRIGGER refuse_new BEFORE INSERT ON saved_requests BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END;");
  ASSERT_FALSE(call("save_saved_request",
                    {{"request", saved(2, "n", nullptr, {{"type", "bearer"}, {"token", "t"}})}})
                   .success);
  EXPECT_EQ(store_->get(request_account(2)).value(), std::nullopt);
  sqlite("DROP TRIGGER refuse; DROP TRIGGER refuse_new;");
  EXPECT_EQ(ok("get_saved_request", {{"requestId", id_text(1)}}), before);

  // A failing removal after a delete only warns.
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  auto previous = common::log::set_sink(log);
  store_->fail_next(request_account(1), "the secret store is locked");
  const auto deleted = call("delete_saved_request", Json{{"requestId", id_text(1)}});
  common::log::set_sink(previous);
  EXPECT_TRUE(deleted.success);
  EXPECT_EQ(deleted.json, "true");
  const auto records = log->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "failed to remove saved request secret");
  EXPECT_EQ(records[0].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "secret storage failed: the secret store is locked"}}));
}

// ---------------------------------------------------------------------------------------------
// Environments

struct Variable {
  std::optional<std::string> id;
  std::string key;
  std::optional<std::string> value;
  bool secret;
};

Json environment_input(std::optional<std::string> id, std::string name,
                       const std::vector<Variable>& variables) {
  Json list = Json::array();
  for (const auto& v : variables) {
    list.push_back({{"id", v.id ? Json(*v.id) : Json(nullptr)},
                    {"key", v.key},
                    {"value", v.value ? Json(*v.value) : Json(nullptr)},
                    {"isSecret", v.secret}});
  }
  return {
      {"environment",
       {{"id", id ? Json(*id) : Json(nullptr)}, {"name", std::move(name)}, {"variables", list}}}};
}

class EnvironmentTest : public ComposerLibraryTest {
 protected:
  // A saved environment with a plain `host`, a secret `token` holding "s1" and a secret `other`
  // holding "s2".
  Json make_environment() {
    auto saved =
        ok("save_composer_environment", environment_input(std::nullopt, " Local ",
                                                          {{std::nullopt, "host", "h.test", false},
                                                           {std::nullopt, "token", "s1", true},
                                                           {std::nullopt, "other", "s2", true}}));
    id_ = saved["environment"]["id"];
    for (const auto& v : saved["variables"]) ids_[v["key"]] = v["id"];
    return saved;
  }
  std::string account(const std::string& key) {
    return composer::secret_account(*common::Uuid::parse(ids_.at(key)));
  }
  std::string item(const std::string& account_text) {
    return store_->get(account_text).value().value_or("<none>");
  }
  // The store's calls since the last call, without the reads of the views.
  std::vector<Call> writes() {
    std::vector<Call> out;
    auto all = store_->calls();
    for (std::size_t i = seen_; i < all.size(); ++i) {
      if (all[i].op != Op::Get) out.push_back(all[i]);
    }
    seen_ = all.size();
    return out;
  }

  std::string id_;
  std::map<std::string, std::string> ids_;
  std::size_t seen_ = 0;
};

TEST_F(EnvironmentTest, SavedNamesKeysAndViews) {
  const auto saved = make_environment();
  EXPECT_EQ(saved["environment"]["name"], "Local");
  EXPECT_EQ(saved["environment"]["createdAt"], now_text());
  ASSERT_EQ(saved["variables"].size(), 3u);
  // By key, whatever the input order.
  EXPECT_EQ(saved["variables"][0]["key"], "host");
  EXPECT_EQ(saved["variables"][0]["value"], "h.test");
  EXPECT_EQ(saved["variables"][1]["key"], "other");
  EXPECT_TRUE(saved["variables"][1]["value"].is_null());
  EXPECT_EQ(saved["variables"][1]["hasValue"], true);
  EXPECT_EQ(ok("list_composer_environments"), Json::array({saved}));
  EXPECT_EQ(sqlite("SELECT key || '=' || value FROM environment_variables ORDER BY key;"),
            "host=h.test\nother=\ntoken=")
      << "secret values never reach the rows";

  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\u00E9";
  struct Case {
    std::string name;
    std::vector<Variable> variables;
    std::string message;  // empty: saved
  };
  const std::vector<Case> cases = {
      {wide, {}, ""},
      {wide + "e", {}, "environment name is limited to 120 characters"},
      {" \u00A0", {}, "environment name must not be empty"},
      {"e", {{std::nullopt, std::string(128, 'k'), "v", false}}, ""},
      {"e",
       {{std::nullopt, std::string(129, 'k'), "v", false}},
       "environment variable key is limited to 128 characters"},
      {"e", {{std::nullopt, "  ", "v", false}}, "environment variable key must not be empty"},
      {"e",
       {{std::nullopt, " a b ", "v", false}},
       "environment variable key 'a b' must not contain whitespace, braces"},
      {"e",
       {{std::nullopt, "a\tb", "v", false}},
       "environment variable key 'a\tb' must not contain whitespace, braces"},
      {"e",
       {{std::nullopt, "a{", "v", false}},
       "environment variable key 'a{' must not contain whitespace, braces"},
      {"e",
       {{std::nullopt, "k", "1", false}, {std::nullopt, " k ", "2", false}},
       "duplicate environment variable key 'k'"},
      {"e", {{std::nullopt, "k", " 1 ", false}, {std::nullopt, "K", "2", false}}, ""},
      {"e", {{"nope", "k", "v", false}}, "invalid environment variable id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? c.name.substr(0, 8) : c.message);
    const auto arguments = environment_input(std::nullopt, c.name, c.variables);
    if (c.message.empty()) {
      const auto answer = ok("save_composer_environment", arguments);
      EXPECT_EQ(answer["variables"].size(), c.variables.size());
    } else {
      error("save_composer_environment", arguments, "invalid_argument", c.message);
    }
  }
  const auto listed = ok("list_composer_environments");
  ASSERT_EQ(listed.size(), 4u) << "the refused saves wrote nothing";
  EXPECT_EQ(listed[2]["variables"][1]["value"], " 1 ") << "values are stored as sent";

  error("save_composer_environment", environment_input("x", "n", {}), "invalid_argument",
        "invalid environment id");
  error("save_composer_environment", environment_input(std::string(kUnknownId), "n", {}),
        "not_found",
        std::string("not found: environment ") + std::string(kUnknownId) + " was not found");
  EXPECT_EQ(ok("list_composer_environments").size(), 4u);
}

TEST_F(EnvironmentTest, EachVariableRuleAndItsKeychainCalls) {
  make_environment();
  const auto token = ids_.at("token");
  const auto created = now_text();
  writes();
  manual_->advance(std::chrono::seconds(5));

  // token: resent without a value, same id: the entry stays. other: turned plain: its entry goes
  // after the rows. host: sent without id but with its key: id and created time carry over.
  // fresh: a new secret without a value: no entry.
  auto saved = ok("save_composer_environment",
                  environment_input(id_, "Local",
                                    {{token, "renamed", std::nullopt, true},
                                     {std::nullopt, "other", "plain now", false},
                                     {std::nullopt, "host", "h2", false},
                                     {std::nullopt, "fresh", "", true}}));
  EXPECT_EQ(writes(), (std::vector<Call>{{Op::Remove, account("other")}}));
  EXPECT_EQ(item(account("token")), "s1") << "a renamed secret keeps its account";
  EXPECT_EQ(item(account("other")), "<none>");
  std::map<std::string, Json> by_key;
  for (const auto& v : saved["variables"]) by_key[v["key"]] = v;
  EXPECT_EQ(by_key["renamed"]["id"], token);
  EXPECT_EQ(by_key["renamed"]["hasValue"], true);
  EXPECT_EQ(by_key["host"]["id"], ids_.at("host"));
  EXPECT_EQ(by_key["host"]["createdAt"], created);
  EXPECT_EQ(by_key["fresh"]["hasValue"], false);
  EXPECT_EQ(by_key["other"]["value"], "plain now");
  EXPECT_EQ(saved["environment"]["createdAt"], created);
  EXPECT_EQ(saved["environment"]["updatedAt"], now_text());

  // A new value overwrites; a left-out secret and a secret turned plain are removed in account
  // order, after the rows.
  const auto fresh = by_key["fresh"]["id"].get<std::string>();
  ids_["fresh"] = fresh;
  ok("save_composer_environment",
     environment_input(id_, "Local", {{std::nullopt, "renamed", "s1b", true}}));
  std::vector<std::string> gone = {account("fresh")};
  std::sort(gone.begin(), gone.end());
  auto calls = writes();
  ASSERT_EQ(calls.size(), 1u + gone.size());
  EXPECT_EQ(calls[0], (Call{Op::Set, account("token")}));
  EXPECT_EQ(item(account("token")), "s1b");

  // An empty list removes every variable and the entries of the secrets.
  ok("save_composer_environment", environment_input(id_, "Local", {}));
  EXPECT_EQ(writes(), (std::vector<Call>{{Op::Remove, account("token")}}));
  EXPECT_TRUE(ok("list_composer_environments")[0]["variables"].empty());
}

TEST_F(EnvironmentTest, RemovalsComeInAccountOrder) {
  make_environment();
  writes();
  ok("save_composer_environment",
     environment_input(id_, "Local", {{std::nullopt, "host", "h", false}}));
  auto expected = std::vector<Call>{{Op::Remove, account("token")}, {Op::Remove, account("other")}};
  std::sort(expected.begin(), expected.end(),
            [](const Call& a, const Call& b) { return a.account < b.account; });
  EXPECT_EQ(writes(), expected);
}

TEST_F(EnvironmentTest, ARefusedSaveTouchesNoKeychainAndAFailedWriteTakesBackNewItems) {
  make_environment();
  writes();
  // Refused at the third variable: no keychain call at all.
  error("save_composer_environment",
        environment_input(id_, "Local",
                          {{std::nullopt, "token", "changed", true},
                           {std::nullopt, "new", "n1", true},
                           {std::nullopt, "bad key", "v", false}}),
        "invalid_argument",
        "environment variable key 'bad key' must not contain whitespace, braces");
  EXPECT_TRUE(store_->calls().size() == seen_) << "no keychain call";
  EXPECT_EQ(item(account("token")), "s1");

  // The rows fail after the writes: the item of the new id goes, the existing one keeps its
  // new value.
  sqlite(
      "CREATE TRIGGER refuse BEFORE INSERT ON environment_variables BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END;");
  const auto answer =
      call("save_composer_environment", environment_input(id_, "Local",
                                                          {{std::nullopt, "token", "changed", true},
                                                           {std::nullopt, "new", "n1", true}}));
  ASSERT_FALSE(answer.success);
  EXPECT_NE(answer.json.find("refused by test"), std::string::npos) << answer.json;
  const auto calls = writes();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (Call{Op::Set, account("token")}));
  EXPECT_EQ(calls[1].op, Op::Set);
  EXPECT_EQ(calls[2], (Call{Op::Remove, calls[1].account}));
  EXPECT_EQ(item(calls[1].account), "<none>");
  EXPECT_EQ(item(account("token")), "changed");
  EXPECT_EQ(item(account("other")), "s2") << "nothing was removed";
  sqlite("DROP TRIGGER refuse;");
  EXPECT_EQ(ok("list_composer_environments")[0]["variables"].size(), 3u);

  // A keychain write that fails: code secret_store.
  store_->fail_next(account("token"), "the secret store is locked");
  error("save_composer_environment",
        environment_input(id_, "Local", {{std::nullopt, "token", "x", true}}), "secret_store",
        "secret storage failed: the secret store is locked");
}

TEST_F(EnvironmentTest, FailedKeychainRemovalsOnlyWarn) {
  make_environment();
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  auto previous = common::log::set_sink(log);
  store_->fail_next(account("other"), "the secret store is locked");
  const auto saved = call("save_composer_environment",
                          environment_input(id_, "Local", {{std::nullopt, "token", "", true}}));
  store_->fail_next(account("token"), "the secret store is locked");
  const auto deleted = call("delete_composer_environment", Json{{"environmentId", id_}});
  common::log::set_sink(previous);
  EXPECT_TRUE(saved.success) << saved.json;
  EXPECT_EQ(deleted.json, "true");
  const auto records = log->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "failed to remove environment secret");
  EXPECT_EQ(records[1].message, "failed to remove environment secret on delete");
  EXPECT_EQ(records[1].fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "secret storage failed: the secret store is locked"}}));
}

TEST_F(EnvironmentTest, DeleteRemovesRowsAndSecrets) {
  make_environment();
  writes();
  error("delete_composer_environment", {{"environmentId", "x"}}, "invalid_argument",
        "invalid environment id");
  EXPECT_EQ(ok("delete_composer_environment", {{"environmentId", std::string(kUnknownId)}}), false);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(ok("delete_composer_environment", {{"environmentId", id_}}), true);
  // In the loaded order: key, then id.
  EXPECT_EQ(writes(),
            (std::vector<Call>{{Op::Remove, account("other")}, {Op::Remove, account("token")}}));
  EXPECT_EQ(sqlite("SELECT count(*) FROM environment_variables;"), "0");
  EXPECT_EQ(ok("delete_composer_environment", {{"environmentId", id_}}), false);
}

TEST_F(EnvironmentTest, ConcurrentSavesOfOneEnvironmentDoNotMix) {
  make_environment();
  for (int round = 0; round < 20; ++round) {
    const auto a = environment_input(
        id_, "A", {{std::nullopt, "a1", "x", true}, {std::nullopt, "a2", "y", false}});
    const auto b = environment_input(id_, "B", {{std::nullopt, "b1", "z", true}});
    auto first = invoker_->send("save_composer_environment", ipc::Payload::json(a.dump()));
    auto second = invoker_->send("save_composer_environment", ipc::Payload::json(b.dump()));
    for (const auto& log : {first, second}) {
      const auto answer = log->wait(std::chrono::seconds(60));
      ASSERT_TRUE(answer && answer->success);
    }
    const auto listed = ok("list_composer_environments");
    ASSERT_EQ(listed.size(), 1u);
    const auto& variables = listed[0]["variables"];
    std::vector<std::string> keys;
    for (const auto& v : variables) keys.push_back(v["key"]);
    const bool is_a = listed[0]["environment"]["name"] == "A";
    const std::vector<std::string> expected =
        is_a ? std::vector<std::string>{"a1", "a2"} : std::vector<std::string>{"b1"};
    EXPECT_EQ(keys, expected);
    // The secret of the winner is there; nothing else is.
    for (const auto& v : variables) {
      if (v["isSecret"] == true) {
        EXPECT_EQ(v["hasValue"], true);
      }
    }
  }
}

}  // namespace
}  // namespace tamberlow::desktop::testing
