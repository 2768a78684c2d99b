#include "tamberlow/composer/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::composer {
namespace {

TEST(ComposerErrorForms, DisplayKeepsTheTextAndDebugEscapesIt) {
  struct Case {
    ComposerError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {ComposerError::invalid_request(R"(header "X\Y" is invalid)"),
       R"(invalid request: header "X\Y" is invalid)",
       R"(InvalidRequest("header \"X\\Y\" is invalid"))"},
      {ComposerError::variable_not_found("host"), "missing variable 'host'",
       R"(VariableNotFound("host"))"},
      {ComposerError::import(""), "invalid import: ", R"(Import(""))"},
      {ComposerError::timeout(), "request timed out", "Timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
  EXPECT_EQ(ComposerError::timeout().detail(), "");
  EXPECT_NE(ComposerError::invalid_url("x"), ComposerError::invalid_request("x"));
}

}  // namespace
}  // namespace tamberlow::composer
