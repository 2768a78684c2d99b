#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "server_fixture.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/mcp_server/mobile.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/settings_row.hpp"

namespace tamberlow::mcp_server::stdio {
namespace {

using StatusToolsTest = testing::ServerTest;

TEST_F(StatusToolsTest, ProxyStatusDescribesTheMcpProcessOnly) {
  start_server(true, true);
  EXPECT_EQ(value("get_proxy_status", Json{{"ignored", 1}}),
            (Json{{"databasePath", storage_->paths().database_file().string()},
                  {"note",
                   "The MCP process is separate from the desktop UI; capture status is visible "
                   "in Tamberlow."},
                  {"readOnly", true},
                  {"server", "tamberlow-mcp"}}));
}

TEST_F(StatusToolsTest, CertificateAuthorityGivesThePublicPemAndItsFingerprint) {
  const auto file = storage_->paths().root / "certificates" / "tamberlow-ca.crt.pem";
  const Json missing = value("get_certificate_authority");
  EXPECT_EQ(missing,
            (Json{{"available", false},
                  {"certificatePath", file.string()},
                  {"note",
                   "The local certificate authority has not been created yet. Open Tamberlow or "
                   "start capture to initialize it."}}));
  const std::string pem = "-----BEGIN CERTIFICATE-----\r\nAAEC\r\n-----END CERTIFICATE-----\r\n";
  std::ofstream(file, std::ios::binary) << pem;
  const Json present = value("get_certificate_authority");
  EXPECT_EQ(present["available"], true);
  EXPECT_EQ(present["certificatePem"], pem);
  EXPECT_EQ(present["fingerprintSha256"], common::sha256_hex(std::string("\x00\x01\x02", 3)));
  EXPECT_EQ(present["note"],
            "Public CA certificate only. The CA private key stays in the local workspace and is "
            "never exposed to MCP clients.");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "\xff\xfe";
  EXPECT_EQ(value("get_certificate_authority")["available"], false);
}

// The names of the files opened in `folder` while `work` ran.
std::set<std::string> opened_in(const std::filesystem::path& folder,
                                const std::function<void()>& work) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, folder.c_str(), IN_OPEN), 0);
  work();
  std::set<std::string> names;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0) names.insert(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return names;
}

TEST_F(StatusToolsTest, FingerprintOfTheInterceptorsCaIsOpensslsAndItsKeyIsNeverOpened) {
  const auto folder = storage_->paths().certificates;
  auto ca = tls_interceptor::CertificateAuthority::load_or_create(folder);
  ASSERT_TRUE(ca) << ca.error().message();
  const auto certificate = folder / tls_interceptor::kCaCertificateFileName;

  Json present;
  const auto opened = opened_in(folder, [&] { present = value("get_certificate_authority"); });
  EXPECT_TRUE(opened.contains(std::string(tls_interceptor::kCaCertificateFileName)));
  EXPECT_FALSE(opened.contains(std::string(tls_interceptor::kCaKeyFileName)));

  const std::string command =
      "openssl x509 -noout -fingerprint -sha256 -in '" + certificate.string() + "'";
  std::string line(256, '\0');
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  line.resize(std::fread(line.data(), 1, line.size(), pipe));
  ASSERT_EQ(pclose(pipe), 0);
  // "sha256 Fingerprint=AB:CD:...", lower-cased without the colons.
  ASSERT_NE(line.find('='), std::string::npos) << line;
  std::string expected;
  for (char c : line.substr(line.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      expected += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  EXPECT_EQ(expected.size(), 64u);
  EXPECT_EQ(present["fingerprintSha256"], expected);
  EXPECT_EQ(present["certificatePem"], ca->certificate_pem());
}

TEST_F(StatusToolsTest, MobileDevicesCarryTheStoredListenerSettings) {
  const Json found = value("list_mobile_devices", Json{{"ignored", true}});
  EXPECT_EQ(found["captureSettings"], (Json{{"autoConfigureAndroidEmulators", false},
                                            {"autoConfigureIosSimulators", false},
                                            {"listenHost", "127.0.0.1"},
                                            {"listenPort", 9090},
                                            {"proxyEndpoint", "127.0.0.1:9090"}}));
  EXPECT_EQ(found["warnings"],
            Json::array({"iOS Simulator discovery unavailable (xcrun): No such file or directory",
                         "Android Emulator discovery unavailable (adb was not found)."}));
  EXPECT_EQ(found["iosSupported"], true);
  EXPECT_EQ(found["androidSupported"], false);

  auto settings = traffic_storage::load_settings(*storage_);
  ASSERT_TRUE(settings);
  settings->proxy.listen_host = "::1";
  settings->proxy.listen_port = 18080;
  settings->integrations.auto_configure_ios_simulators = true;
  ASSERT_TRUE(traffic_storage::save_settings(*storage_, *settings));
  EXPECT_EQ(value("list_mobile_devices")["captureSettings"],
            (Json{{"autoConfigureAndroidEmulators", false},
                  {"autoConfigureIosSimulators", true},
                  {"listenHost", "::1"},
                  {"listenPort", 18080},
                  {"proxyEndpoint", "::1:18080"}}));
}

TEST(CertificateFingerprint, JoinsTheBodyLinesAndNeedsCanonicalBase64) {
  const std::string abc = common::sha256_hex("abcdef");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"-----BEGIN X-----\nYWJj\nZGVm\n-----END X-----\n", abc},
      {"   -----BEGIN X-----\n   YWJj  \n\tZGVm\n", abc},
      {"-----BEGIN X-----\nYWJj\n-----END X-----\n-----BEGIN X-----\nZGVm\n", abc},
      {"-----BEGIN X-----\n-----END X-----\n", std::nullopt},
      {"", std::nullopt},
      {"-----BEGIN X-----\nYWJ*\n", std::nullopt},
      {"YWI=\n=\n", std::nullopt},
  };
  for (const auto& [pem, fingerprint] : cases) {
    EXPECT_EQ(mobile::parse_certificate_fingerprint(pem), fingerprint) << pem;
  }
}

}  // namespace
}  // namespace tamberlow::mcp_server::stdio
