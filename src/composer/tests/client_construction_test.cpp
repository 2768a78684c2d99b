#include "tamberlow/composer/client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tamberlow/common/log.hpp"
#include "upstream_test_support.hpp"

namespace tamberlow::composer {
namespace {

// Points SSL_CERT_FILE at a bundle of the test's own for the test's length.
class BundleTest : public ::testing::Test {
 protected:
  void use_bundle(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    ::setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(path_);
    common::log::set_sink(nullptr);
  }

  std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                ("composer-bundle-" + std::to_string(::getpid()) + ".pem");
};

TEST_F(BundleTest, NoRootAtAllFailsConstruction) {
  use_bundle("");
  const auto client = ComposerClient::with_extra_roots({});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error(),
            ComposerError::tls("no trusted upstream certificate roots are available"));
}

TEST_F(BundleTest, AnInvalidExtraRootIsATlsError) {
  const proxy_core::testing::TestCa ca;
  use_bundle(ca.pem());
  const auto client = ComposerClient::with_extra_roots({{0x30, 0x03, 0x01}});
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), ComposerErrorKind::Tls);
  EXPECT_TRUE(client.error().detail().starts_with("additional trust root was invalid"))
      << client.error().detail();
}

TEST_F(BundleTest, TheLoadIsLoggedWithItsCounts) {
  const proxy_core::testing::TestCa first("First Root");
  const proxy_core::testing::TestCa second("Second Root");
  use_bundle(first.pem() + second.pem() +
             "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
  const auto sink = std::make_shared<common::log::MemorySink>();
  common::log::set_sink(sink);
  const auto client = ComposerClient::with_extra_roots({first.der()});
  ASSERT_TRUE(client.has_value()) << client.error().to_string();
  std::vector<std::vector<std::pair<std::string, std::string>>> warned;
  std::vector<std::vector<std::pair<std::string, std::string>>> loaded;
  for (const auto& record : sink->records()) {
    if (record.target != kClientLog) continue;
    if (record.message == "some native roots could not be loaded for composer") {
      warned.push_back(record.fields);
    }
    if (record.message == "loaded composer trust roots") loaded.push_back(record.fields);
  }
  // The block that is no certificate is read but ignored; nothing failed to load.
  const std::vector<std::vector<std::pair<std::string, std::string>>> counts = {
      {{"added", "2"}, {"ignored", "1"}}};
  EXPECT_TRUE(warned.empty());
  EXPECT_EQ(loaded, counts);
}

}  // namespace
}  // namespace tamberlow::composer
