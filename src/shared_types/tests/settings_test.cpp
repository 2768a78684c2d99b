#include "tamberlow/shared_types/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tamberlow::shared_types {
namespace {

const std::string kDefaultText =
    R"({"version":1,"onboardingCompleted":false,"general":{"theme":"dark","language":"en",)"
    R"("notifications":true,"minimizeToTray":false,"launchAtStartup":false},"proxy":)"
    R"({"listenHost":"127.0.0.1","listenPort":9090,"maxConnections":500,"idleTimeoutSecs":60,)"
    R"("requestTimeoutSecs":120,"upstreamConnectTimeoutSecs":15,"bypassHosts":[]},"capture":)"
    R"({"bodyLimitBytes":10485760,"metadataOnly":false,"retentionDays":7,)"
    R"("storageLimitBytes":5368709120,"eventQueueCapacity":10000,"excludedHosts":[]},"tls":)"
    R"({"interceptHttps":false,"excludedHosts":[]},"integrations":{"autoEnableSystemProxy":true,)"
    R"("systemProxyConsent":false,"autoStartCapture":true,"autoConfigureIosSimulators":false,)"
    R"("autoConfigureAndroidEmulators":false},"network":{"enabled":false,"bandwidthKbps":20000,)"
    R"("latencyMs":0,"packetLossPercent":0.0}})";

TEST(SettingsJson, DefaultRecordIsWrittenExactlyAndReadsBack) {
  const AppSettings defaults = AppSettings::defaults();
  EXPECT_EQ(serialize_app_settings(defaults), kDefaultText);
  auto from_text = app_settings_from_json(kDefaultText);
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(*from_text, defaults);
  auto from_value = app_settings_from_value(nlohmann::ordered_json::parse(kDefaultText));
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(*from_value, defaults);
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // the full message; empty when the read succeeds
  std::function<void(AppSettings&)> expect = [](AppSettings&) {};
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReadTest, ReadsOrRefuses) {
  const ReadCase& c = GetParam();
  auto settings = app_settings_from_json(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(settings) << settings.error().message();
    AppSettings expected = AppSettings::defaults();
    c.expect(expected);
    EXPECT_EQ(*settings, expected);
  } else {
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsReadTest,
    ::testing::Values(
        ReadCase{"EmptyObject", "{}", ""}, ReadCase{"EmptySection", R"({"general":{}})", ""},
        ReadCase{"OnlyUnknownKeys", R"({"Version":2,"extra":[1,2,3],"more":{"a":null}})", ""},
        ReadCase{"UnknownKeysInSections",
                 R"({"capture":{"somethingNew":true},"numbers":[1,2.5,-3]})", ""},
        ReadCase{"SurroundingWhiteSpace", " \r\n\t{ \"version\" : 1 } \n", ""},
        ReadCase{"VersionTwoReads", R"({"version":2})", "", [](AppSettings& s) { s.version = 2; }},
        ReadCase{"ThemeString", R"({"general":{"theme":"light"}})", "",
                 [](AppSettings& s) { s.general.theme = Theme::Light; }},
        ReadCase{"ThemeUnitObject", R"({"general":{"theme":{"system":null}}})", "",
                 [](AppSettings& s) { s.general.theme = Theme::System; }},
        ReadCase{"PortPlain", R"({"proxy":{"listenPort":9091}})", "",
                 [](AppSettings& s) { s.proxy.listen_port = 9091; }},
        ReadCase{"LossFromInteger", R"({"network":{"packetLossPercent":5}})", "",
                 [](AppSettings& s) { s.network.packet_loss_percent = 5.0f; }},
        ReadCase{"LossNearestFloat", R"({"network":{"packetLossPercent":0.1}})", "",
                 [](AppSettings& s) { s.network.packet_loss_percent = 0.1f; }},
        ReadCase{"LargeStorageLimit", R"({"capture":{"storageLimitBytes":18446744073709551615}})",
                 "",
                 [](AppSettings& s) {
                   s.capture.storage_limit_bytes = std::numeric_limits<std::uint64_t>::max();
                 }},
        ReadCase{"Lists", R"({"proxy":{"bypassHosts":["a","*.b.c"]},"tls":{"excludedHosts":[]}})",
                 "",
                 [](AppSettings& s) {
                   s.proxy.bypass_hosts = {"a", "*.b.c"};
                 }},
        ReadCase{"ArrayForm", R"([2,true])", "",
                 [](AppSettings& s) {
                   s.version = 2;
                   s.onboarding_completed = true;
                 }},
        ReadCase{"SectionArrayForm", R"({"general":["light","fr"]})", "",
                 [](AppSettings& s) {
                   s.general.theme = Theme::Light;
                   s.general.language = "fr";
                 }},
        ReadCase{"EmptyArray", "[]", ""},
        ReadCase{"ThemeCapitalised", R"({"general":{"theme":"Dark"}})",
                 "unknown variant `Dark`, expected one of `light`, `dark`, `system` at line 1 "
                 "column 26"},
        ReadCase{"ThemeObjectTwoKeys", R"({"general":{"theme":{"dark":null,"light":null}}})",
                 "invalid value: map, expected map with a single key at line 1 column 46"},
        ReadCase{"ThemeObjectValue", R"({"general":{"theme":{"dark":true}}})",
                 "invalid type: boolean `true`, expected unit variant at line 1 column 32"},
        ReadCase{"ThemeObjectOtherKey", R"({"general":{"theme":{"blue":null}}})",
                 "unknown variant `blue`, expected one of `light`, `dark`, `system` at line 1 "
                 "column 27"},
        ReadCase{"PortTooLarge", R"({"proxy":{"listenPort":70000}})",
                 "invalid value: integer `70000`, expected u16 at line 1 column 28"},
        ReadCase{"PortNegative", R"({"proxy":{"listenPort":-1}})",
                 "invalid value: integer `-1`, expected u16 at line 1 column 25"},
        ReadCase{"PortWholeFloat", R"({"proxy":{"listenPort":9090.0}})",
                 "invalid type: floating point `9090.0`, expected u16 at line 1 column 29"},
        ReadCase{"PortExponent", R"({"proxy":{"listenPort":1e3}})",
                 "invalid type: floating point `1000.0`, expected u16 at line 1 column 26"},
        ReadCase{"RetentionOverU32", R"({"capture":{"retentionDays":4294967296}})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
        ReadCase{"LossNull", R"({"network":{"packetLossPercent":null}})",
                 "invalid type: null, expected f32 at line 1 column 36"},
        ReadCase{"SectionNull", R"({"tls":null})",
                 "invalid type: null, expected struct TlsSettings at line 1 column 11"},
        ReadCase{"LanguageNull", R"({"general":{"language":null}})",
                 "invalid type: null, expected a string at line 1 column 27"},
        ReadCase{"BooleanAsNumber", R"({"onboardingCompleted":1})",
                 "invalid type: integer `1`, expected a boolean at line 1 column 24"},
        ReadCase{"HostListNumber", R"({"tls":{"excludedHosts":["a",1]}})",
                 "invalid type: integer `1`, expected a string at line 1 column 30"},
        ReadCase{"HostListNotArray", R"({"proxy":{"bypassHosts":"a"}})",
                 "invalid type: string \"a\", expected a sequence at line 1 column 27"},
        ReadCase{"DuplicateVersion", R"({"version":1,"version":1})",
                 "duplicate field `version` at line 1 column 23"},
        ReadCase{"DuplicateInSection", R"({"proxy":{"listenPort":9090,"listenPort":9090}})",
                 "duplicate field `listenPort` at line 1 column 41"},
        ReadCase{"ArrayTooLong", R"([1,false,{},{},{},{},{},{},1])",
                 "trailing characters at line 1 column 28"},
        ReadCase{"NotAnObject", R"("x")",
                 "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
        ReadCase{"TrailingCharacters", "{} x", "trailing characters at line 1 column 4"},
        ReadCase{"Empty", "", "EOF while parsing a value at line 1 column 0"}),
    [](const ::testing::TestParamInfo<ReadCase>& param_info) { return param_info.param.name; });

TEST(SettingsJson, ValueReadersApplyTheSameRules) {
  using nlohmann::ordered_json;
  auto settings = app_settings_from_value(ordered_json::parse(
      R"({"general":{"theme":{"system":null}},"proxy":{"listenPort":8080},"zz":[1]})"));
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->general.theme, Theme::System);
  EXPECT_EQ(settings->proxy.listen_port, 8080);

  auto port = proxy_settings_from_value(ordered_json{{"listenPort", 70000}});
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(), "invalid value: integer `70000`, expected u16");

  auto null_section = app_settings_from_value(ordered_json{{"network", nullptr}});
  ASSERT_FALSE(null_section);
  EXPECT_EQ(null_section.error().message(),
            "invalid type: unit value, expected struct NetworkSettings");

  auto general = general_settings_from_value(ordered_json{{"theme", "Dark"}});
  ASSERT_FALSE(general);
  EXPECT_EQ(general.error().message(),
            "unknown variant `Dark`, expected one of `light`, `dark`, `system`");
}

TEST(SettingsJson, SectionTextReaders) {
  auto capture = capture_settings_from_json(R"({"bodyLimitBytes":2048,"x":{}})");
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->body_limit_bytes, 2048u);
  EXPECT_EQ(capture->retention_days, 7u);

  auto tls = tls_settings_from_json(R"({"interceptHttps":true})");
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->intercept_https);

