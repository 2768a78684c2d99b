#include "tamberlow/platform/gnome_system_proxy.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tamberlow/common/version.hpp"
#include "tamberlow/platform/gvariant_text.hpp"
#include "tamberlow/platform/testing/scripted_runner.hpp"

namespace tamberlow::platform {
namespace {

using testing::Command;
using testing::ScriptedCommandRunner;

const std::string kGs = "/usr/bin/gsettings";
const std::string kProxy = "org.gnome.system.proxy";
const std::string kHttp = "org.gnome.system.proxy.http";
const std::string kHttps = "org.gnome.system.proxy.https";

TEST(GVariantText, ReadsWhatGsettingsPrints) {
  struct Case {
    const char* text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"'proxy.test'\n", "proxy.test"},
      {"''\n", ""},
      {"\"it's\"\n", "it's"},
      {R"("a'b\"c")", "a'b\"c"},
      {R"('back\\slash')", "back\\slash"},
      {R"('tab\there\nline')", "tab\there\nline"},
      {R"('\a\b\f\r\v')", "\a\b\f\r\v"},
      {R"('\u007fz')", "\x7fz"},
      {R"('\u00e9\U0001F600')", "\u00e9\U0001F600"},
      {"'h\u00f4te \u4e2d'", "h\u00f4te \u4e2d"},
      {R"('\q')", "q"},
      {"'unterminated", std::nullopt},
      {"'a' 'b'", std::nullopt},
      {"plain", std::nullopt},
      {R"('\u12')", std::nullopt},
      {R"('\UFFFFFFFF')", std::nullopt},
      {R"('\ud800')", std::nullopt},
      {"'ends in a backslash\\", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gvariant::parse_string(c.text), c.value);
  }
}

TEST(GVariantText, ReadsStringListsIntegersAndBooleans) {
  using List = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<List> value;
  };
  const Case lists[] = {
      {"@as []\n", List{}},
      {"[]", List{}},
      {"['localhost']", List{"localhost"}},
      {"['localhost', '127.0.0.0/8', '::1']\n", List{"localhost", "127.0.0.0/8", "::1"}},
      {R"(["it's", 'x\\y'])", List{"it's", "x\\y"}},
      {"['a',]", std::nullopt},
      {"['a' 'b']", std::nullopt},
      {"'a'", std::nullopt},
      {"['a']x", std::nullopt},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gvariant::parse_string_list(c.text), c.value);
  }
  EXPECT_EQ(gvariant::parse_integer("8080\n"), 8080);
  EXPECT_EQ(gvariant::parse_integer("-1"), -1);
  EXPECT_EQ(gvariant::parse_integer("80a"), std::nullopt);
  EXPECT_EQ(gvariant::parse_integer("uint32 5"), std::nullopt);
  EXPECT_EQ(gvariant::parse_boolean("true\n"), true);
  EXPECT_EQ(gvariant::parse_boolean("false"), false);
  EXPECT_EQ(gvariant::parse_boolean("1"), std::nullopt);
}

