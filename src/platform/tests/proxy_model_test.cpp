#include "tamberlow/platform/proxy_model.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tamberlow/common/version.hpp"
#include "tamberlow/platform/process.hpp"

namespace tamberlow::platform {
namespace {

namespace j = common::json;

constexpr common::Timestamp kCaptured{std::chrono::seconds{1'767'225'600}};
constexpr common::Timestamp kNow{std::chrono::seconds{1'767'312'000}};

SystemProxyConfiguration snapshot() {
  return {
      .network_service = "Wi-Fi",
      .http = {.enabled = false, .host = "proxy.corp.test", .port = 3128},
      .https = {},
      .bypass = {"*.local", "169.254/16"},
      .auto_proxy_url = std::nullopt,
      .auto_discovery = false,
      .captured_at = kCaptured,
      .platform_data = nlohmann::ordered_json{{"tool", "networksetup"}},
  };
}

TEST(ProxyEndpoint, ValidateLocalAcceptsOnlyLoopbackOnUnprivilegedPorts) {
  const std::string host_error =
      "invalid configuration: system proxy endpoint must be a loopback address";
  const std::string port_error = "invalid configuration: system proxy port must be 1024 or higher";
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"127.0.0.1", 9090, ""},
      {"127.5.6.7", 9090, ""},
      {"::1", 9090, ""},
      {"[::1]", 9090, ""},
      {"0:0:0:0:0:0:0:1", 9090, ""},
      {" \t127.0.0.1\u3000 ", 9090, ""},
      {"127.0.0.1", 1024, ""},
      {"127.0.0.1", 1023, port_error},
      {"127.0.0.1", 0, port_error},
      {"localhost", 9090, host_error},
      {"10.0.0.1", 9090, host_error},
      {"::ffff:127.0.0.1", 9090, host_error},
      {"", 9090, host_error},
      {"127.0.0.1:9090", 9090, host_error},
      {"[::1", 9090, host_error},
      {"10.0.0.1", 80, host_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    const auto result = ProxyEndpoint{c.host, c.port}.validate_local();
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), PlatformErrorKind::InvalidConfiguration);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

TEST(SystemProxyConfiguration, WithEndpointPointsBothProxiesAtTheListener) {
  const std::string own = std::string(common::web_service_host());
  const ProxyEndpoint endpoint{"127.0.0.1", 9090};
  const ProxyServerSetting ours{.enabled = true, .host = "127.0.0.1", .port = 9090};

  auto derived = snapshot().with_endpoint(endpoint, kNow);
  ASSERT_TRUE(derived.has_value()) << derived.error().to_string();
  EXPECT_EQ(derived->network_service, "Wi-Fi");
  EXPECT_EQ(derived->http, ours);
  EXPECT_EQ(derived->https, ours);
  EXPECT_EQ(derived->bypass, (std::vector<std::string>{"*.local", "169.254/16", own}));
  EXPECT_EQ(derived->captured_at, kNow);
  EXPECT_FALSE(derived->platform_data.has_value());

  struct Case {
    const char* name;
    std::vector<std::string> bypass;
    std::vector<std::string> expected;
  };
  std::string upper = own;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case bypass_cases[] = {
      {"empty list gains the host", {}, {own}},
      {"already listed in another case", {"a.test", upper}, {"a.test", upper}},
  };
  for (const auto& c : bypass_cases) {
    SCOPED_TRACE(c.name);
    auto config = snapshot();
    config.bypass = c.bypass;
    auto result = config.with_endpoint(endpoint, kNow);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->bypass, c.expected);
  }

  // The endpoint's host goes in as given, untrimmed.
  auto padded = snapshot().with_endpoint({" ::1", 9090}, kNow);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->http.host, " ::1");
}

TEST(SystemProxyConfiguration, WithEndpointRefusesWhatItCouldNotPutBack) {
  const std::string authenticated =
      "unsupported operation: this network service uses an authenticated proxy and will not be "
      "modified";
  const std::string automatic =
      "unsupported operation: automatic proxy configuration is enabled and will not be replaced";
  struct Case {
    const char* name;
    std::function<void(SystemProxyConfiguration&)> change;
    ProxyEndpoint endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"authenticated secure web proxy with a plain web proxy",
       [](auto& c) {
         c.http = {.enabled = true, .host = "proxy.test", .port = 8080};
         c.https = {.enabled = true, .host = "proxy.test", .port = 8443, .authenticated = true};
       },
       {"127.0.0.1", 9090},
       authenticated},
      {"authenticated web proxy that is off",
       [](auto& c) { c.http.authenticated = true; },
       {"127.0.0.1", 9090},
       authenticated},
      {"automatic URL",
       [](auto& c) { c.auto_proxy_url = "http://wpad.test/proxy.pac"; },
       {"127.0.0.1", 9090},
       automatic},
      {"automatic discovery",
       [](auto& c) { c.auto_discovery = true; },
       {"127.0.0.1", 9090},
       automatic},
      {"endpoint checked first",
       [](auto& c) { c.auto_discovery = true; },
       {"localhost", 9090},
       "invalid configuration: system proxy endpoint must be a loopback address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = snapshot();
    c.change(config);
    auto result = config.with_endpoint(c.endpoint, kNow);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

TEST(SystemProxyConfiguration, FunctionallyEqualIgnoresOnlyTimeAndPlatformData) {
  struct Case {
    const char* name;
    std::function<void(SystemProxyConfiguration&)> change;
    bool equal;
  };
  const Case cases[] = {
      {"captured at another time", [](auto& c) { c.captured_at = kNow; }, true},
      {"other platform data", [](auto& c) { c.platform_data.reset(); }, true},
      {"bypass order", [](auto& c) { std::swap(c.bypass[0], c.bypass[1]); }, false},
      {"bypass letter case", [](auto& c) { c.bypass[0] = "*.LOCAL"; }, false},
      {"bypass entry added", [](auto& c) { c.bypass.push_back("x.test"); }, false},
      {"no service", [](auto& c) { c.network_service.reset(); }, false},
      {"service case", [](auto& c) { c.network_service = "wi-fi"; }, false},
      {"web enabled", [](auto& c) { c.http.enabled = true; }, false},
      {"web host case", [](auto& c) { c.http.host = "PROXY.corp.test"; }, false},
      {"web port absent", [](auto& c) { c.http.port.reset(); }, false},
      {"secure authenticated", [](auto& c) { c.https.authenticated = true; }, false},
      {"automatic URL", [](auto& c) { c.auto_proxy_url = "http://wpad.test/p.pac"; }, false},
      {"automatic discovery", [](auto& c) { c.auto_discovery = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto other = snapshot();
    c.change(other);
    EXPECT_EQ(snapshot().functionally_eq(other), c.equal);
    EXPECT_EQ(other.functionally_eq(snapshot()), c.equal);
  }
}

TEST(ProxyServerSetting, DisplaysOffHostAndPortOrNoServer) {
  struct Case {
    ProxyServerSetting setting;
    const char* shown;
  };
  const Case cases[] = {
      {{false, "127.0.0.1", 9090}, "Off"},
      {{true, "127.0.0.1", 9090}, "127.0.0.1:9090"},
      {{true, "proxy.test", std::nullopt}, "On (no server)"},
      {{true, std::nullopt, 8080}, "On (no server)"},
      {{true, std::nullopt, std::nullopt}, "On (no server)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.setting.display(), c.shown);
}

TEST(ProcessIsAlive, OnlyExistingPositiveProcessIds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_FALSE(process_is_alive(0));
  EXPECT_TRUE(process_is_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(process_is_alive(static_cast<std::uint32_t>(child)));
  // Taken as signed, these would probe every process (-1) or a process group.
  EXPECT_FALSE(process_is_alive(4294967295u));
  EXPECT_FALSE(process_is_alive(2147483648u));
}

TEST(ProcessIsAlive, AProcessOfAnotherUserIsAlive) {
  if (::geteuid() == 0) {
    // Root may signal everything; drop to nobody in a child to see EPERM.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setuid(65534) != 0) ::_exit(2);
      ::_exit(process_is_alive(1) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  } else {
    EXPECT_TRUE(process_is_alive(1));
  }
}

// ---------------------------------------------------------------------------------------------
// JSON forms

TEST(ProxyJson, WritesMembersInOrderWithNullsAndReadsBack) {
  auto config = snapshot();
  config.captured_at += std::chrono::milliseconds(120);
  EXPECT_EQ(
      j::to_text(config),
      R"({"networkService":"Wi-Fi",)"
      R"("http":{"enabled":false,"host":"proxy.corp.test","port":3128,"authenticated":false},)"
      R"("https":{"enabled":false,"host":null,"port":null,"authenticated":false},)"
      R"("bypass":["*.local","169.254/16"],"autoProxyUrl":null,"autoDiscovery":false,)"
      R"("capturedAt":"2026-01-01T00:00:00.120Z","platformData":{"tool":"networksetup"}})");

  auto bare = config;
  bare.network_service.reset();
  bare.platform_data.reset();
  bare.auto_proxy_url = "http://wpad.test/p.pac";
  bare.auto_discovery = true;
  for (const auto& c : {config, bare}) {
    auto back = j::from_text<SystemProxyConfiguration>(j::to_text(c));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c);
  }
  EXPECT_EQ(j::to_text(ProxyEndpoint{"::1", 9090}), R"({"host":"::1","port":9090})");
}

TEST(ProxyJson, TimestampsWithAnyFractionRoundTrip) {
  for (const auto fraction : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(5'000'000),
                              std::chrono::nanoseconds(5'000), std::chrono::nanoseconds(5)}) {
    auto config = snapshot();
    config.captured_at += fraction;
    auto back = j::from_text<SystemProxyConfiguration>(j::to_text(config));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->captured_at, config.captured_at);
  }
  const auto text = j::to_text(snapshot());
  EXPECT_NE(text.find(R"("capturedAt":"2026-01-01T00:00:00Z")"), std::string::npos);
}

constexpr const char* kSetting = R"({"enabled":true,"host":"127.0.0.1","port":9090})";

std::string config_text(const std::string& members) {
  return std::string(R"({"http":)") + kSetting + R"(,"https":)" + kSetting + R"(,"bypass":[])" +
         members + "}";
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: read; else how the message starts
};

template <class T, size_t N>
void expect_reads(const ReadCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = j::from_text<T>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().message().starts_with(c.error)) << read.error().message();
    }
  }
}

TEST(ProxyJson, ConfigurationReadingRules) {
  using Case = ReadCase;
  const std::string time = R"(,"capturedAt":"2026-01-01T00:00:00.123456Z")";
  const std::string array_head = std::string(R"(["Wi-Fi",)") + kSetting + "," + kSetting +
                                 R"(,["a"],null,true,"2026-01-01T00:00:00Z")";
  const Case cases[] = {
      {"optional members absent", config_text(time), ""},
      {"unknown members ignored", config_text(time + R"(,"extra":[1,{"x":2}])"), ""},
      {"platform data of any kind", config_text(time + R"(,"platformData":[1,"two"])"), ""},
      {"missing capturedAt", config_text(""), "missing field `capturedAt` at line 1 column "},
      {"repeated member", config_text(time + R"(,"bypass":[])"), "duplicate field `bypass`"},
      {"port 70000",
       std::string(R"({"http":{"enabled":true,"port":70000},"https":)") + kSetting +
           R"(,"bypass":[])" + time + "}",
       "invalid value: integer `70000`, expected u16"},
      {"array of 8", array_head + R"(,{"tool":"networksetup"}])", ""},
      {"array of 7", array_head + "]", ""},
      {"array of 6",
       std::string(R"(["Wi-Fi",)") + kSetting + "," + kSetting + R"(,["a"],null,true])",
       "invalid length 6, expected struct SystemProxyConfiguration with 8 elements"},
      {"array of 9", array_head + R"(,null,1])", "trailing characters"},
      {"bad timestamp", config_text(R"(,"capturedAt":"yesterday")"), "invalid date-time"},
  };
  expect_reads<SystemProxyConfiguration>(cases);
  auto array = j::from_text<SystemProxyConfiguration>(array_head + "]");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->network_service, "Wi-Fi");
  EXPECT_EQ(array->bypass, std::vector<std::string>{"a"});
  EXPECT_TRUE(array->auto_discovery);
  EXPECT_FALSE(array->platform_data.has_value());
}

TEST(ProxyJson, SettingAndEndpointReadingRules) {
  using Case = ReadCase;
  const Case setting_cases[] = {
      {"only enabled", R"({"enabled":false})", ""},
      {"nulls", R"({"enabled":true,"host":null,"port":null,"authenticated":true})", ""},
      {"missing enabled", R"({"host":"a"})", "missing field `enabled`"},
      {"port 65536", R"({"enabled":true,"port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"array of 4", R"([true,"a",1,true])", ""},
      {"array of 3", R"([true,"a",1])", ""},
      {"array of 2", R"([true,"a"])",
       "invalid length 2, expected struct ProxyServerSetting with 4 elements"},
  };
  expect_reads<ProxyServerSetting>(setting_cases);
  auto short_form = j::from_text<ProxyServerSetting>(R"([true,"a",1])");
  EXPECT_EQ(*short_form, (ProxyServerSetting{true, "a", 1, false}));

  const Case endpoint_cases[] = {
      {"object", R"({"host":"::1","port":9090})", ""},
      {"array", R"(["::1",9090])", ""},
      {"missing port", R"({"host":"::1"})", "missing field `port`"},
      {"short array", R"(["::1"])",
       "invalid length 1, expected struct ProxyEndpoint with 2 elements"},
      {"port 70000", R"({"host":"::1","port":70000})",
       "invalid value: integer `70000`, expected u16"},
  };
  expect_reads<ProxyEndpoint>(endpoint_cases);
}

TEST(PlatformError, TextsPerKind) {
  EXPECT_EQ(PlatformError::unsupported("x").to_string(), "unsupported operation: x");
  EXPECT_EQ(PlatformError::permission_denied("x").to_string(), "permission denied: x");
  EXPECT_EQ(PlatformError::command_failed("x").to_string(), "system command failed: x");
  EXPECT_EQ(PlatformError::external_change().to_string(),
            "external proxy configuration change detected");
  EXPECT_EQ(PlatformError::no_snapshot().to_string(),
            "no configuration snapshot is available for restoration");
}

}  // namespace
}  // namespace tamberlow::platform
