#include "tamberlow/traffic_storage/scripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using scripting::ScriptPhase;
using scripting::UserScript;
using testing::TempRoot;

UserScript script(std::string id, std::string name, std::uint32_t priority, bool enabled = true) {
  UserScript s;
  s.id = *common::Uuid::parse(id);
  s.name = std::move(name);
  s.priority = priority;
  s.enabled = enabled;
  s.phase = ScriptPhase::Both;
  s.code = "console.log(1);";
  s.created_at = *common::parse_rfc3339("2026-01-02T03:04:05.678Z");
  s.updated_at = s.created_at;
  return s;
}

class ScriptStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(paths_, {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  // Writes rows the way another program could, past the table's checks.
  void plant(const std::string& sql) {
    const std::string command = "sqlite3 '" + paths_.database_file().string() +
                                "' \"PRAGMA ignore_check_constraints = ON; " + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::vector<std::string> listed_names() {
    auto list = list_scripts(*storage_);
    EXPECT_TRUE(list) << list.error().to_string();
    std::vector<std::string> names;
    if (list) {
      for (const UserScript& s : *list) names.push_back(s.name);
    }
    return names;
  }

  TempRoot temp_;
  DataPaths paths_ = DataPaths::make(temp_.path() / "root");
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::optional<Storage> storage_;
};

TEST_F(ScriptStoreTest, SavesListsAndReadsBack) {
  UserScript first = script("0190a000-0000-7000-8000-000000000002", " \tzeta\u00a0", 5);
  first.description = "  kept as given ";
  first.code = "  // code\r\n\tstays byte for byte\u2028 ";
  for (const UserScript& s : {first, script("0190a000-0000-7000-8000-000000000001", "b", 10),
                              script("0190a000-0000-7000-8000-000000000003", "a", 10),
                              script("0190a000-0000-7000-8000-000000000004", "off", 0, false),
                              script("0190a000-0000-7000-8000-000000000005", "Zed", 10)}) {
    ASSERT_TRUE(save_script(*storage_, s));
  }
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"zeta", "Zed", "a", "b", "off"}));

  auto read = get_script(*storage_, first.id);
  ASSERT_TRUE(read) << read.error().to_string();
  UserScript expected = first;
  expected.name = "zeta";
  EXPECT_EQ(*read, expected);

  // A later save with another creation time keeps the first one and replaces the rest.
  UserScript again = script("0190a000-0000-7000-8000-000000000002", "renamed", 4294967295u);
  again.created_at = *common::parse_rfc3339("2027-01-01T00:00:00Z");
  again.updated_at = again.created_at;
  again.phase = ScriptPhase::Response;
  ASSERT_TRUE(save_script(*storage_, again));
  auto updated = get_script(*storage_, again.id);
  ASSERT_TRUE(updated);
  expected = again;
  expected.created_at = first.created_at;
  EXPECT_EQ(*updated, expected);
}

TEST_F(ScriptStoreTest, RefusesInvalidAndUnknownScripts) {
  UserScript bad = script("0190a000-0000-7000-8000-000000000001", "   ", 1);
  auto saved = save_script(*storage_, bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidData);
  EXPECT_EQ(saved.error().detail(), "invalid script: script name must not be empty");
  EXPECT_TRUE(listed_names().empty());

  const auto missing = *common::Uuid::parse("0190a000-0000-7000-8000-0000000000ff");
  auto got = get_script(*storage_, missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), StorageErrorKind::NotFound);
  EXPECT_EQ(got.error().detail(), "script 0190a000-0000-7000-8000-0000000000ff was not found");
  auto enabled = set_script_enabled(*storage_, missing, true);
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().detail(), got.error().detail());
  EXPECT_EQ(delete_script(*storage_, missing), false);
}

TEST_F(ScriptStoreTest, EnablingStampsTheTimeAndDeleteRemoves) {
  const UserScript s = script("0190a000-0000-7000-8000-000000000001", "a", 1);
  ASSERT_TRUE(save_script(*storage_, s));
  clock_->set(*common::parse_rfc3339("2026-06-01T00:00:00.123Z"));
  auto off = set_script_enabled(*storage_, s.id, false);
  ASSERT_TRUE(off) << off.error().to_string();
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(common::format_json_time(off->updated_at), "2026-06-01T00:00:00.123Z");
  EXPECT_EQ(off->created_at, s.created_at);
  EXPECT_EQ(delete_script(*storage_, s.id), true);
  EXPECT_TRUE(listed_names().empty());
}

TEST_F(ScriptStoreTest, OneBadRowFailsTheWholeList) {
  struct Case {
    std::string label;
    std::string id;
    std::string priority;
    std::string phase;
    StorageErrorKind kind;
    std::string message;  // its start
  };
  const std::vector<Case> cases = {
      {"phase Both", "0190a000-0000-7000-8000-000000000009", "1", "Both",
       StorageErrorKind::InvalidData, "invalid script phase 'Both'"},
      {"priority -1", "0190a000-0000-7000-8000-000000000009", "-1", "both",
       StorageErrorKind::InvalidData, "invalid script priority"},
      {"priority 4294967296", "0190a000-0000-7000-8000-000000000009", "4294967296", "both",
       StorageErrorKind::InvalidData, "invalid script priority"},
      {"id no UUID", "nope", "1", "request", StorageErrorKind::InvalidData,
       "invalid script id 'nope': "},
      {"priority as text", "0190a000-0000-7000-8000-000000000009", "'one'", "request",
       StorageErrorKind::Database, ""},
  };
  ASSERT_TRUE(save_script(*storage_, script("0190a000-0000-7000-8000-000000000001", "good", 1)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    plant("DELETE FROM scripts WHERE name = 'bad'; INSERT INTO scripts VALUES ('" + c.id +
          "', 'bad', NULL, 1, " + c.priority + ", '" + c.phase +
          "', 'x', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');");
    auto list = list_scripts(*storage_);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), c.kind);
    EXPECT_TRUE(list.error().detail().starts_with(c.message)) << list.error().detail();
  }
}

TEST_F(ScriptStoreTest, SharedState) {
  auto fresh = get_script_shared_state(*storage_);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(*fresh, scripting::SharedState::object());

  const auto value = scripting::SharedState::parse(
      R"({"z":[1,-2,3.5,"\u00e9"],"a":{"__proto__":null,"n":18446744073709551615}})");
  ASSERT_TRUE(save_script_shared_state(*storage_, value));
  auto read = get_script_shared_state(*storage_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, value);
  ASSERT_TRUE(save_script_shared_state(*storage_, scripting::SharedState::object()));
  EXPECT_EQ(get_script_shared_state(*storage_), scripting::SharedState::object());

  plant("UPDATE script_shared_state SET value_json = '{not json';");
  auto broken = get_script_shared_state(*storage_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StorageErrorKind::Serialization);
}

}  // namespace
}  // namespace tamberlow::traffic_storage
