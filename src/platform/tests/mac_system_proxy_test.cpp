#include "tamberlow/platform/mac_system_proxy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "tamberlow/common/version.hpp"
#include "tamberlow/platform/testing/scripted_runner.hpp"

namespace tamberlow::platform {
namespace {

using testing::Command;
using testing::ScriptedCommandRunner;

const std::string kNs = "/usr/sbin/networksetup";
const std::string kRoute = "/sbin/route";

const Command kRouteRun{kRoute, {"-n", "get", "default"}};
const Command kOrderRun{kNs, {"-listnetworkserviceorder"}};

constexpr const char* kRouteOutput =
    "   route to: default\ndestination: default\n  interface: en0\n      flags: <UP,DONE>\n";
constexpr const char* kOrderOutput =
    "An asterisk (*) denotes that a network service is disabled.\n"
    "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n\n"
    "(2) Ethernet\n(Hardware Port: Ethernet, Device: en5)\n";

std::string proxy_text(bool enabled, const std::string& server, int port) {
  return fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n",
                     enabled ? "Yes" : "No", server, port);
}

// The five read outputs of one service.
struct Reads {
  std::string web = proxy_text(false, "", 0);
  std::string secure = proxy_text(false, "", 0);
  std::string bypass = "There aren't any bypass domains set on Wi-Fi.\n";
  std::string auto_url = "URL: (null)\nEnabled: No\n";
  std::string discovery = "Auto Proxy Discovery: Off\n";
};

std::vector<Command> read_commands(const std::string& service) {
  return {{kNs, {"-getwebproxy", service}},
          {kNs, {"-getsecurewebproxy", service}},
          {kNs, {"-getproxybypassdomains", service}},
          {kNs, {"-getautoproxyurl", service}},
          {kNs, {"-getproxyautodiscovery", service}}};
}

class MacSystemProxyTest : public ::testing::Test {
 protected:
  void script_reads(const std::string& service, const Reads& reads) {
    const auto commands = read_commands(service);
    const std::string* texts[] = {&reads.web, &reads.secure, &reads.bypass, &reads.auto_url,
                                  &reads.discovery};
    for (size_t i = 0; i < commands.size(); ++i)
      runner_->on(commands[i], ScriptedCommandRunner::ok(*texts[i]));
  }
  void script_active(const std::string& route = kRouteOutput,
                     const std::string& order = kOrderOutput) {
    runner_->on(kRouteRun, ScriptedCommandRunner::ok(route));
    runner_->on(kOrderRun, ScriptedCommandRunner::ok(order));
  }
  void accept(const std::vector<std::string>& arguments) {
    runner_->on({kNs, arguments}, ScriptedCommandRunner::ok());
  }
  std::vector<Command> calls() const { return runner_->calls(); }