TEST(GVariantText, WritesQuotedValuesThatReadBackTheSame) {
  struct Case {
    std::string value;
    const char* text;
  };
  const Case cases[] = {
      {"proxy.test", "'proxy.test'"},
      {"", "''"},
      {"it's", R"('it\'s')"},
      {"a'b\"c", R"('a\'b"c')"},
      {"back\\slash\\", R"('back\\slash\\')"},
      {"h\u00f4te \U0001F600", "'h\u00f4te \U0001F600'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(gvariant::quote(c.value), c.text);
    EXPECT_EQ(gvariant::parse_string(gvariant::quote(c.value)), c.value);
  }
  using List = std::vector<std::string>;
  EXPECT_EQ(gvariant::format_string_list({}), "@as []");
  EXPECT_EQ(gvariant::format_string_list({"one"}), "['one']");
  EXPECT_EQ(gvariant::format_string_list({"a", "it's"}), R"(['a', 'it\'s'])");
  for (const List& list : {List{}, List{"one"}, List{"it's", "x\\y", ""}})
    EXPECT_EQ(gvariant::parse_string_list(gvariant::format_string_list(list)), list);
}

// What gsettings prints for the keys a read looks at.
struct Keys {
  std::string mode = "'none'";
  std::string ignore = "['localhost', '127.0.0.0/8', '::1']";
  std::string url = "''";
  std::string http_host = "''";
  std::string http_port = "8080";
  std::string auth = "false";
  std::string https_host = "''";
  std::string https_port = "0";
};

std::vector<Command> read_commands() {
  return {{kGs, {"get", kProxy, "mode"}},
          {kGs, {"get", kProxy, "ignore-hosts"}},
          {kGs, {"get", kProxy, "autoconfig-url"}},
          {kGs, {"get", kHttp, "host"}},
          {kGs, {"get", kHttp, "port"}},
          {kGs, {"get", kHttp, "use-authentication"}},
          {kGs, {"get", kHttps, "host"}},
          {kGs, {"get", kHttps, "port"}}};
}

Command set_command(const std::string& schema, const std::string& key, const std::string& value) {
  return {kGs, {"set", schema, key, value}};
}

const Command kListKeys{kGs, {"list-keys", kProxy}};

class GnomeSystemProxyTest : public ::testing::Test {
 public:
  void script_reads(const Keys& keys) {
    const auto commands = read_commands();
    const std::string* texts[] = {&keys.mode,       &keys.ignore,    &keys.url,
                                  &keys.http_host,  &keys.http_port, &keys.auth,
                                  &keys.https_host, &keys.https_port};
    for (size_t i = 0; i < commands.size(); ++i)
      runner_->on(commands[i], ScriptedCommandRunner::ok(*texts[i] + "\n"));
  }
  void script_schema() {
    runner_->on(kListKeys, ScriptedCommandRunner::ok("autoconfig-url\nignore-hosts\nmode\n"));
  }
  void accept_sets(const std::vector<Command>& commands) {
    for (const auto& command : commands) runner_->on(command, ScriptedCommandRunner::ok());
  }
  void reset() {
    runner_ = std::make_shared<ScriptedCommandRunner>();
    proxy_ = GnomeSystemProxy(runner_);
  }

  std::shared_ptr<ScriptedCommandRunner> runner_ = std::make_shared<ScriptedCommandRunner>();
  GnomeSystemProxy proxy_{runner_};
};

TEST_F(GnomeSystemProxyTest, ReadsTheSessionSettings) {
  struct Case {
    const char* name;
    Keys keys;
    ProxyServerSetting http;
    ProxyServerSetting https;
    std::vector<std::string> bypass;
    std::optional<std::string> url;
    bool discovery;
  };
  const std::vector<std::string> defaults{"localhost", "127.0.0.0/8", "::1"};
  const Case cases[] = {
      {"off, a stored port only", {}, {false, {}, 8080}, {}, defaults, {}, false},
      {"manual",
       {.mode = "'manual'",
        .ignore = "@as []",
        .http_host = "'p.test'",
        .http_port = "3128",
        .https_host = "\"it's.test\"",
        .https_port = "3129"},
       {true, "p.test", 3128},
       {true, "it's.test", 3129},
       {},
       {},
       false},
      {"manual without servers (a SOCKS-only session)",
       {.mode = "'manual'", .http_port = "0"},
       {true, {}, {}},
       {true, {}, {}},
       defaults,
       {},
       false},
      {"authentication covers both",
       {.auth = "true"},
       {false, {}, 8080, true},
       {false, {}, {}, true},
       defaults,
       {},
       false},
      {"auto with a URL",
       {.mode = "'auto'", .url = "'http://wpad.test/proxy.pac'"},
       {false, {}, 8080},
       {},
       defaults,
       "http://wpad.test/proxy.pac",
       false},
      {"auto without a URL", {.mode = "'auto'"}, {false, {}, 8080}, {}, defaults, {}, true},
      {"a stored URL is unused while off",
       {.url = "'http://wpad.test/proxy.pac'"},
       {false, {}, 8080},
       {},
       defaults,
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    script_reads(c.keys);
    auto config = proxy_.config_for_service(kProxy);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->network_service, kProxy);
    EXPECT_EQ(config->http, c.http);
    EXPECT_EQ(config->https, c.https);
    EXPECT_EQ(config->bypass, c.bypass);
    EXPECT_EQ(config->auto_proxy_url, c.url);
    EXPECT_EQ(config->auto_discovery, c.discovery);
    EXPECT_EQ(config->platform_data, (nlohmann::ordered_json{{"tool", "gsettings"}}));
    EXPECT_EQ(runner_->calls(), read_commands());
  }
}

TEST_F(GnomeSystemProxyTest, TheSessionIsTheOneServiceWhileTheSchemaIsInstalled) {
  script_schema();
  EXPECT_EQ(*proxy_.active_service(), std::optional<std::string>(kProxy));
  EXPECT_EQ(proxy_.platform(), "linux");
  EXPECT_EQ(proxy_.details(), nullptr);

  reset();
  runner_->on(kListKeys, ScriptedCommandRunner::failed("No schemas installed\n"));
  EXPECT_EQ(*proxy_.active_service(), std::nullopt);
  const auto unsupported = PlatformError::unsupported("no desktop proxy settings in this session");
  EXPECT_EQ(proxy_.current_config().error(), unsupported);
  EXPECT_EQ(proxy_.enable({"127.0.0.1", 9090}).error(), unsupported);
  EXPECT_EQ(proxy_.disable().error(), unsupported);
  for (const auto& call : runner_->calls()) EXPECT_EQ(call, kListKeys);

  // Any other name is no service of this session.
  for (const std::string name : {"Wi-Fi", "", "org.gnome.system.proxy.http"})
    EXPECT_EQ(proxy_.config_for_service(name).error(),
              PlatformError::invalid_configuration("invalid network service"));
}

TEST_F(GnomeSystemProxyTest, EnableWritesTheServersFirstAndTheModeLastThenReadsBack) {
  script_schema();
  Keys before;
  before.http_host = "'old.proxy.test'";
  script_reads(before);
  Keys after;
  after.mode = "'manual'";
  after.ignore =
      fmt::format("['localhost', '127.0.0.0/8', '::1', '{}']", common::web_service_host());
  after.http_host = after.https_host = "'127.0.0.1'";
  after.http_port = after.https_port = "9090";
  script_reads(after);
  const std::vector<Command> writes{
      set_command(kHttp, "host", "'127.0.0.1'"),
      set_command(kHttp, "port", "9090"),
      set_command(kHttps, "host", "'127.0.0.1'"),
      set_command(kHttps, "port", "9090"),
      set_command(
          kProxy, "ignore-hosts",
          fmt::format("['localhost', '127.0.0.0/8', '::1', '{}']", common::web_service_host())),
      set_command(kProxy, "mode", "'manual'"),
  };
  accept_sets(writes);

  auto enabled = proxy_.enable({"127.0.0.1", 9090});
  ASSERT_TRUE(enabled.has_value()) << enabled.error().to_string();
  const ProxyServerSetting ours{true, "127.0.0.1", 9090};
  EXPECT_EQ(enabled->http, ours);
  EXPECT_EQ(enabled->https, ours);

  std::vector<Command> expected{kListKeys};
  for (const auto& list : {read_commands(), writes, read_commands()})
    expected.insert(expected.end(), list.begin(), list.end());
  EXPECT_EQ(runner_->calls(), expected);
}

TEST_F(GnomeSystemProxyTest, RestoreSwitchesOffFirstOrOnLast) {
  struct Case {
    const char* name;
    SystemProxyConfiguration snapshot;
    Keys read_back;
    std::vector<Command> writes;
  };
  SystemProxyConfiguration off{.network_service = kProxy,
                               .http = {false, "old.proxy.test", 8080},
                               .https = {false, {}, {}},
                               .bypass = {"it's.local"}};
  Keys off_keys{.ignore = R"(["it's.local"])", .http_host = "'old.proxy.test'"};
  SystemProxyConfiguration socks{
      .network_service = kProxy, .http = {true, {}, {}}, .https = {true, {}, {}}, .bypass = {}};
  Keys socks_keys{.mode = "'manual'", .ignore = "@as []", .http_port = "0"};
  const Case cases[] = {
      {"off",
       off,
       off_keys,
       {set_command(kProxy, "mode", "'none'"), set_command(kHttp, "host", "'old.proxy.test'"),
        set_command(kHttp, "port", "8080"), set_command(kHttps, "host", "''"),
        set_command(kHttps, "port", "0"),
        set_command(kProxy, "ignore-hosts", R"(['it\'s.local'])")}},
      {"manual with no web servers",
       socks,
       socks_keys,
       {set_command(kHttp, "host", "''"), set_command(kHttp, "port", "0"),
        set_command(kHttps, "host", "''"), set_command(kHttps, "port", "0"),
        set_command(kProxy, "ignore-hosts", "@as []"), set_command(kProxy, "mode", "'manual'")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    accept_sets(c.writes);
    script_reads(c.read_back);
    auto restored = proxy_.restore(c.snapshot);
    ASSERT_TRUE(restored.has_value()) << restored.error().to_string();
    auto expected = c.writes;
    const auto reads = read_commands();
    expected.insert(expected.end(), reads.begin(), reads.end());
    EXPECT_EQ(runner_->calls(), expected);
  }
}

TEST_F(GnomeSystemProxyTest, Failures) {
  const auto snapshot = SystemProxyConfiguration{.network_service = kProxy};
  struct Case {
    const char* name;
    std::function<void(GnomeSystemProxyTest&)> script;
    std::function<std::expected<void, PlatformError>(const GnomeSystemProxy&)> run;
    PlatformError error;
  };
  auto enable = [](const GnomeSystemProxy& proxy) -> std::expected<void, PlatformError> {
    auto done = proxy.enable({"127.0.0.1", 9090});
    if (!done) return std::unexpected(done.error());
    return {};
  };
  auto read = [](const GnomeSystemProxy& proxy) -> std::expected<void, PlatformError> {
    auto done = proxy.current_config();
    if (!done) return std::unexpected(done.error());
    return {};
  };
  const Case cases[] = {
      {"an unreadable value",
       [](auto& t) {
         t.script_schema();
         t.script_reads({.http_port = "uint32 8080"});
       },
       read,
       PlatformError::command_failed(
           "/usr/bin/gsettings get org.gnome.system.proxy.http port printed an unexpected value: "
           "uint32 8080")},
      {"a failing read",
       [](auto& t) {
         t.script_schema();
         t.runner_->on({kGs, {"get", kProxy, "mode"}},
                       ScriptedCommandRunner::failed("No such key \u201cmode\u201d\n"));
         t.script_reads({});
       },
       read,
       PlatformError::command_failed(
           "/usr/bin/gsettings get org.gnome.system.proxy mode failed: No such key "
           "\u201cmode\u201d")},
      {"an authenticated session",
       [](auto& t) {
         t.script_schema();
         t.script_reads({.auth = "true"});
       },
       enable,
       PlatformError::unsupported(
           "this network service uses an authenticated proxy and will not be modified")},
      {"an automatic session",
       [](auto& t) {
         t.script_schema();
         t.script_reads({.mode = "'auto'"});
       },
       enable,
       PlatformError::unsupported(
           "automatic proxy configuration is enabled and will not be replaced")},
      {"a refused write",
       [](auto& t) {
         t.script_schema();
         t.script_reads({});
         t.runner_->on(set_command(kHttp, "host", "'127.0.0.1'"), ScriptedCommandRunner::ok());
         t.runner_->on(
             set_command(kHttp, "port", "9090"),
             ScriptedCommandRunner::failed("The provided value is outside of the valid range\n"));
       },
       enable,
       PlatformError::command_failed(
           "/usr/bin/gsettings set org.gnome.system.proxy.http port 9090 failed: The provided "
           "value is outside of the valid range")},
      {"a restore of an authenticated snapshot", [](auto&) {},
       [&](const GnomeSystemProxy& proxy) {
         auto authenticated = snapshot;
         authenticated.https.authenticated = true;
         return proxy.restore(authenticated);
       },
       PlatformError::unsupported("authenticated proxy settings cannot be safely restored")},
      {"a restore without a service", [](auto&) {},
       [](const GnomeSystemProxy& proxy) { return proxy.restore({}); },
       PlatformError::invalid_configuration("network service is missing")},
      {"a restore of another platform's service", [](auto&) {},
       [&](const GnomeSystemProxy& proxy) {
         auto other = snapshot;
         other.network_service = "Wi-Fi";
         return proxy.restore(other);
       },
       PlatformError::invalid_configuration("invalid network service")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.script(*this);
    auto result = c.run(proxy_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // A refusal changes nothing.
    const bool refused = c.error.kind() == PlatformErrorKind::Unsupported ||
                         c.error.kind() == PlatformErrorKind::InvalidConfiguration;
    for (const auto& call : runner_->calls()) {
      if (refused) {
        EXPECT_NE(call.arguments.front(), "set") << testing::to_string(call);
      }
    }
  }
}

// Settings that read back other than written (a backend that keeps nothing) are put back and
// reported.
TEST_F(GnomeSystemProxyTest, SettingsNotRetainedAreReportedAfterARestore) {
  script_schema();
  script_reads({});
  // Every set succeeds and changes nothing.
  const std::vector<Command> enable_writes{
      set_command(kHttp, "host", "'127.0.0.1'"),
      set_command(kHttp, "port", "9090"),
      set_command(kHttps, "host", "'127.0.0.1'"),
      set_command(kHttps, "port", "9090"),
      set_command(
          kProxy, "ignore-hosts",
          fmt::format("['localhost', '127.0.0.0/8', '::1', '{}']", common::web_service_host())),
      set_command(kProxy, "mode", "'manual'")};
  const std::vector<Command> restore_writes{
      set_command(kProxy, "mode", "'none'"),
      set_command(kHttp, "host", "''"),
      set_command(kHttp, "port", "8080"),
      set_command(kHttps, "host", "''"),
      set_command(kHttps, "port", "0"),
      set_command(kProxy, "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']")};
  accept_sets(enable_writes);
  accept_sets(restore_writes);
  auto enabled = proxy_.enable({"127.0.0.1", 9090});
  ASSERT_FALSE(enabled.has_value());
  EXPECT_EQ(enabled.error(), PlatformError::command_failed(
                                 "the desktop did not retain the requested proxy configuration"));
  const auto calls = runner_->calls();
  ASSERT_EQ(calls.size(), 1u + 8 + 6 + 8 + 6 + 8);
  EXPECT_EQ(std::vector<Command>(calls.begin() + 23, calls.begin() + 29), restore_writes);

  // A restore that reads back something else fails.
  reset();
  Keys changed;
  changed.mode = "'manual'";
  script_reads(changed);
  accept_sets(restore_writes);
  SystemProxyConfiguration snapshot{.network_service = kProxy,
                                    .http = {false, {}, 8080},
                                    .bypass = {"localhost", "127.0.0.0/8", "::1"}};
  EXPECT_EQ(proxy_.restore(snapshot).error(),
            PlatformError::command_failed(
                "the desktop did not restore the original proxy configuration"));
}

}  // namespace
}  // namespace tamberlow::platform
