#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "clocked_command_fixture.hpp"
#include "tamberlow/commands/secret_store.hpp"
#include "tamberlow/composer/secrets.hpp"
#include "tamberlow/composer/workspace.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace tm = traffic_model;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WorkspaceCommandTest : public ClockedCommandTest {
 protected:
  void SetUp() override {
    ClockedCommandTest::SetUp();
    commands::replace_secret_store_factory([store = store_] { return store; });
  }
  void TearDown() override {
    commands::replace_secret_store_factory({});
    ClockedCommandTest::TearDown();
  }

  static Json saved(int n, Json collection_id, Json auth) {
    return {{"request",
             {{"id", id_text(n)},
              {"collectionId", std::move(collection_id)},
              {"name", "request " + std::to_string(n)},
              {"request",
               {{"method", "POST"},
                {"url", "https://api.test/{{path}}"},
                {"headers", Json::array({{{"name", "X-A"}, {"value", "1"}}})},
                {"query", Json::array()},
                {"body", n == 1 ? Json("{\"a\":1}") : Json(nullptr)},
                {"bodyType", n == 1 ? Json("application/json") : Json(nullptr)},
                {"auth", std::move(auth)}}},
              {"sortOrder", n},
              {"createdAt", kOldTime},
              {"updatedAt", kOldTime}}}};
  }
  // Two environments with fixed ids, one without variables and one with a plain and a secret.
  void save_environments() {
    const auto at = manual_->now();
    const auto empty = *common::Uuid::parse(id_text(30));
    const auto local = *common::Uuid::parse(id_text(31));
    ASSERT_TRUE(storage().save_environment({empty, "Empty", at, at}).has_value());
    ASSERT_TRUE(storage().save_environment({local, "Local", at, at}).has_value());
    const std::vector<tm::StoredEnvironmentVariable> rows = {
        {*common::Uuid::parse(id_text(40)), local, "host", "h.test", false, at},
        {*common::Uuid::parse(id_text(41)), local, "token", "", true, at}};
    ASSERT_TRUE(storage().replace_environment_variables(local, rows).has_value());
    store_->put(composer::secret_account(rows[1].id), "env-secret-3310");
  }
  std::string export_text() {
    const auto answer = ok("export_composer_workspace");
    return answer.is_string() ? answer.get<std::string>() : std::string();
  }

  std::shared_ptr<composer::MemorySecretStore> store_ =
      std::make_shared<composer::MemorySecretStore>();
};