  std::shared_ptr<ScriptedCommandRunner> runner_ = std::make_shared<ScriptedCommandRunner>();
  MacSystemProxy proxy_{runner_};
};

TEST_F(MacSystemProxyTest, ReadsAProxySettingFromItsKeyLines) {
  struct Case {
    const char* name;
    std::string output;
    ProxyServerSetting expected;
  };
  const Case cases[] = {
      {"all off", "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n", {}},
      {"enabled YES", "Enabled: YES\nServer: p.test\nPort: 8080\n", {true, "p.test", 8080}},
      {"port +8080", "Enabled: yes\nServer: p.test\nPort: +8080\n", {true, "p.test", 8080}},
      {"port 65536", "Enabled: Yes\nServer: p.test\nPort: 65536\n", {true, "p.test", {}}},
      {"port -1", "Enabled: Yes\nServer: p.test\nPort: -1\n", {true, "p.test", {}}},
      {"port ++1 and 80a", "Port: ++1\nPort: 80a\n", {}},
      {"empty server keeps the host", "Server: p.test\nServer:\nPort: 1\n", {false, "p.test", 1}},
      {"authenticated 1", "Enabled: No\nAuthenticated Proxy Enabled: 1\n", {false, {}, {}, true}},
      {"authenticated yes", "Authenticated Proxy Enabled: Yes\n", {false, {}, {}, true}},
      {"later lines win", "Enabled: Yes\nPort: 80\nEnabled: no\nPort: 0\n", {}},
      {"CRLF, blanks and prose",
       "  Enabled :  Yes \r\nsome prose line\r\nServer: a:b\r\n",
       {true, "a:b", {}}},
      {"values after the first colon only",
       "Server: [::1]:80\nPort: 8080\n",
       {false, "[::1]:80", 8080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<ScriptedCommandRunner>();
    proxy_ = MacSystemProxy(runner_);
    Reads reads;
    reads.web = c.output;
    script_reads("Wi-Fi", reads);
    auto config = proxy_.config_for_service("Wi-Fi");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->http, c.expected);
    EXPECT_EQ(config->https, ProxyServerSetting{});
  }
}

TEST_F(MacSystemProxyTest, ReadsBypassAndAutomaticConfiguration) {
  struct Case {
    const char* name;
    Reads reads;
    std::vector<std::string> bypass;
    std::optional<std::string> url;
    bool discovery;
  };
  auto reads = [](std::string bypass, std::string url, std::string discovery) {
    Reads r;
    r.bypass = std::move(bypass);
    r.auto_url = std::move(url);
    r.discovery = std::move(discovery);
    return r;
  };
  const Case cases[] = {
      {"nothing set", {}, {}, {}, false},
      {"entries in order, prose skipped",
       reads("An asterisk (*) before a domain matches subdomains.\n  *.local \r\n\n169.254/16\n",
             "URL: http://wpad.test/p.pac\nEnabled: No\n", "Auto Proxy Discovery: On\n"),
       {"*.local", "169.254/16"},
       {},
       true},
      {"URL only while enabled",
       reads("a.test\n", "URL: http://wpad.test/p.pac\nEnabled: Yes\n",
             "Auto Proxy Discovery: off\nAuto Proxy Discovery: on\n"),
       {"a.test"},
       "http://wpad.test/p.pac",
       false},
      {"last non-empty URL wins",
       reads("", "URL: http://a.test/1.pac\nURL:\nEnabled: yes\n", "Auto Proxy Discovery: ON\n"),
       {},
       "http://a.test/1.pac",
       true},
      {"enabled without a URL",
       reads("", "URL:\nEnabled: Yes\n", "Discovery: On\n"),
       {},
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<ScriptedCommandRunner>();
    proxy_ = MacSystemProxy(runner_);
    script_reads("Wi-Fi", c.reads);
    auto config = proxy_.config_for_service("Wi-Fi");
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->bypass, c.bypass);
    EXPECT_EQ(config->auto_proxy_url, c.url);
    EXPECT_EQ(config->auto_discovery, c.discovery);
    EXPECT_EQ(config->network_service, "Wi-Fi");
    EXPECT_EQ(config->platform_data, (nlohmann::ordered_json{{"tool", "networksetup"}}));
  }
  EXPECT_EQ(calls(), read_commands("Wi-Fi"));
}

TEST_F(MacSystemProxyTest, ConfigForServiceChecksTheNameAndStopsAtTheFirstFailure) {
  for (const std::string name : {"", " \t", "Wi-Fi\nEthernet", "\n"}) {
    auto config = proxy_.config_for_service(name);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().to_string(), "invalid configuration: invalid network service");
  }
  EXPECT_TRUE(calls().empty());

  // The name goes to the tool untrimmed; the failure names the whole command line.
  runner_->on({kNs, {"-getsecurewebproxy", " Wi-Fi "}},
              ScriptedCommandRunner::failed("\n ** Error: no such service.  \n"));
  script_reads(" Wi-Fi ", {});
  auto config = proxy_.config_for_service(" Wi-Fi ");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().to_string(),
            "system command failed: /usr/sbin/networksetup -getsecurewebproxy  Wi-Fi  failed: "
            "** Error: no such service.");
  const auto all = read_commands(" Wi-Fi ");
  EXPECT_EQ(calls(), std::vector<Command>(all.begin(), all.begin() + 2));
}

