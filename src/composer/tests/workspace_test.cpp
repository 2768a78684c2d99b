#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tamberlow/composer/workspace.hpp"

namespace tamberlow::composer::workspace {
namespace {

using traffic_model::Collection;
using traffic_model::ComposerAuth;
using traffic_model::SavedRequest;

constexpr common::Timestamp kNow{std::chrono::seconds{1'797'505'200}};

common::Uuid id_n(int n) {
  common::Uuid::Bytes bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  bytes[6] = 0x70;
  return common::Uuid(bytes);
}

// ---------------------------------------------------------------------------------------------
// Credentials

TEST(WorkspaceSecrets, OneMemberOfEachKindIsTheSecret) {
  using A = std::optional<ComposerAuth>;
  const std::vector<std::tuple<A, std::optional<std::string>, A>> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {ComposerAuth{ComposerAuth::None{}}, std::nullopt, ComposerAuth{ComposerAuth::None{}}},
      {ComposerAuth{ComposerAuth::Basic{"ann", "pw"}}, "pw",
       ComposerAuth{ComposerAuth::Basic{"ann", ""}}},
      {ComposerAuth{ComposerAuth::Bearer{"tok"}}, "tok", ComposerAuth{ComposerAuth::Bearer{""}}},
      {ComposerAuth{ComposerAuth::ApiKey{"X-Key", "v"}}, "v",
       ComposerAuth{ComposerAuth::ApiKey{"X-Key", ""}}},
  };
  for (const auto& [auth, secret, blanked] : cases) {
    EXPECT_EQ(auth_secret(auth), secret);
    A copy = auth;
    blank_auth_secret(copy);
    EXPECT_EQ(copy, blanked);
    if (secret) {
      set_auth_secret(copy, *secret);
      EXPECT_EQ(copy, auth);
    }
  }
  EXPECT_EQ(saved_request_account(id_n(1)), "saved-request:" + id_n(1).to_string());
}

// ---------------------------------------------------------------------------------------------
// The document: writing and reading

TEST(WorkspaceDocument, WritingThenReadingGivesTheSameRecords) {
  std::mt19937 random(54);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> texts = {"", "a", "Zé", "\"q\"", "line\nbreak", "{{v}}", " s "};
  auto text = [&] { return texts[static_cast<std::size_t>(pick(int(texts.size())))]; };
  auto time = [&] { return kNow + std::chrono::nanoseconds(random() % 1'000'000'000'000ULL); };
  for (int round = 0; round < 100; ++round) {
    WorkspaceExport document;
    document.exported_at = time();
    document.version = static_cast<std::uint32_t>(pick(3));
    for (int i = pick(3); i > 0; --i) {
      document.collections.push_back({id_n(pick(200)), text(),
                                      pick(2) ? std::optional(text()) : std::nullopt,
                                      static_cast<std::uint32_t>(random()), time(), time()});
    }
    for (int i = pick(3); i > 0; --i) {
      SavedRequest saved{id_n(pick(200)),
                         pick(2) ? std::optional(id_n(pick(9))) : std::nullopt,
                         text(),
                         {},
                         static_cast<std::uint32_t>(pick(9)),
                         time(),
                         time()};
      saved.request.method = text();
      saved.request.url = text();
      if (pick(2)) saved.request.headers.push_back({text(), text()});
      if (pick(2)) saved.request.query.push_back({text(), text()});
      if (pick(2)) saved.request.body = text();
      if (pick(2)) saved.request.body_type = text();
      switch (pick(4)) {
        case 0:
          saved.request.auth = ComposerAuth{ComposerAuth::Basic{text(), text()}};
          break;
        case 1:
          saved.request.auth = ComposerAuth{ComposerAuth::ApiKey{text(), text()}};
          break;
        case 2:
          saved.request.auth = ComposerAuth{ComposerAuth::None{}};
          break;
        default:
          break;
      }
      document.requests.push_back(std::move(saved));
    }
    for (int i = pick(3); i > 0; --i) {
      EnvironmentExport environment{id_n(pick(200)), text(), {}};
      for (int k = pick(3); k > 0; --k) {
        environment.variables.push_back(
            {text(), pick(2) ? std::optional(text()) : std::nullopt, pick(2) == 0});
      }
      document.environments.push_back(std::move(environment));
    }
    const std::string written = write_workspace(document);
    const auto read = common::json::from_text<WorkspaceExport>(written);
    ASSERT_TRUE(read) << read.error().message() << "\n" << written;
    EXPECT_EQ(*read, document) << written;
  }
}

TEST(WorkspaceDocument, ReadingRules) {
  const std::string t = R"("2026-01-01T00:00:00Z")";
  const std::string i = R"("0190a5b4-0000-7000-8000-000000000001")";
  struct Case {
    std::string name;
    std::string text;
    std::string reason;  // empty: read
  };
  const std::vector<Case> cases = {
      {"without environments",
       R"({"version":1,"exportedAt":)" + t + R"(,"collections":[],"requests":[]})",
       "missing field `environments`"},
      {"without version and exportedAt the first is named",
       R"({"collections":[],"requests":[],"environments":[]})", "missing field `version`"},
      {"a repeated member",
       R"({"version":1,"version":1,"exportedAt":)" + t +
           R"(,"collections":[],"requests":[],"environments":[]})",
       "duplicate field `version`"},
      {"a variable without value reads as null",
       R"({"version":1,"exportedAt":)" + t +
           R"(,"collections":[],"requests":[],"environments":)"
           R"([{"id":)" +
           i + R"(,"name":"e","variables":[{"key":"k","isSecret":false}]}]})",
       ""},
      {"a variable without isSecret",
       R"({"version":1,"exportedAt":)" + t +
           R"(,"collections":[],"requests":[],"environments":)"
           R"([{"id":)" +
           i + R"(,"name":"e","variables":[{"key":"k"}]}]})",
       "missing field `isSecret`"},
      {"unknown members at any level are skipped",
       R"({"x":{"deep":[1]},"version":1,"exportedAt":)" + t +
           R"(,"collections":[],"requests":[],"environments":)"
           R"([{"id":)" +
           i + R"(,"y":2,"name":"e","variables":[{"key":"k","z":null,"isSecret":false}]}]})",
       ""},
      {"the array form", "[1," + t + ",[],[],[[" + i + R"(,"e",[["k",null,false]]]]])", ""},
      {"a short array form", "[1," + t + ",[],[]]",
       "invalid length 4, expected struct WorkspaceExport with 5 elements"},
      {"a short environment", "[1," + t + ",[],[],[[" + i + R"(,"e"]]])",
       "invalid length 2, expected struct EnvironmentExport with 3 elements"},
      {"a short variable", "[1," + t + ",[],[],[[" + i + R"(,"e",[["k",null]]]]])",
       "invalid length 2, expected struct VariableExport with 3 elements"},
      {"not a record", R"("doc")", "invalid type: string \"doc\", expected struct WorkspaceExport"},
      {"an environment that is no record", "[1," + t + ",[],[],[3]]",
       "invalid type: integer `3`, expected struct EnvironmentExport"},
      {"a list that is no array",
       R"({"version":1,"exportedAt":)" + t +
           R"(,"collections":{},"requests":[],"environments":[]})",
       "invalid type: map, expected a sequence"},
      {"a version with a fraction", "[1.0," + t + ",[],[],[]]",
       "invalid type: floating point `1.0`, expected u32"},
      {"a version as text", R"(["1",)" + t + ",[],[],[]]",
       "invalid type: string \"1\", expected u32"},
      {"trailing text", "[1," + t + ",[],[],[]] x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = common::json::from_text<WorkspaceExport>(c.text);
    if (c.reason.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      if (!read->environments.empty()) {
        ASSERT_EQ(read->environments[0].variables.size(), 1u);
        EXPECT_EQ(read->environments[0].variables[0].value, std::nullopt);
      }
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().reason(), c.reason);
      EXPECT_TRUE(read.error().position().has_value());
    }
  }
}

TEST(WorkspaceDocument, EmptyListsStayOnTheirKeysLine) {
  WorkspaceExport document;
  document.exported_at = kNow;
  document.environments.push_back({id_n(1), "e", {}});
  EXPECT_EQ(write_workspace(document),
            "{\n  \"version\": 1,\n  \"exportedAt\": \"2026-12-17T11:00:00Z\",\n"
            "  \"collections\": [],\n  \"requests\": [],\n  \"environments\": [\n    {\n"
            "      \"id\": \"" +
                id_n(1).to_string() +
                "\",\n      \"name\": \"e\",\n      \"variables\": []\n    }\n  ]\n}");
}

// ---------------------------------------------------------------------------------------------
// prepare_import

struct ImportCase {
  std::string name;
  WorkspaceExport document;
  std::string message;  // empty: prepared
};

WorkspaceExport base() {
  WorkspaceExport document;
  document.exported_at = kNow;
  document.collections = {{id_n(1), "c1", std::nullopt, 0, kNow, kNow}};
  SavedRequest saved{id_n(10), id_n(1), "r1", {}, 0, kNow, kNow};
  saved.request.method = "GET";
  saved.request.url = "https://a.test/";
  document.requests = {saved};
  document.environments = {{id_n(20), "e1", {{"k", "v", false}}}};
  return document;
}

template <class F>
WorkspaceExport with(F change) {
  WorkspaceExport document = base();
  change(document);
  return document;
}

TEST(PrepareImport, TheFirstFailingRuleWins) {
  const std::string n121(121, 'n');
  const std::string n120(120, 'n');
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u20AC";  // three bytes each
  const std::vector<ImportCase> cases = {
      {"a valid document", base(), ""},
      {"version 2", with([](auto& d) { d.version = 2; }),
       "invalid import: unsupported workspace version 2 (expected 1)"},
      {"the version is checked first", with([](auto& d) {
         d.version = 0;
         d.collections[0].name = "";
       }),
       "invalid import: unsupported workspace version 0 (expected 1)"},
      {"a blank collection name", with([](auto& d) { d.collections[0].name = " \u3000"; }),
       "invalid import: collection name must not be empty"},
      {"a 120-character collection name", with([&](auto& d) { d.collections[0].name = n120; }), ""},
      {"a 121-character collection name", with([&](auto& d) { d.collections[0].name = n121; }),
       "invalid import: collection name is limited to 120 characters"},
      {"a blank request name", with([](auto& d) { d.requests[0].name = ""; }),
       "invalid import: saved request name must not be empty"},
      {"a 121-character request name", with([&](auto& d) { d.requests[0].name = n121; }),
       "invalid import: saved request name is limited to 120 characters"},
      {"a blank environment name", with([](auto& d) { d.environments[0].name = "  "; }),
       "invalid import: environment name must not be empty"},
      {"a 121-character environment name", with([&](auto& d) { d.environments[0].name = n121; }),
       "invalid import: environment name is limited to 120 characters"},
      {"a description of 500 bytes",
       with([](auto& d) { d.collections[0].description = std::string(500, 'd'); }), ""},
      {"a description of 501 bytes",
       with([](auto& d) { d.collections[0].description = std::string(501, 'd'); }),
       "invalid import: collection 'c1' description is too long"},
      {"200 three-byte characters", with([&](auto& d) { d.collections[0].description = wide; }),
       "invalid import: collection 'c1' description is too long"},
      {"duplicate collection ids", with([](auto& d) {
         d.collections.push_back({id_n(1), "c2", std::nullopt, 0, kNow, kNow});
       }),
       "invalid import: duplicate collection id " + id_n(1).to_string()},
      {"duplicate request and environment ids pass", with([](auto& d) {
         d.requests.push_back(d.requests[0]);
         d.environments.push_back(d.environments[0]);
       }),
       ""},
      {"a request naming a collection only the database has",
       with([](auto& d) { d.requests[0].collection_id = id_n(99); }),
       "invalid import: request 'r1' references missing collection " + id_n(99).to_string()},
      {"a blank method", with([](auto& d) { d.requests[0].request.method = " \t"; }),
       "invalid import: request 'r1' needs a method and URL"},
      {"a blank URL", with([](auto& d) { d.requests[0].request.url = ""; }),
       "invalid import: request 'r1' needs a method and URL"},
      {"a 120-character key", with([&](auto& d) { d.environments[0].variables[0].key = n120; }),
       ""},
      {"a 121-character key", with([&](auto& d) { d.environments[0].variables[0].key = n121; }),
       "invalid import: environment variable key name is limited to 120 characters"},
      {"a blank key", with([](auto& d) { d.environments[0].variables[0].key = " "; }),
       "invalid import: environment variable key name must not be empty"},
      {"keys differing by letter case are two variables", with([](auto& d) {
         d.environments[0].variables.push_back({"K", "w", false});
       }),
       ""},
      {"keys differing by surrounding spaces are one", with([](auto& d) {
         d.environments[0].variables.push_back({" k ", "w", false});
       }),
       "invalid import: environment 'e1' has duplicate variable ' k '"},
      {"collections are checked before requests", with([&](auto& d) {
         d.requests[0].name = "";
         d.collections[0].name = n121;
       }),
       "invalid import: collection name is limited to 120 characters"},
      {"requests are checked before environments", with([](auto& d) {
         d.environments[0].name = "";
         d.requests[0].request.url = " ";
       }),
       "invalid import: request 'r1' needs a method and URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare_import(c.document, kNow);
    if (c.message.empty()) {
      EXPECT_TRUE(prepared) << prepared.error().to_string();
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error().kind(), ComposerErrorKind::Import);
      EXPECT_EQ(prepared.error().to_string(), c.message);
    }
  }
}

TEST(PrepareImport, NewRecordsWithNewIdsRelinkedAndStamped) {
  auto document = with([](auto& d) {
    d.collections[0].name = "  c1  ";
    d.requests[0].request.method = " get ";
    d.requests[0].request.auth = ComposerAuth{ComposerAuth::Bearer{"carried"}};
    d.requests.push_back({id_n(11), std::nullopt, "loose", d.requests[0].request, 4, kNow, kNow});
    d.environments[0].variables = {{" s ", "secret", true}, {"p", std::nullopt, false}};
  });
  const common::Timestamp now = kNow + std::chrono::hours(1);
  const auto prepared = prepare_import(document, now);
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  ASSERT_EQ(prepared->collections.size(), 1u);
  const auto& collection = prepared->collections[0];
  EXPECT_NE(collection.id, id_n(1));
  EXPECT_EQ(collection.name, "c1");
  EXPECT_EQ(collection.created_at, now);
  EXPECT_EQ(collection.updated_at, now);
  ASSERT_EQ(prepared->requests.size(), 2u);
  EXPECT_EQ(prepared->requests[0].collection_id, collection.id);
  EXPECT_NE(prepared->requests[0].id, id_n(10));
  EXPECT_EQ(prepared->requests[0].request, document.requests[0].request) << "copied as written";
  EXPECT_EQ(prepared->requests[1].collection_id, std::nullopt);
  EXPECT_EQ(prepared->requests[1].sort_order, 4u);
  ASSERT_EQ(prepared->environments.size(), 1u);
  const auto& environment = prepared->environments[0];
  EXPECT_NE(environment.environment.id, id_n(20));
  ASSERT_EQ(environment.variables.size(), 2u);
  EXPECT_EQ(environment.variables[0].key, "s");
  EXPECT_EQ(environment.variables[0].value, "") << "a secret arrives without its value";
  EXPECT_TRUE(environment.variables[0].is_secret);
  EXPECT_EQ(environment.variables[1].value, "");
  EXPECT_EQ(environment.variables[1].environment_id, environment.environment.id);
  EXPECT_EQ(environment.variables[1].created_at, now);
}

}  // namespace
}  // namespace tamberlow::composer::workspace