TEST_F(WorkspaceCommandTest, ExportMatchesTheGoldenDocument) {
  ok("save_saved_request",
     saved(1, nullptr, {{"type", "basic"}, {"username", "ann"}, {"password", "pw-8812"}}));
  ok("save_saved_request", saved(2, nullptr, {{"type", "bearer"}, {"token", "tok-8812"}}));
  ok("save_saved_request",
     saved(3, nullptr, {{"type", "apiKey"}, {"header", "X-Key"}, {"value", "key-8812"}}));
  ok("save_saved_request", saved(4, nullptr, nullptr));
  save_environments();
  manual_->advance(std::chrono::milliseconds(1250));
  const std::string text = export_text();
  EXPECT_EQ(text, file_text(TAMBERLOW_FIXTURES_DIR "/composer/workspace_export.json"));
  for (const std::string secret : {"pw-8812", "tok-8812", "key-8812", "env-secret-3310"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(WorkspaceCommandTest, ExportThenImportMakesCopies) {
  ok("save_composer_collection", {{"collection",
                                   {{"id", id_text(1)},
                                    {"name", "Col"},
                                    {"description", "d"},
                                    {"sortOrder", 3},
                                    {"createdAt", kOldTime},
                                    {"updatedAt", kOldTime}}}});
  ok("save_saved_request",
     saved(1, id_text(1), {{"type", "basic"}, {"username", "ann"}, {"password", "pw"}}));
  ok("save_saved_request", saved(2, nullptr, {{"type", "bearer"}, {"token", "tok"}}));
  save_environments();
  const std::string document = export_text();
  manual_->advance(std::chrono::hours(2));
  const std::string imported_at = now_text();

  const auto counts = ok("import_composer_workspace", {{"payload", document}});
  EXPECT_EQ(counts, Json({{"collections", 1}, {"requests", 2}, {"environments", 2}}));
  const auto collections = ok("list_composer_collections");
  ASSERT_EQ(collections.size(), 2u);
  const auto& copy = collections[0]["id"] == id_text(1) ? collections[1] : collections[0];
  EXPECT_EQ(copy["name"], "Col");
  EXPECT_EQ(copy["description"], "d");
  EXPECT_EQ(copy["sortOrder"], 3);
  EXPECT_EQ(copy["createdAt"], imported_at);
  EXPECT_EQ(copy["updatedAt"], imported_at);

  const auto requests = ok("list_saved_requests");
  ASSERT_EQ(requests.size(), 4u);
  int copies = 0;
  for (const auto& r : requests) {
    if (r["createdAt"] != imported_at) continue;
    ++copies;
    EXPECT_NE(r["id"], id_text(1));
    EXPECT_NE(r["id"], id_text(2));
    const auto& auth = r["request"]["auth"];
    if (auth["type"] == "basic") {
      EXPECT_EQ(r["collectionId"], copy["id"]) << "re-linked to the new collection";
      EXPECT_EQ(auth["username"], "ann");
      EXPECT_EQ(auth["password"], "");
      EXPECT_EQ(r["request"]["body"], "{\"a\":1}");
    } else {
      EXPECT_TRUE(r["collectionId"].is_null());
      EXPECT_EQ(auth["token"], "");
    }
  }
  EXPECT_EQ(copies, 2);

  const auto environments = ok("list_composer_environments");
  ASSERT_EQ(environments.size(), 4u);
  for (const auto& e : environments) {
    if (e["environment"]["createdAt"] != imported_at) continue;
    EXPECT_NE(e["environment"]["id"], id_text(30));
    EXPECT_NE(e["environment"]["id"], id_text(31));
    for (const auto& v : e["variables"]) {
      if (v["isSecret"] == true) {
        EXPECT_EQ(v["hasValue"], false);
        EXPECT_TRUE(v["value"].is_null());
      } else {
        EXPECT_EQ(v["value"], "h.test");
      }
    }
  }

  // Twice: two copies, nothing overwritten.
  ok("import_composer_workspace", {{"payload", document}});
  EXPECT_EQ(ok("list_composer_collections").size(), 3u);
  EXPECT_EQ(ok("list_saved_requests").size(), 6u);
  EXPECT_EQ(ok("list_composer_environments").size(), 6u);
}

TEST_F(WorkspaceCommandTest, ReadingAndPreparingFailuresWriteNothing) {
  const auto empty = ok("import_composer_workspace", {{"payload", export_text()}});
  EXPECT_EQ(empty, Json({{"collections", 0}, {"requests", 0}, {"environments", 0}}));

  ipc::expect_command_error(
      call("import_composer_workspace",
           {{"payload", R"({"version":1,"collections":[],"requests":[],"environments":[]})"}}),
      "import", "invalid JSON: missing field `exportedAt` at line 1 column 62");
  ipc::expect_command_error(
      call("import_composer_workspace",
           {{"payload", R"({"version":2,"exportedAt":"2026-01-01T00:00:00Z","collections":[],)"
                        R"("requests":[],"environments":[]})"}}),
      "import", "invalid import: unsupported workspace version 2 (expected 1)");
}

TEST_F(WorkspaceCommandTest, AStorageFailureInTheWritePhaseKeepsWhatWasWritten) {
  ok("save_composer_collection", {{"collection",
                                   {{"id", id_text(1)},
                                    {"name", "Col"},
                                    {"description", nullptr},
                                    {"sortOrder", 0},
                                    {"createdAt", kOldTime},
                                    {"updatedAt", kOldTime}}}});
  ok("save_saved_request", saved(1, id_text(1), {{"type", "bearer"}, {"token", "tok-4410"}}));
  const std::string document = export_text();
  sqlite(
      "CREATE TRIGGER refuse BEFORE INSERT ON saved_requests BEGIN "
      "SELECT RAISE(ABORT, 'refused by test'); END;");
  const auto answer = call("import_composer_workspace", {{"payload", document}});
  ASSERT_FALSE(answer.success);
  EXPECT_NE(answer.json.find("refused by test"), std::string::npos) << answer.json;
  EXPECT_EQ(answer.json.find("\"collections\""), std::string::npos) << "no counts";
  EXPECT_EQ(ok("list_composer_collections").size(), 2u) << "the collection written stays";
  EXPECT_EQ(ok("list_saved_requests").size(), 1u);
}

TEST_F(WorkspaceCommandTest, AnImportedTokenGoesToTheSecretStoreOnly) {
  const std::string token = "imported-token-7719";
  const std::string document =
      R"({"version":1,"exportedAt":"2026-01-01T00:00:00Z","collections":[],"requests":[)"
      R"({"id":")" +
      id_text(5) +
      R"(","collectionId":null,"name":"r","request":{"method":"GET","url":"https://a.test/",)"
      R"("auth":{"type":"bearer","token":")" +
      token +
      R"("}},"sortOrder":0,"createdAt":"2020-01-01T00:00:00Z","updatedAt":"2020-01-01T00:00:00Z"}],)"
      R"("environments":[]})";
  ok("import_composer_workspace", {{"payload", document}});
  const auto requests = ok("list_saved_requests");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"]["auth"]["token"], token);
  const auto id = *common::Uuid::parse(requests[0]["id"].get<std::string>());
  EXPECT_EQ(store_->get(composer::workspace::saved_request_account(id)).value(), token);
  EXPECT_EQ(sqlite("SELECT auth_json FROM saved_requests;"), R"({"type":"bearer","token":""})");
  EXPECT_EQ(sqlite("SELECT count(*) FROM saved_requests WHERE auth_json LIKE '%" + token + "%';"),
            "0");
  std::string bytes = file_text(database()) + file_text(database() + "-wal");
  EXPECT_EQ(bytes.find(token), std::string::npos);
}

}  // namespace
}  // namespace tamberlow::desktop::testing