  auto integrations = integration_settings_from_json(R"({"autoStartCapture":false})");
  ASSERT_TRUE(integrations);
  EXPECT_FALSE(integrations->auto_start_capture);

  auto network = network_settings_from_json(R"({"latencyMs":-5})");
  ASSERT_FALSE(network);
  EXPECT_EQ(network.error().message(),
            "invalid value: integer `-5`, expected u32 at line 1 column 15");

  auto general = general_settings_from_json(R"({"notifications":"yes"})");
  ASSERT_FALSE(general);
  EXPECT_EQ(general.error().message(),
            "invalid type: string \"yes\", expected a boolean at line 1 column 22");

  auto proxy = proxy_settings_from_json(R"({"listenHost":"::1"})");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->listen_host, "::1");
}

TEST(SettingsJson, PacketLossAndTextsAreWrittenByTheWriterRules) {
  const std::pair<float, std::string> losses[] = {
      {0.0f, "0.0"}, {12.5f, "12.5"}, {0.1f, "0.1"}, {100.0f, "100.0"}, {-0.0f, "-0.0"}};
  for (const auto& [loss, text] : losses) {
    AppSettings s;
    s.network.packet_loss_percent = loss;
    const std::string json = serialize_app_settings(s);
    EXPECT_NE(json.find("\"packetLossPercent\":" + text + "}"), std::string::npos) << json;
    auto back = app_settings_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->network.packet_loss_percent),
              std::bit_cast<std::uint32_t>(loss));
  }

  AppSettings nan;
  nan.network.packet_loss_percent = std::numeric_limits<float>::quiet_NaN();
  const std::string json = serialize_app_settings(nan);
  EXPECT_NE(json.find("\"packetLossPercent\":null}"), std::string::npos) << json;
  auto back = app_settings_from_json(json);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().reason(), "invalid type: null, expected f32");

  AppSettings texts;
  texts.general.language = "\xC3\xA9\t\"\x01";
  texts.proxy.bypass_hosts = {"a\\b", "c"};
  const std::string written = serialize_app_settings(texts);
  EXPECT_NE(written.find(R"("language":"é\t\"\u0001")"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("bypassHosts":["a\\b","c"])"), std::string::npos) << written;
  auto round = app_settings_from_json(written);
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, texts);
}

