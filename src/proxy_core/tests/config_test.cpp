#include "tamberlow/proxy_core/config.hpp"

#include <gtest/gtest.h>

namespace tamberlow::proxy_core {
namespace {

shared_types::AppSettings with_listen_host(std::string host) {
  auto settings = shared_types::AppSettings::defaults();
  settings.proxy.listen_host = std::move(host);
  return settings;
}

struct ListenHostCase {
  std::string host;
  // The canonical host when the conversion succeeds.
  std::optional<std::string_view> canonical;

  friend void PrintTo(const ListenHostCase& c, std::ostream* os) { *os << c.host; }
};

class ConfigListenHost : public ::testing::TestWithParam<ListenHostCase> {};

TEST_P(ConfigListenHost, AcceptsOnlyLoopbackLiterals) {
  const auto settings = with_listen_host(GetParam().host);
  const auto config = ProxyEngineConfig::try_from(settings);
  if (GetParam().canonical) {
    ASSERT_TRUE(config.has_value()) << config.error().display();
    EXPECT_EQ(config->listen_host, *GetParam().canonical);
    return;
  }
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), shared_types::AppErrorKind::Configuration);
  // The validation's own failure comes back unchanged.
  const auto validation = settings.validate();
  ASSERT_FALSE(validation.has_value());
  EXPECT_EQ(config.error(), validation.error());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConfigListenHost,
                         ::testing::Values(ListenHostCase{"127.0.0.1", "127.0.0.1"},
                                           ListenHostCase{"127.0.0.2", "127.0.0.2"},
                                           ListenHostCase{" 127.1.2.3\t", "127.1.2.3"},
                                           ListenHostCase{"::1", "::1"},
                                           ListenHostCase{"0:0:0:0:0:0:0:1", "::1"},
                                           ListenHostCase{"::ffff:127.0.0.1", std::nullopt},
                                           ListenHostCase{"0.0.0.0", std::nullopt},
                                           ListenHostCase{"localhost", std::nullopt},
                                           ListenHostCase{"192.168.1.10", std::nullopt},
                                           ListenHostCase{"::1%lo", std::nullopt}));

TEST(ProxyEngineConfig, CopiesTheEngineFields) {
  auto settings = shared_types::AppSettings::defaults();
  settings.proxy.listen_port = 18080;
  settings.proxy.max_connections = 12;
  settings.proxy.idle_timeout_secs = 7;
  settings.proxy.request_timeout_secs = 8;
  settings.proxy.upstream_connect_timeout_secs = 9;
  settings.capture.body_limit_bytes = 1234;
  settings.capture.metadata_only = true;
  settings.capture.excluded_hosts = {"*.Example.com."};
  settings.tls.intercept_https = true;
  settings.tls.excluded_hosts = {"bank.example"};
  const auto config = ProxyEngineConfig::try_from(settings);
  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(*config, (ProxyEngineConfig{"127.0.0.1",
                                        18080,
                                        12,
                                        7,
                                        8,
                                        9,
                                        1234,
                                        false,
                                        true,
                                        {"*.Example.com."},
                                        {"bank.example"}}));
}

TEST(ProxyEngineConfig, ValidationFailureComesFirst) {
  auto settings = shared_types::AppSettings::defaults();
  settings.proxy.listen_port = 80;
  const auto config = ProxyEngineConfig::try_from(settings);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), shared_types::AppErrorKind::Configuration);
  EXPECT_EQ(config.error(), settings.validate().error());
}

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
