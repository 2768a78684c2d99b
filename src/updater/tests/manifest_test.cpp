#include "tamberlow/updater/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamberlow::updater {
namespace {

TEST(ReadOffer, OffersANewerVersionWithAnArchiveForThisPlatform) {
  const auto running = *Version::parse("0.6.0");
  const std::string archive =
      R"("archives":{"linux-x86_64":{"url":"https://u.test/t.tar.gz","signature":"c2ln"}})";
  const auto offered = read_offer(R"({"version":"0.6.1","date":"2025-06-01T09:30:00Z",)"
                                  R"("notes":"Fixes.","extra":[1],)" +
                                      archive + "}",
                                  running);
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.6.1");
  EXPECT_EQ((*offered)->date, "2025-06-01 9:30:00.0 +00:00:00");
  EXPECT_EQ((*offered)->notes, "Fixes.");
  EXPECT_EQ((*offered)->archive.url, "https://u.test/t.tar.gz");
  EXPECT_EQ((*offered)->archive.signature, "c2ln");

  struct Case {
    std::string_view name;
    std::string manifest;
    // Empty: nothing is offered.
    std::string error;
  };
  const Case cases[] = {
      {"the same version", R"({"version":"0.6.0",)" + archive + "}", ""},
      {"an older one", R"({"version":"0.5.9",)" + archive + "}", ""},
      {"no archive for this platform",
       R"({"version":"0.7.0","archives":{"darwin-aarch64":{"url":"https://u","signature":"s"}}})",
       ""},
      {"no version", "{" + archive + "}", "invalid update manifest: missing field `version`"},
      {"a version that is none", R"({"version":"0.7",)" + archive + "}",
       "invalid update manifest: version 0.7: expected MAJOR.MINOR.PATCH"},
      {"a bad date", R"({"version":"0.7.0","date":"June",)" + archive + "}",
       "invalid update manifest: date June: "},
      {"a repeated key", R"({"version":"0.7.0","version":"0.8.0",)" + archive + "}",
       "invalid update manifest: duplicate field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_offer(c.manifest, running);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_FALSE(result->has_value());
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    }
  }
}

}  // namespace
}  // namespace tamberlow::updater