// ---------------------------------------------------------------------------------------------
// Validation

struct ValidationCase {
  const char* name;
  std::function<void(AppSettings&)> change;
  std::string message;  // empty: the record passes
};

void PrintTo(const ValidationCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsValidationTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(SettingsValidationTest, FirstFailingRule) {
  AppSettings s = AppSettings::defaults();
  GetParam().change(s);
  const AppSettings before = s;
  const SettingsResult r = s.validate();
  if (GetParam().message.empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::configuration(GetParam().message));
  }
  // Validation changes nothing, trimmed texts included (compared as text: NaN != NaN).
  EXPECT_EQ(serialize_app_settings(s), serialize_app_settings(before));
}

const std::string kLiteral = "listen host must be a literal IP address; hostnames are not accepted";
const std::string kLoopback = "the proxy may only bind to a loopback address (127.0.0.1 or ::1)";
const std::string kBody = "body capture limit must be between 1 KiB and 512 MiB";
const std::string kStorage = "storage limit must be between 100 MiB and 1 TiB";

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsValidationTest,
    ::testing::Values(
        ValidationCase{"Defaults", [](AppSettings&) {}, ""},
        ValidationCase{"VersionZero", [](AppSettings& s) { s.version = 0; },
                       "unsupported settings version 0, expected 1"},
        ValidationCase{"VersionTwoBeatsEverything",
                       [](AppSettings& s) {
                         s.version = 2;
                         s.proxy.listen_host = "localhost";
                         s.capture.retention_days = 0;
                         s.network.bandwidth_kbps = 0;
                       },
                       "unsupported settings version 2, expected 1"},
        ValidationCase{"HostWithSpaces", [](AppSettings& s) { s.proxy.listen_host = " 127.0.0.1 "; },
                       ""},
        ValidationCase{"HostWithUnicodeSpace",
                       [](AppSettings& s) { s.proxy.listen_host = "\xE2\x80\x83::1\xC2\xA0"; }, ""},
        ValidationCase{"Localhost", [](AppSettings& s) { s.proxy.listen_host = "localhost"; },
                       kLiteral},
        ValidationCase{"LeadingZeros", [](AppSettings& s) { s.proxy.listen_host = "127.000.0.1"; },
                       kLiteral},
        ValidationCase{"ThreeParts", [](AppSettings& s) { s.proxy.listen_host = "127.0.1"; },
                       kLiteral},
        ValidationCase{"PartTooLarge", [](AppSettings& s) { s.proxy.listen_host = "127.0.0.256"; },
                       kLiteral},
        ValidationCase{"EmptyHost", [](AppSettings& s) { s.proxy.listen_host = "  "; }, kLiteral},
        ValidationCase{"OtherLoopback", [](AppSettings& s) { s.proxy.listen_host = "127.1.2.3"; },
                       ""},
        ValidationCase{"AnyAddress", [](AppSettings& s) { s.proxy.listen_host = "0.0.0.0"; },
                       kLoopback},
        ValidationCase{"LanAddress", [](AppSettings& s) { s.proxy.listen_host = "192.168.1.10"; },
                       kLoopback},
        ValidationCase{"Ipv6Loopback", [](AppSettings& s) { s.proxy.listen_host = "::1"; }, ""},
        ValidationCase{"Ipv6LoopbackLong",
                       [](AppSettings& s) { s.proxy.listen_host = "0:0:0:0:0:0:0:1"; }, ""},
        ValidationCase{"Ipv6Bracketed", [](AppSettings& s) { s.proxy.listen_host = "[::1]"; },
                       kLiteral},
        ValidationCase{"Ipv6Zone", [](AppSettings& s) { s.proxy.listen_host = "::1%lo"; },
                       kLiteral},
        ValidationCase{"Ipv6WithPort", [](AppSettings& s) { s.proxy.listen_host = "[::1]:9090"; },
                       kLiteral},
        ValidationCase{"Ipv4Mapped",
                       [](AppSettings& s) { s.proxy.listen_host = "::ffff:127.0.0.1"; }, kLoopback},
        ValidationCase{"Ipv6Unspecified", [](AppSettings& s) { s.proxy.listen_host = "::"; },
                       kLoopback},
        ValidationCase{"Port1023", [](AppSettings& s) { s.proxy.listen_port = 1023; },
                       "listen port must be 1024 or higher"},
        ValidationCase{"Port1024", [](AppSettings& s) { s.proxy.listen_port = 1024; }, ""},
        ValidationCase{"Connections0", [](AppSettings& s) { s.proxy.max_connections = 0; },
                       "maximum connections must be between 1 and 10,000"},
        ValidationCase{"Connections1", [](AppSettings& s) { s.proxy.max_connections = 1; }, ""},
        ValidationCase{"Connections10000", [](AppSettings& s) { s.proxy.max_connections = 10000; },
                       ""},
        ValidationCase{"Connections10001", [](AppSettings& s) { s.proxy.max_connections = 10001; },
                       "maximum connections must be between 1 and 10,000"},
        ValidationCase{"Idle0", [](AppSettings& s) { s.proxy.idle_timeout_secs = 0; },
                       "idle timeout must be between 1 and 3,600 seconds"},
        ValidationCase{"Idle3601", [](AppSettings& s) { s.proxy.idle_timeout_secs = 3601; },
                       "idle timeout must be between 1 and 3,600 seconds"},
        ValidationCase{"Request0", [](AppSettings& s) { s.proxy.request_timeout_secs = 0; },
                       "request timeout must be between 1 and 3,600 seconds"},
        ValidationCase{"Request3600", [](AppSettings& s) { s.proxy.request_timeout_secs = 3600; },
                       ""},
        ValidationCase{"Upstream300",
                       [](AppSettings& s) { s.proxy.upstream_connect_timeout_secs = 300; }, ""},
        ValidationCase{"Upstream301",
                       [](AppSettings& s) { s.proxy.upstream_connect_timeout_secs = 301; },
                       "upstream connect timeout must be between 1 and 300 seconds"},
        ValidationCase{"UpstreamHuge",
                       [](AppSettings& s) {
                         s.proxy.upstream_connect_timeout_secs =
                             std::numeric_limits<std::uint64_t>::max();
                       },
                       "upstream connect timeout must be between 1 and 300 seconds"},
        ValidationCase{"Body1023", [](AppSettings& s) { s.capture.body_limit_bytes = 1023; }, kBody},
        ValidationCase{"Body1024", [](AppSettings& s) { s.capture.body_limit_bytes = 1024; }, ""},
        ValidationCase{"BodyMax", [](AppSettings& s) { s.capture.body_limit_bytes = 536870912; },
                       ""},
        ValidationCase{"BodyOver", [](AppSettings& s) { s.capture.body_limit_bytes = 536870913; },
                       kBody},
        ValidationCase{"Retention0", [](AppSettings& s) { s.capture.retention_days = 0; },
                       "retention must be between 1 and 365 days"},
        ValidationCase{"Retention366", [](AppSettings& s) { s.capture.retention_days = 366; },
                       "retention must be between 1 and 365 days"},
        ValidationCase{"StorageUnder",
                       [](AppSettings& s) { s.capture.storage_limit_bytes = 104857599; }, kStorage},
        ValidationCase{"StorageMin",
                       [](AppSettings& s) { s.capture.storage_limit_bytes = 104857600; }, ""},
        ValidationCase{"StorageMax",
                       [](AppSettings& s) { s.capture.storage_limit_bytes = 1099511627776; }, ""},
        ValidationCase{"StorageOver",
                       [](AppSettings& s) { s.capture.storage_limit_bytes = 1099511627777; },
                       kStorage},
        ValidationCase{"Queue99", [](AppSettings& s) { s.capture.event_queue_capacity = 99; },
                       "event queue capacity must be between 100 and 1,000,000"},
        ValidationCase{"QueueMax", [](AppSettings& s) { s.capture.event_queue_capacity = 1000000; },
                       ""},
        ValidationCase{"QueueOver",
                       [](AppSettings& s) { s.capture.event_queue_capacity = 1000001; },
                       "event queue capacity must be between 100 and 1,000,000"},
        ValidationCase{"BandwidthZeroWhileDisabled",
                       [](AppSettings& s) { s.network.bandwidth_kbps = 0; },
                       "throttle bandwidth must be between 8 and 1,000,000 kbps"},
        ValidationCase{"BandwidthOver", [](AppSettings& s) { s.network.bandwidth_kbps = 1000001; },
                       "throttle bandwidth must be between 8 and 1,000,000 kbps"},
        ValidationCase{"Latency60000", [](AppSettings& s) { s.network.latency_ms = 60000; }, ""},
        ValidationCase{"Latency60001", [](AppSettings& s) { s.network.latency_ms = 60001; },
                       "throttle latency must be 60,000 ms or less"},
        ValidationCase{"Loss100", [](AppSettings& s) { s.network.packet_loss_percent = 100.0f; },
                       ""},
        ValidationCase{"LossNegativeZero",
                       [](AppSettings& s) { s.network.packet_loss_percent = -0.0f; }, ""},
        ValidationCase{"Loss100Point5",
                       [](AppSettings& s) { s.network.packet_loss_percent = 100.5f; },
                       "packet loss must be between 0 and 100 percent"},
        ValidationCase{"LossNegative",
                       [](AppSettings& s) { s.network.packet_loss_percent = -0.5f; },
                       "packet loss must be between 0 and 100 percent"},
        ValidationCase{"LossNan",
                       [](AppSettings& s) {
                         s.network.packet_loss_percent = std::numeric_limits<float>::quiet_NaN();
                       },
                       "packet loss must be between 0 and 100 percent"},
        ValidationCase{"LossInfinity",
                       [](AppSettings& s) {
                         s.network.packet_loss_percent = std::numeric_limits<float>::infinity();
                       },
                       "packet loss must be between 0 and 100 percent"},
        ValidationCase{"ProxyBeforeCapture",
                       [](AppSettings& s) {
                         s.proxy.listen_port = 80;
                         s.capture.retention_days = 0;
                       },
                       "listen port must be 1024 or higher"},
        ValidationCase{"TlsBeforeThrottle",
                       [](AppSettings& s) {
                         s.tls.excluded_hosts = {"bad host"};
                         s.network.latency_ms = 60001;
                       },
                       "TLS excluded host 'bad host' contains unsupported characters"},
        ValidationCase{"CaptureListBeforeTls",
                       [](AppSettings& s) {
                         s.capture.excluded_hosts = {""};
                         s.tls.excluded_hosts = {""};
                       },
                       "excluded host entries must not be empty"},
        ValidationCase{"BypassBlank", [](AppSettings& s) { s.proxy.bypass_hosts = {"ok", "  "}; },
                       "bypass host entries must not be empty"}),
    [](const ::testing::TestParamInfo<ValidationCase>& param_info) {
      return param_info.param.name;
    });