TEST_F(MacSystemProxyTest, ActiveServiceIsTheFirstEnabledOneOnTheDefaultRoute) {
  struct Case {
    const char* name;
    std::string route;
    std::string order;
    std::optional<std::string> service;
  };
  const std::string route = kRouteOutput;
  const Case cases[] = {
      {"first match", route, kOrderOutput, "Wi-Fi"},
      {"disabled before enabled", route,
       "(*) Bluetooth PAN\n(Hardware Port: Bluetooth PAN, Device: en0)\n"
       "(3) Wi-Fi 2\n(Hardware Port: Wi-Fi, Device: en0)\n",
       "Wi-Fi 2"},
      {"only a disabled one", route, "(*) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n", {}},
      {"device line before any entry",
       route,
       "(Hardware Port: Wi-Fi, Device: en0)\n(1) Wi-Fi\n(Hardware Port: Wi-Fi)\n",
       {}},
      {"runs of parentheses, empty marker, trailing parentheses", route,
       "((1)) First\n(Hardware Port: X, Device: en1)\n() Second \n(Hardware Port: Y, Device: "
       "en0))\n",
       "Second"},
      {"other markers make no entry", route,
       "(a) Odd\n(Hardware Port: X, Device: en0)\n(1) Good\n(Hardware Port: Y, Device: en0)\n",
       "Good"},
      {"device up to the next Device:", route,
       "(1) A\n(Hardware Port: X, Device: en0 Device: en9)\n", "A"},
      {"device compared exactly", route, "(1) A\n(Hardware Port: X, Device: EN0)\n", {}},
      {"empty interface line skipped", "interface:\ninterface:  en5 \n", kOrderOutput, "Ethernet"},
      {"no interface line", "gateway: somewhere\n", kOrderOutput, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<ScriptedCommandRunner>();
    proxy_ = MacSystemProxy(runner_);
    script_active(c.route, c.order);
    auto service = proxy_.active_service();
    ASSERT_TRUE(service.has_value()) << service.error().to_string();
    EXPECT_EQ(*service, c.service);
  }
}

TEST_F(MacSystemProxyTest, RouteFailuresGiveNoServiceButAToolThatCannotStartIsAnError) {
  runner_->on(kRouteRun,
              ScriptedCommandRunner::failed("route: writing to routing socket: not in table"));
  auto service = proxy_.active_service();
  ASSERT_TRUE(service.has_value());
  EXPECT_FALSE(service->has_value());
  auto current = proxy_.current_config();
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().to_string(), "unsupported operation: no active macOS network service");
  EXPECT_EQ(calls(), (std::vector<Command>{kRouteRun, kRouteRun}));

  auto missing = std::make_shared<ScriptedCommandRunner>();
  missing->on(kRouteRun, std::unexpected(PlatformError::command_failed(
                             "/sbin/route could not run: No such file or directory")));
  auto error = MacSystemProxy(missing).active_service();
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind(), PlatformErrorKind::CommandFailed);
}

SystemProxyConfiguration config_of(ProxyServerSetting http, ProxyServerSetting https,
                                   std::vector<std::string> bypass) {
  return {.network_service = "Wi-Fi", .http = http, .https = https, .bypass = bypass};
}

