#include <gtest/gtest.h>

#include <fstream>

#include "server_fixture.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/mcp_server/mobile.hpp"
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
