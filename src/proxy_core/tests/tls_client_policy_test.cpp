#include "tamberlow/proxy_core/tls_client_policy.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tamberlow/common/log.hpp"
#include "tamberlow/proxy_core/upstream.hpp"
#include "upstream_test_support.hpp"

namespace tamberlow::proxy_core {
namespace {

namespace fs = std::filesystem;
namespace log = common::log;

// A bundle file of its own per test, removed afterwards; log events are collected meanwhile.
class TrustAnchorsTest : public ::testing::Test {
 protected:
  TrustAnchorsTest()
      : path_(fs::temp_directory_path() /
              ("tamberlow-roots-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pem")),
        sink_(std::make_shared<log::MemorySink>()) {
    previous_ = log::set_sink(sink_);
  }
  ~TrustAnchorsTest() override {
    log::set_sink(previous_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

  TrustRootOptions bundle(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    TrustRootOptions options;
    options.bundle_path = path_;
    return options;
  }

  std::string field(std::string_view message, std::string_view name) const {
    for (const auto& record : sink_->records()) {
      if (record.message != message) continue;
      for (const auto& [key, value] : record.fields) {
        if (key == name) return value;
      }
    }
    return "<absent>";
  }

  fs::path path_;
  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<log::Sink> previous_;
};

TEST_F(TrustAnchorsTest, CountsAddedAndIgnoredBundleCertificates) {
  testing::TestCa first("Root One");
  testing::TestCa second("Root Two");
  // A well-formed PEM block whose bytes are no certificate.
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  auto anchors = TrustAnchors::load(bundle(first.pem() + junk + second.pem()));
  ASSERT_TRUE(anchors) << anchors.error().to_string();
  EXPECT_EQ(anchors->report().added, 2u);
  EXPECT_EQ(anchors->report().ignored, 1u);
  EXPECT_EQ(anchors->report().error_count, 0u);
  EXPECT_EQ(field("loaded native TLS roots", "added"), "2");
  EXPECT_EQ(field("loaded native TLS roots", "ignored"), "1");
  EXPECT_FALSE(sink_->contains("some native TLS roots could not be loaded"));
}

TEST_F(TrustAnchorsTest, DamagedBundleIsLoggedAndItsGoodRootsKept) {
  testing::TestCa good("Good Root");
  const std::string damaged = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  auto anchors = TrustAnchors::load(bundle(good.pem() + damaged));
  ASSERT_TRUE(anchors) << anchors.error().to_string();
  EXPECT_EQ(anchors->report().added, 1u);
  EXPECT_EQ(anchors->report().error_count, 1u);
  EXPECT_EQ(field("some native TLS roots could not be loaded", "error_count"), "1");
}

TEST_F(TrustAnchorsTest, BuildFailures) {
  testing::TestCa root;
  struct Case {
    std::string name;
    std::string bundle_text;
    std::vector<DerCertificate> additional;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"no roots at all", "", {}, "no trusted upstream certificate roots are available"},
      {"unreadable bundle and no additional roots",
       "\x01\x02",
       {},
       "no trusted upstream certificate roots are available"},
      {"additional root that is not a certificate",
       root.pem(),
       {DerCertificate{1, 2, 3}},
       "additional trust root was invalid: "},
      {"invalid root after a valid one",
       "",
       {root.der(), DerCertificate{0x30, 0x03, 1, 2, 3}},
       "additional trust root was invalid: "},
      {"certificate followed by trailing bytes",
       "",
       {[&] {
         auto der = root.der();
         der.push_back(0);
         return der;
       }()},
       "additional trust root was invalid: "},
  };
  for (const auto& c : cases) {
    auto options = bundle(c.bundle_text);
    options.additional_roots = c.additional;
    auto anchors = TrustAnchors::load(options);
    ASSERT_FALSE(anchors) << c.name;
    EXPECT_EQ(anchors.error().kind(), ProxyErrorKind::Tls) << c.name;
    EXPECT_TRUE(anchors.error().detail().starts_with(c.expected_prefix))
        << c.name << ": " << anchors.error().detail();
  }
}

TEST_F(TrustAnchorsTest, EngineStartReportsTheTlsDisplayText) {
  UpstreamClientOptions options;
  options.trust = bundle("");
  auto client = UpstreamClient::build(boost::asio::system_executor(), options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().to_string(),
            "TLS error: no trusted upstream certificate roots are available");
}

TEST_F(TrustAnchorsTest, AdditionalRootsAloneAreEnough) {
  testing::TestCa root;
  auto options = bundle("");
  options.additional_roots = {root.der(), root.der()};
  auto anchors = TrustAnchors::load(options);
  ASSERT_TRUE(anchors) << anchors.error().to_string();
  EXPECT_EQ(anchors->report().additional, 2u);
  EXPECT_EQ(anchors->size(), 2u);
}

TEST(PlatformBundlePath, FollowsSslCertFileElseTheSystemBundle) {
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string restore = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", "/tmp/custom-roots.pem", 1);
  EXPECT_EQ(platform_bundle_path(), "/tmp/custom-roots.pem");
  ::setenv("SSL_CERT_FILE", "", 1);
  EXPECT_EQ(platform_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(platform_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
  if (saved) ::setenv("SSL_CERT_FILE", restore.c_str(), 1);
}

TEST(ClientTlsContext, OffersOnlyTls12And13) {
  testing::TestCa root;
  TrustRootOptions options;
  options.bundle_path = "/dev/null";
  options.additional_roots = {root.der()};
  auto anchors = TrustAnchors::load(options);
  ASSERT_TRUE(anchors);
  auto context = make_client_tls_context(*anchors, {"http/1.1"});
  ASSERT_TRUE(context) << context.error().to_string();
  SSL_CTX* ctx = (*context)->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  // Both contexts share one store.
  EXPECT_EQ(SSL_CTX_get_cert_store(ctx), anchors->store());
}

}  // namespace
}  // namespace tamberlow::proxy_core