TEST_F(MacSystemProxyTest, ApplyRulesThroughRestore) {
  struct Case {
    const char* name;
    SystemProxyConfiguration snapshot;
    std::vector<std::vector<std::string>> writes;
    std::string error;  // empty: the writes then the read-back
  };
  const ProxyServerSetting off_with_server{false, "proxy.test", 3128};
  const ProxyServerSetting on{true, "proxy.test", 3128};
  const Case cases[] = {
      {"disabled with a server is set then turned off",
       config_of(off_with_server, {}, {"a.test", "b.test"}),
       {{"-setwebproxy", "Wi-Fi", "proxy.test", "3128", "off"},
        {"-setwebproxystate", "Wi-Fi", "off"},
        {"-setsecurewebproxystate", "Wi-Fi", "off"},
        {"-setproxybypassdomains", "Wi-Fi", "a.test", "b.test"}},
       ""},
      {"enabled, empty bypass list",
       config_of(on, on, {}),
       {{"-setwebproxy", "Wi-Fi", "proxy.test", "3128", "off"},
        {"-setsecurewebproxy", "Wi-Fi", "proxy.test", "3128", "off"},
        {"-setproxybypassdomains", "Wi-Fi", "Empty"}},
       ""},
      {"enabled without a port",
       config_of({true, "proxy.test", {}}, {}, {}),
       {},
       "invalid configuration: enabled proxy setting is missing a valid server/port"},
      {"enabled with an empty host",
       config_of({}, {true, "", 80}, {}),
       {{"-setwebproxystate", "Wi-Fi", "off"}},
       "invalid configuration: enabled proxy setting is missing a valid server/port"},
      {"authenticated",
       config_of({false, {}, {}, true}, {}, {}),
       {},
       "unsupported operation: authenticated proxy settings cannot be safely restored"},
      {"no service",
       SystemProxyConfiguration{},
       {},
       "invalid configuration: network service is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<ScriptedCommandRunner>();
    proxy_ = MacSystemProxy(runner_);
    for (const auto& w : c.writes) accept(w);
    Reads reads;
    reads.web = proxy_text(c.snapshot.http.enabled, c.snapshot.http.host.value_or(""),
                           c.snapshot.http.port.value_or(0));
    reads.secure = proxy_text(c.snapshot.https.enabled, c.snapshot.https.host.value_or(""),
                              c.snapshot.https.port.value_or(0));
    if (!c.snapshot.bypass.empty())
      reads.bypass = fmt::format("{}\n", fmt::join(c.snapshot.bypass, "\n"));
    script_reads("Wi-Fi", reads);

    auto restored = proxy_.restore(c.snapshot);
    std::vector<Command> expected;
    for (const auto& w : c.writes) expected.push_back({kNs, w});
    if (c.error.empty()) {
      EXPECT_TRUE(restored.has_value()) << restored.error().to_string();
      for (const auto& r : read_commands("Wi-Fi")) expected.push_back(r);
    } else {
      ASSERT_FALSE(restored.has_value());
      EXPECT_EQ(restored.error().to_string(), c.error);
    }
    EXPECT_EQ(calls(), expected);
  }
}

TEST_F(MacSystemProxyTest, AFailingSecureWebCommandLeavesTheBypassListAlone) {
  accept({"-setwebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"});
  runner_->on({kNs, {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"}},
              ScriptedCommandRunner::failed("** Error: refused"));
  const ProxyServerSetting ours{true, "127.0.0.1", 9090};
  auto restored = proxy_.restore(config_of(ours, ours, {"a.test"}));
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().message(),
            "/usr/sbin/networksetup -setsecurewebproxy Wi-Fi 127.0.0.1 9090 off failed: ** Error: "
            "refused");
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(MacSystemProxyTest, RestoreWritesTheSnapshotsServiceAndVerifiesIt) {
  // Ethernet is not the active service; restore never asks which one is.
  accept({"-setwebproxystate", "Ethernet", "off"});
  accept({"-setsecurewebproxystate", "Ethernet", "off"});
  accept({"-setproxybypassdomains", "Ethernet", "Empty"});
  Reads still_on;
  still_on.web = proxy_text(true, "127.0.0.1", 9090);
  script_reads("Ethernet", still_on);
  auto snapshot = config_of({}, {}, {});
  snapshot.network_service = "Ethernet";
  auto kept = proxy_.restore(snapshot);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().to_string(),
            "system command failed: macOS did not restore the original proxy configuration");
  for (const auto& c : calls()) EXPECT_NE(c.program, kRoute);

  // A proxy that was off with no server reads back off with the server this application set:
  // networksetup cannot clear it, and it is unused while off.
  runner_ = std::make_shared<ScriptedCommandRunner>();
  proxy_ = MacSystemProxy(runner_);
  accept({"-setwebproxystate", "Ethernet", "off"});
  accept({"-setsecurewebproxystate", "Ethernet", "off"});
  accept({"-setproxybypassdomains", "Ethernet", "Empty"});
  Reads stored;
  stored.web = proxy_text(false, "127.0.0.1", 9090);
  stored.secure = proxy_text(false, "127.0.0.1", 9090);
  script_reads("Ethernet", stored);
  auto restored = proxy_.restore(snapshot);
  EXPECT_TRUE(restored.has_value()) << restored.error().to_string();
}

std::vector<Command> enable_commands(const std::string& own) {
  std::vector<Command> expected{kRouteRun, kOrderRun};
  for (const auto& r : read_commands("Wi-Fi")) expected.push_back(r);
  expected.push_back({kNs, {"-setwebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"}});
  expected.push_back({kNs, {"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"}});
  expected.push_back({kNs, {"-setproxybypassdomains", "Wi-Fi", "*.local", own}});
  for (const auto& r : read_commands("Wi-Fi")) expected.push_back(r);
  return expected;
}

TEST_F(MacSystemProxyTest, EnableAppliesTheEndpointAndAnswersTheReadBack) {
  const std::string own(common::web_service_host());
  script_active();
  Reads before;
  before.web = proxy_text(false, "proxy.corp.test", 3128);
  before.bypass = "*.local\n";
  Reads after;
  after.web = proxy_text(true, "127.0.0.1", 9090);
  after.secure = proxy_text(true, "127.0.0.1", 9090);
  after.bypass = "*.local\n" + own + "\n";
  script_reads("Wi-Fi", before);
  script_reads("Wi-Fi", after);
  accept({"-setwebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"});
  accept({"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"});
  accept({"-setproxybypassdomains", "Wi-Fi", "*.local", own});

  auto enabled = proxy_.enable({"127.0.0.1", 9090});
  ASSERT_TRUE(enabled.has_value()) << enabled.error().to_string();
  EXPECT_EQ(enabled->http, (ProxyServerSetting{true, "127.0.0.1", 9090}));
  EXPECT_EQ(enabled->bypass, (std::vector<std::string>{"*.local", own}));
  EXPECT_EQ(calls(), enable_commands(own));
}

TEST_F(MacSystemProxyTest, EnableWritesThePreviousSettingsBackWhenTheyWereNotRetained) {
  const std::string own(common::web_service_host());
  script_active();
  Reads before;
  before.web = proxy_text(false, "proxy.corp.test", 3128);
  before.bypass = "*.local\n";
  // The system ignores the writes: every read answers the settings from before.
  script_reads("Wi-Fi", before);
  accept({"-setwebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"});
  accept({"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "9090", "off"});
  accept({"-setproxybypassdomains", "Wi-Fi", "*.local", own});
  accept({"-setwebproxy", "Wi-Fi", "proxy.corp.test", "3128", "off"});
  accept({"-setwebproxystate", "Wi-Fi", "off"});
  accept({"-setsecurewebproxystate", "Wi-Fi", "off"});
  accept({"-setproxybypassdomains", "Wi-Fi", "*.local"});

  auto enabled = proxy_.enable({"127.0.0.1", 9090});
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error().to_string(),
            "system command failed: macOS did not retain the requested proxy configuration");
  auto expected = enable_commands(own);
  expected.push_back({kNs, {"-setwebproxy", "Wi-Fi", "proxy.corp.test", "3128", "off"}});
  expected.push_back({kNs, {"-setwebproxystate", "Wi-Fi", "off"}});
  expected.push_back({kNs, {"-setsecurewebproxystate", "Wi-Fi", "off"}});
  expected.push_back({kNs, {"-setproxybypassdomains", "Wi-Fi", "*.local"}});
  for (const auto& r : read_commands("Wi-Fi")) expected.push_back(r);
  EXPECT_EQ(calls(), expected);
}

TEST_F(MacSystemProxyTest, EnableRefusesBeforeWritingAnything) {
  struct Case {
    const char* name;
    ProxyEndpoint endpoint;
    bool active;
    Reads reads;
    std::string error;
    size_t calls;
  };
  Reads authenticated;
  authenticated.secure = "Enabled: Yes\nServer: p.test\nPort: 80\nAuthenticated Proxy Enabled: 1\n";
  Reads automatic;
  automatic.discovery = "Auto Proxy Discovery: On\n";
  const Case cases[] = {
      {"endpoint not loopback",
       {"10.0.0.1", 9090},
       true,
       {},
       "invalid configuration: system proxy endpoint must be a loopback address",
       0},
      {"no active service",
       {"127.0.0.1", 9090},
       false,
       {},
       "unsupported operation: no active macOS network service",
       1},
      {"authenticated proxy",
       {"127.0.0.1", 9090},
       true,
       authenticated,
       "unsupported operation: this network service uses an authenticated proxy and will not be "
       "modified",
       7},
      {"automatic discovery",
       {"127.0.0.1", 9090},
       true,
       automatic,
       "unsupported operation: automatic proxy configuration is enabled and will not be replaced",
       7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<ScriptedCommandRunner>();
    proxy_ = MacSystemProxy(runner_);
    if (c.active) {
      script_active();
    } else {
      runner_->on(kRouteRun, ScriptedCommandRunner::failed("not in table"));
    }
    script_reads("Wi-Fi", c.reads);
    auto enabled = proxy_.enable(c.endpoint);
    ASSERT_FALSE(enabled.has_value());
    EXPECT_EQ(enabled.error().to_string(), c.error);
    EXPECT_EQ(calls().size(), c.calls);
  }
}

TEST_F(MacSystemProxyTest, DisableAndExternalChangeDetection) {
  script_active();
  accept({"-setwebproxystate", "Wi-Fi", "off"});
  accept({"-setsecurewebproxystate", "Wi-Fi", "off"});
  EXPECT_TRUE(proxy_.disable().has_value());
  EXPECT_EQ(calls(), (std::vector<Command>{kRouteRun,
                                           kOrderRun,
                                           {kNs, {"-setwebproxystate", "Wi-Fi", "off"}},
                                           {kNs, {"-setsecurewebproxystate", "Wi-Fi", "off"}}}));

  script_reads("Wi-Fi", {});
  auto expected = config_of({}, {}, {});
  struct Case {
    const char* name;
    std::optional<std::string> service;
    std::vector<std::string> bypass;
    ExternalChangeKind kind;
  };
  const Case cases[] = {
      {"unchanged", "Wi-Fi", {}, ExternalChangeKind::None},
      {"modified", "Wi-Fi", {"x.test"}, ExternalChangeKind::Modified},
      {"another service", "Ethernet", {}, ExternalChangeKind::ActiveServiceChanged},
      {"no service expected", std::nullopt, {}, ExternalChangeKind::Modified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = expected;
    e.network_service = c.service;
    e.bypass = c.bypass;
    auto kind = proxy_.detect_external_changes(e);
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, c.kind);
  }
  EXPECT_EQ(proxy_.platform(), "macos");
  EXPECT_TRUE(proxy_.details().is_null());
}

}  // namespace
}  // namespace tamberlow::platform
