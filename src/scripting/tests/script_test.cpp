#include "tamberlow/scripting/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamberlow::scripting {
namespace {

common::Uuid id(int n) {
  return *common::Uuid::parse("00000000-0000-7000-8000-" + std::string(11, '0') +
                              std::to_string(n));
}

UserScript script(int n, std::string name, std::uint32_t priority, bool enabled = true) {
  UserScript s;
  s.id = id(n);
  s.name = std::move(name);
  s.priority = priority;
  s.enabled = enabled;
  s.code = "1;";
  return s;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(UserScriptTest, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    std::string label;
    std::string name;
    std::string code;
    std::string error;  // empty: valid
  };
  const std::string too_long_name = "script name must be 160 characters or fewer";
  const std::vector<Case> cases = {
      {"160 multi-byte characters", repeat("é", 160), "x", ""},
      {"161 characters", repeat("é", 161), "x", too_long_name},
      {"spaces only", "  \t ", "x", "script name must not be empty"},
      {"Unicode white space only", "\u3000\u00a0", "x", "script name must not be empty"},
      {"length counted before trimming", repeat(" ", 5) + repeat("n", 155) + repeat(" ", 5), "x",
       too_long_name},
      {"204800 bytes of code", "n", repeat("a", 204800), ""},
      {"204801 bytes of code", "n", repeat("a", 204801), "script code is limited to 200 KiB"},
      {"white-space code", "n", " \n\t\u2028 ", "script code must not be empty"},
      {"name and code bad", "", "", "script name must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UserScript s = script(1, c.name, 0);
    s.code = c.code;
    auto valid = s.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error(), ScriptError::invalid_script(c.error));
      EXPECT_EQ(valid.error().message(), "invalid script: " + c.error);
    }
  }
}

TEST(UserScriptTest, ExecutionOrder) {
  struct Case {
    std::string label;
    std::vector<UserScript> scripts;
    std::vector<std::string> order;  // names
  };
  UserScript tie_high = script(9, "same", 1);
  UserScript tie_low = script(2, "same", 1);
  tie_high.description = "high";
  tie_low.description = "low";
  const std::vector<Case> cases = {
      {"priority, then name",
       {script(1, "b", 10), script(2, "z", 5), script(3, "a", 10), script(4, "first", 0, false)},
       {"z", "a", "b"}},
      {"upper case before lower case",
       {script(1, "alpha", 3), script(2, "Zeta", 3)},
       {"Zeta", "alpha"}},
      {"prefix first, unsigned priority",
       {script(1, "ab", 4294967295u), script(2, "abc", 7), script(3, "a", 7)},
       {"a", "abc", "ab"}},
      {"none enabled", {script(1, "a", 1, false)}, {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> names;
    for (const UserScript& s : UserScript::execution_order(c.scripts)) names.push_back(s.name);
    EXPECT_EQ(names, c.order);
  }
  // Equal priority and name: the lower id first, whatever the list order.
  const std::vector<UserScript> ties = {tie_high, tie_low};
  auto order = UserScript::execution_order(ties);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(&order[0].get(), &ties[1]);
  EXPECT_EQ(&order[1].get(), &ties[0]);
}

TEST(UserScriptTest, JsonReading) {
  const std::string full =
      R"({"id":"0190b6c4-2f1e-7000-8000-00000000000a","name":"n","description":"d",)"
      R"("enabled":false,"priority":4294967295,"phase":"both","code":"c",)"
      R"("createdAt":"2026-01-02T03:04:05+02:00","updatedAt":"2026-01-02T01:04:06Z","extra":1})";
  auto read = user_script_from_json(full);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->id.to_string(), "0190b6c4-2f1e-7000-8000-00000000000a");
  EXPECT_EQ(read->description, "d");
  EXPECT_FALSE(read->enabled);
  EXPECT_EQ(read->priority, 4294967295u);
  EXPECT_EQ(read->phase, ScriptPhase::Both);
  EXPECT_EQ(common::format_json_time(read->created_at), "2026-01-02T01:04:05Z");

  struct Case {
    std::string label;
    std::string text;
    std::string error;  // the reason without the position; empty: reads
  };
  const std::vector<Case> cases = {
      {"missing keys: id first", R"({"phase":"request"})", "missing field `id`"},
      {"missing keys: enabled before priority",
       R"({"id":"0190b6c4-2f1e-7000-8000-00000000000a","name":"n","code":"c"})",
       "missing field `enabled`"},
      {"missing keys: createdAt before updatedAt",
       R"({"id":"0190b6c4-2f1e-7000-8000-00000000000a","name":"n","enabled":true,"priority":1,)"
       R"("phase":"request","code":"c"})",
       "missing field `createdAt`"},
      {"duplicate key", R"({"id":"0190b6c4-2f1e-7000-8000-00000000000a","name":"n","name":"m"})",
       "duplicate field `name`"},
      {"capitalised phase",
       R"(["0190b6c4-2f1e-7000-8000-00000000000a","n",null,true,1,"Request","c",)"
       R"("2026-01-02T03:04:05Z","2026-01-02T03:04:05Z"])",
       "unknown variant `Request`, expected one of `request`, `response`, `both`"},
      {"array form",
       R"(["0190b6c4-2f1e-7000-8000-00000000000a","n",null,true,1,"response","c",)"
       R"("2026-01-02T03:04:05Z","2026-01-02T03:04:05Z"])",
       ""},
      {"phase as a unit object",
       R"(["0190b6c4-2f1e-7000-8000-00000000000a","n",null,true,1,{"both":null},"c",)"
       R"("2026-01-02T03:04:05Z","2026-01-02T03:04:05Z"])",
       ""},
      {"negative priority",
       R"(["0190b6c4-2f1e-7000-8000-00000000000a","n",null,true,-1,"both","c",)"
       R"("2026-01-02T03:04:05Z","2026-01-02T03:04:05Z"])",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = user_script_from_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().reason(), c.error);
    }
  }
  auto unit = user_script_from_json(cases[6].text);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(unit->phase, ScriptPhase::Both);
}

TEST(UserScriptTest, WrittenFormHasEveryKeyInOrder) {
  UserScript s = script(1, "n", 7);
  s.phase = ScriptPhase::Response;
  s.created_at = *common::parse_rfc3339("2026-01-02T03:04:05Z");
  s.updated_at = *common::parse_rfc3339("2026-01-02T03:04:05.5Z");
  const std::string text = serialize_user_script(s);
  EXPECT_EQ(text, R"({"id":"00000000-0000-7000-8000-000000000001","name":"n","description":null,)"
                  R"("enabled":true,"priority":7,"phase":"response","code":"1;",)"
                  R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05.500Z"})");
  EXPECT_EQ(user_script_from_json(text), s);
}

}  // namespace
}  // namespace tamberlow::scripting