struct HostCase {
  const char* name;
  std::string entry;
  std::string message;  // empty: the entry passes
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

class HostListTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostListTest, ChecksTheTrimmedEntry) {
  const SettingsResult r = validate_host_list("bypass host", {"first.ok", GetParam().entry});
  if (GetParam().message.empty()) {
    EXPECT_TRUE(r) << r.error().message();
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AppError::configuration(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, HostListTest,
    ::testing::Values(
        HostCase{"Wildcard", "*.example.com", ""}, HostCase{"BracketedWithPort", "[::1]:8080", ""},
        HostCase{"TrimmedSpaces", "  api.test  ", ""},
        HostCase{"Empty", "", "bypass host entries must not be empty"},
        HostCase{"TwoSpaces", "  ", "bypass host entries must not be empty"},
        HostCase{"Underscore", " my_host ",
                 "bypass host 'my_host' contains unsupported characters"},
        HostCase{"InnerSpace", "a b", "bypass host 'a b' contains unsupported characters"},
        HostCase{"NonAscii", "caf\xC3\xA9",
                 "bypass host 'caf\xC3\xA9' contains unsupported characters"},
        HostCase{"Slash", "a/b", "bypass host 'a/b' contains unsupported characters"},
        HostCase{"Letters253", std::string(253, 'a'), ""},
        HostCase{"Letters254", std::string(254, 'a'),
                 "bypass host '" + std::string(254, 'a') + "' is longer than 253 characters"},
        HostCase{"LengthBeforeCharacters", std::string(254, '_'),
                 "bypass host '" + std::string(254, '_') + "' is longer than 253 characters"}),
    [](const ::testing::TestParamInfo<HostCase>& param_info) { return param_info.param.name; });

TEST(SettingsValidation, EmptyListsPassAndSectionsValidateAlone) {
  EXPECT_TRUE(validate_host_list("excluded host", {}));
  ProxySettings proxy;
  proxy.bypass_hosts = {"x y"};
  ASSERT_FALSE(proxy.validate());
  EXPECT_EQ(proxy.validate().error().message(),
            "bypass host 'x y' contains unsupported characters");
  CaptureSettings capture;
  EXPECT_TRUE(capture.validate());
  NetworkSettings network;
  network.bandwidth_kbps = 7;
  ASSERT_FALSE(network.validate());
  EXPECT_EQ(network.validate().error().message(),
            "throttle bandwidth must be between 8 and 1,000,000 kbps");
}

}  // namespace
}  // namespace tamberlow::shared_types
