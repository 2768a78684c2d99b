#include "tamberlow/updater/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tamberlow::updater {
namespace {

Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(Version{});
}

TEST(VersionOrder, OffersOnlyAGreaterVersion) {
  struct Case {
    std::string_view running;
    std::string_view manifest;
    bool offered;
  };
  const Case cases[] = {
      {"0.6.0", "0.6.0", false},
      {"0.6.0", "0.5.9", false},
      {"0.6.0", "0.6.1", true},
      {"0.6.0", "1.0.0", true},
      {"0.6.0", "0.6.1-beta.1", true},
      {"0.6.0-rc.1", "0.6.0", true},
      {"0.6.0", "0.6.0-rc.1", false},
      {"0.9.0", "0.10.0", true},
      // Pre-releases: identifier by identifier, numbers as numbers, below alphanumerics.
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.beta", "1.0.0-beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0-rc.1", false},
      {"1.0.0-1", "1.0.0-a", true},
      // Build metadata breaks ties last, as text.
      {"1.0.0+a", "1.0.0+b", true},
      {"1.0.0+b", "1.0.0+a", false},
      {"1.0.0-rc.1+z", "1.0.0+a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_offered(v(c.running), v(c.manifest)), c.offered)
        << c.running << " offered " << c.manifest;
  }
}

TEST(VersionParse, RefusesWhatIsNoSemanticVersion) {
  for (const std::string_view bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
        "1.2.3+", "1.2.3-a_b", "v1.2.3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
  const auto full = v("1.2.3-rc.1-x+build.5");
  EXPECT_EQ(full.pre_release, (std::vector<std::string>{"rc", "1-x"}));
  EXPECT_EQ(full.build, "build.5");
}

TEST(ReleaseDateText, KeepsTheOffsetAndTrimsTheFraction) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2025-06-01T09:30:00Z", "2025-06-01 9:30:00.0 +00:00:00"},
      {"2025-06-01T09:30:00.000Z", "2025-06-01 9:30:00.0 +00:00:00"},
      {"2025-06-01T19:05:07.250+02:00", "2025-06-01 19:05:07.25 +02:00:00"},
      {"2025-12-31T00:00:01.123456789-05:30", "2025-12-31 0:00:01.123456789 -05:30:00"},
      {"2025-12-31T10:00:01.1234567891Z", "2025-12-31 10:00:01.123456789 +00:00:00"},
  };
  for (const auto& [text, expected] : cases) {
    const auto written = release_date_text(text);
    ASSERT_TRUE(written) << text << ": " << written.error();
    EXPECT_EQ(*written, expected);
  }
  EXPECT_FALSE(release_date_text("2025-06-01"));
  EXPECT_FALSE(release_date_text("yesterday"));
}

}  // namespace
}  // namespace tamberlow::updater
