#include "tamberlow/proxy_core/script_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tamberlow::proxy_core {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

HeaderMap map_of(const Pairs& pairs) {
  HeaderMap map;
  for (const auto& [name, value] : pairs) map.append(name, value);
  return map;
}

// Every value as stored, bytes untouched.
Pairs raw_pairs(const HeaderMap& map) {
  Pairs out;
  for (const auto& entry : map.entries()) {
    for (const auto& value : entry.values) out.emplace_back(entry.name, value);
  }
  return out;
}

TEST(ScriptHeaderChanges, OnlyWhatTheScriptChangedChanges) {
  // Three cookies, a value that is not UTF-8, a value that is not visible ASCII, and the names
  // the pipeline owns.
  const Pairs original = {
      {"set-cookie", "a=1"},  {"host", "origin"},        {"set-cookie", "b=2"},
      {"x-latin", "caf\xE9"}, {"x-utf8", "caf\xC3\xA9"}, {"content-length", "5"},
      {"set-cookie", "c=3"},  {"x-keep", "k"},           {"transfer-encoding", "chunked"}};
  const Pairs untouched = {{"set-cookie", "a=1"},  {"set-cookie", "b=2"},     {"set-cookie", "c=3"},
                           {"x-latin", "caf\xE9"}, {"x-utf8", "caf\xC3\xA9"}, {"x-keep", "k"}};
  struct Case {
    std::string label;
    std::function<void(scripting::ScriptHeaders&)> edit;
    Pairs expected;  // in any order of names, each name's values in order
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](auto&) {}, untouched},
      {"one value changed",
       [](auto& h) { h["x-keep"] = "new"; },
       {{"set-cookie", "a=1"},
        {"set-cookie", "b=2"},
        {"set-cookie", "c=3"},
        {"x-latin", "caf\xE9"},
        {"x-utf8", "caf\xC3\xA9"},
        {"x-keep", "new"}}},
      {"a cookie set replaces all three",
       [](auto& h) { h["set-cookie"] = "only=1"; },
       {{"set-cookie", "only=1"},
        {"x-latin", "caf\xE9"},
        {"x-utf8", "caf\xC3\xA9"},
        {"x-keep", "k"}}},
      {"removed, added in upper case, and an invalid value drops its name",
       [](auto& h) {
         h.erase("set-cookie");
         h["X-Added"] = "1";
         h["x-keep"] = "line\nbreak";
       },
       {{"x-latin", "caf\xE9"}, {"x-utf8", "caf\xC3\xA9"}, {"x-added", "1"}}},
      {"the pipeline's names never come from the script",
       [](auto& h) {
         h["host"] = "elsewhere";
         h["content-length"] = "1";
         h["connection"] = "close";
       },
       untouched},
  };
  for (const auto& c : cases) {
    auto headers = map_of(original);
    const auto given = script_headers(headers);
    auto returned = given;
    c.edit(returned);
    apply_script_header_changes(headers, given, returned);
    auto got = raw_pairs(headers);
    auto want = c.expected;
    std::stable_sort(got.begin(), got.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(got, want) << c.label;
  }
}

TEST(ScriptBody, TextOnlyForNonEmptyTextTypes) {
  EXPECT_EQ(script_body_text("", "application/json"), std::nullopt);
  EXPECT_EQ(script_body_text("\x89PNG", "image/png"), std::nullopt);
  EXPECT_EQ(script_body_text("caf\xE9", "text/html"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(script_body_text("{}", std::nullopt), std::nullopt);
  // The response scripts' view of the request ignores the type.
  const auto snapshot = request_script_snapshot("PUT", "http://h/", {}, std::string("\x89PNG"));
  EXPECT_EQ(snapshot.body, "\xEF\xBF\xBDPNG");
  EXPECT_EQ(request_script_snapshot("GET", "http://h/", {}, std::string()).body, std::nullopt);
}

TEST(ScriptBody, ReplacedOnlyWhenTheTextChanged) {
  const std::string latin1 = "caf\xE9";
  struct Case {
    std::string label;
    std::optional<std::string> given;
    std::optional<std::string> returned;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"null kept", std::nullopt, std::nullopt, latin1},
      {"the given replaced text kept as the original bytes", "caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD",
       latin1},
      {"changed text", "caf\xEF\xBF\xBD", "tea", "tea"},
      {"text given for no text", std::nullopt, "new", "new"},
      {"empty text empties the body", "caf\xEF\xBF\xBD", "", ""},
  };
  for (const auto& c : cases) {
    std::string body = latin1;
    apply_script_body(body, c.given, c.returned);
    EXPECT_EQ(body, c.expected) << c.label;
  }
}

}  // namespace
}  // namespace tamberlow::proxy_core
