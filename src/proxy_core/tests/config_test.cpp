#include "tamberlow/proxy_core/config.hpp"

#include <gtest/gtest.h>

namespace tamberlow::proxy_core {
namespace {

struct ExclusionCase {
  std::string_view host;
  std::vector<std::string> entries;
  bool excluded;

  friend void PrintTo(const ExclusionCase& c, std::ostream* os) { *os << c.host; }
};

class HostIsExcluded : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(HostIsExcluded, MatchesNormalisedEntries) {
  EXPECT_EQ(host_is_excluded(GetParam().host, GetParam().entries), GetParam().excluded);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostIsExcluded,
    ::testing::Values(ExclusionCase{"EXAMPLE.com.", {"*.example.com"}, true},
                      ExclusionCase{"example.com", {"*.example.com"}, true},
                      ExclusionCase{"a.b.example.com", {"*.example.com"}, true},
                      ExclusionCase{"badexample.com", {"*.example.com"}, false},
                      ExclusionCase{"api.example.com", {"example.com"}, false},
                      ExclusionCase{"Example.Com", {" EXAMPLE.COM. "}, true},
                      ExclusionCase{"[::1]", {"::1"}, true}, ExclusionCase{"::1", {"[::1]"}, true},
                      ExclusionCase{"anything", {"*"}, false}, ExclusionCase{"*", {"*"}, true},
                      ExclusionCase{"example.com", {}, false},
                      ExclusionCase{"example.com", {"", "other.org", "example.com"}, true},
                      ExclusionCase{"", {""}, true},
                      ExclusionCase{"\u00a0example.com\u2003", {"*.EXAMPLE.com"}, true}));

TEST(NormalizeMatchHost, TrimsBracketsDotsAndCase) {
  EXPECT_EQ(normalize_match_host(" [FE80::1] "), "fe80::1");
  EXPECT_EQ(normalize_match_host("Host.]"), "host");
  EXPECT_EQ(normalize_match_host("Caf\xC3\x89.Example..."), "caf\xC3\x89.example");
  EXPECT_EQ(normalize_match_host("[[]]"), "");
}

}  // namespace
}  // namespace tamberlow::proxy_core
