#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "test_support.hpp"

namespace tamberlow::tls_interceptor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::quote;
using testing::read_file;
using testing::run;
using testing::write_file;

struct HostCase {
  std::string input;
  std::string expected;  // the normalized host, or the error's payload text
  bool ok;
};

void PrintTo(const HostCase& c, std::ostream* os) {
  *os << '"' << c.input << '"';
}

class NormalizeHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(NormalizeHostTest, NormalizesOrNamesTheProblem) {
  const auto& param = GetParam();
  auto host = normalize_leaf_host(param.input);
  if (param.ok) {
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_EQ(*host, param.expected);
  } else {
    ASSERT_FALSE(host) << *host;
    EXPECT_EQ(host.error().kind(), CertificateErrorKind::InvalidHostname);
    EXPECT_EQ(host.error().message(),
              "hostname is not valid for certificate issuance: " + param.expected);
  }
}

const std::string kLength = "hostname must be 1-253 characters";
const std::string kWildcard = "wildcard certificates are not issued; request a concrete host";
const std::string kUnsupported = "hostname contains unsupported characters";
const std::string kMalformed = "hostname is malformed";

std::string host_of_length(size_t length) {
  std::string host;
  while (host.size() < length) host += host.empty() || host.size() % 60 ? 'a' : '.';
  return host;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeHostTest,
    ::testing::Values(
        HostCase{" Example.COM. ", "example.com", true},
        HostCase{"example.com", "example.com", true},
        HostCase{"example.com..", "example.com", true},
        HostCase{"\xC2\xA0"
                 "example.com\xE3\x80\x80",
                 "example.com", true},
        HostCase{"Under_Score:8080", "under_score:8080", true}, HostCase{"::1", "::1", true},
        HostCase{"10.0.0.5", "10.0.0.5", true},
        HostCase{host_of_length(253), host_of_length(253), true},
        HostCase{host_of_length(254), kLength, false}, HostCase{"", kLength, false},
        HostCase{"...", kLength, false}, HostCase{"  . ", kLength, false},
        HostCase{"*.example.com", kWildcard, false}, HostCase{"api.ex*mple.com", kWildcard, false},
        HostCase{"b\xC3\xBC"
                 "cher*.de",
                 kWildcard, false},
        HostCase{"b\xC3\xBC"
                 "cher.de",
                 kUnsupported, false},
        HostCase{"exa mple.com", kUnsupported, false}, HostCase{"[::1]", kUnsupported, false},
        HostCase{".example.com", kMalformed, false}, HostCase{"a..b", kMalformed, false}));

TEST(SubjectAltNameTest, IpLiteralsGetAddressEntriesAndNamesGetDnsEntries) {
  struct Case {
    std::string host;
    SubjectAltName::Kind kind;
    std::string value;
  };
  const Case cases[] = {
      {"127.0.0.1", SubjectAltName::Kind::IpAddress, std::string("\x7F\0\0\x01", 4)},
      {"10.0.0.5", SubjectAltName::Kind::IpAddress, std::string("\x0A\0\0\x05", 4)},
      {"::1", SubjectAltName::Kind::IpAddress, std::string(15, '\0') + "\x01"},
      {"localhost", SubjectAltName::Kind::DnsName, "localhost"},
      {"1.2.3", SubjectAltName::Kind::DnsName, "1.2.3"},
      {"01.2.3.4", SubjectAltName::Kind::DnsName, "01.2.3.4"},
  };
  for (const auto& c : cases) {
    auto san = subject_alt_name_for(c.host);
    EXPECT_EQ(san.kind, c.kind) << c.host;
    EXPECT_EQ(san.value, c.value) << c.host;
  }
}

class LeafTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = CertificateAuthority::load_or_create(dir_.path() / "certificates",
                                                   CaOptions{.clock = clock_});
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = std::make_unique<CertificateAuthority>(*ca);
  }

  fs::path ca_file() const { return ca_->certificate_path(); }

  testing::TempDir dir_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::unique_ptr<CertificateAuthority> ca_;
};

struct LeafCase {
  std::string host;
  std::string subject;
  std::string alt_name;
  std::string verify_option;
};

void PrintTo(const LeafCase& c, std::ostream* os) {
  *os << c.host;
}

class LeafFieldsTest : public LeafTest, public ::testing::WithParamInterface<LeafCase> {};

TEST_P(LeafFieldsTest, MintedLeafVerifiesAndCarriesItsFields) {
  const auto& param = GetParam();
  auto now = clock_->now();
  auto leaf = ca_->issue_certificate(param.host);
  ASSERT_TRUE(leaf) << leaf.error().message();
  auto leaf_file = dir_.path() / "leaf.pem";
  auto key_file = dir_.path() / "leaf.key";
  write_file(leaf_file, leaf->certificate_pem);
  write_file(key_file, leaf->private_key_pem);

  auto verified = run("openssl verify -CAfile " + quote(ca_file()) + " " + param.verify_option +
                      " " + quote(leaf_file));
  EXPECT_EQ(verified.output, leaf_file.string() + ": OK\n");

  auto names = run("openssl x509 -in " + quote(leaf_file) + " -noout -subject -issuer");
  EXPECT_EQ(names.output,
            "subject=CN = " + param.subject + "\nissuer=CN = Tamberlow Local Root CA\n");

  std::string leaf_key = testing::raw_public_key_of_private_key(key_file);
  std::string ca_key = testing::raw_public_key_of_certificate(ca_file());
  ASSERT_EQ(leaf_key.size(), 97u);
  ASSERT_EQ(ca_key.size(), 97u);
  EXPECT_EQ(testing::raw_public_key_of_certificate(leaf_file), leaf_key);
  auto serial = run("openssl x509 -in " + quote(leaf_file) + " -noout -serial");
  EXPECT_EQ(serial.output, "serial=" + testing::expected_serial(leaf_key) + "\n");

  auto extensions = testing::certificate_extensions(leaf_file);
  EXPECT_EQ(extensions["X509v3 Key Usage: critical"], "Digital Signature");
  EXPECT_EQ(extensions["X509v3 Extended Key Usage:"], "TLS Web Server Authentication");
  EXPECT_EQ(extensions["X509v3 Subject Alternative Name:"], param.alt_name);
  EXPECT_EQ(extensions["X509v3 Authority Key Identifier:"], testing::expected_key_id(ca_key));
  EXPECT_EQ(extensions.size(), 4u) << "no basic constraints and no subject key identifier";

  auto text = run("openssl x509 -in " + quote(leaf_file) + " -noout -text");
  EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA384"), std::string::npos);
  EXPECT_NE(text.output.find("NIST CURVE: P-384"), std::string::npos);

  auto iso = [](common::Timestamp t) {
    std::string s = common::format_json_time(t);
    s[10] = ' ';
    return s;
  };
  auto dates = run("openssl x509 -in " + quote(leaf_file) + " -noout -dates -dateopt iso_8601");
  EXPECT_EQ(dates.output,
            "notBefore=" + iso(now - 24h) + "\nnotAfter=" + iso(now + 2'592'000s) + "\n");
  EXPECT_EQ(leaf->expires_at, now + 2'592'000s);
  EXPECT_EQ(leaf->host, param.subject);

  // The DER forms are the PEM forms' contents.
  auto der_file = dir_.path() / "leaf.der";
  ASSERT_EQ(
      run("openssl x509 -in " + quote(leaf_file) + " -outform DER -out " + quote(der_file)).status,
      0);
  auto der = read_file(der_file);
  EXPECT_EQ(std::vector<uint8_t>(der.begin(), der.end()), leaf->certificate_der);
  auto key_der_file = dir_.path() / "leaf.key.der";
  ASSERT_EQ(run("openssl pkcs8 -topk8 -nocrypt -in " + quote(key_file) + " -outform DER -out " +
                quote(key_der_file))
                .status,
            0);
  auto key_der = read_file(key_der_file);
  EXPECT_EQ(std::vector<uint8_t>(key_der.begin(), key_der.end()), leaf->private_key_der);
  EXPECT_EQ(leaf->private_key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LeafFieldsTest,
    ::testing::Values(
        LeafCase{" Example.COM. ", "example.com", "DNS:example.com",
                 "-verify_hostname example.com"},
        LeafCase{"localhost", "localhost", "DNS:localhost", "-verify_hostname localhost"},
        LeafCase{"127.0.0.1", "127.0.0.1", "IP Address:127.0.0.1", "-verify_ip 127.0.0.1"},
        LeafCase{"::1", "::1", "IP Address:0:0:0:0:0:0:0:1", "-verify_ip ::1"}),
    [](const auto& p) { return std::to_string(p.index); });

TEST_F(LeafTest, CaLoadedFromItsFilesSignsVerifiableLeaves) {
  auto loaded = CertificateAuthority::load_or_create(dir_.path() / "certificates",
                                                     CaOptions{.clock = clock_});
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto leaf = loaded->issue_certificate("example.com");
  ASSERT_TRUE(leaf);
  write_file(dir_.path() / "leaf.pem", leaf->certificate_pem);
  auto verified =
      run("openssl verify -CAfile " + quote(ca_file()) + " " + quote(dir_.path() / "leaf.pem"));
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(LeafTest, IssueAlwaysMintsANewLeafAndRefusesBadHosts) {
  auto first = ca_->issue_certificate("example.com");
  auto second = ca_->issue_certificate("example.com");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->certificate_der, second->certificate_der);

  auto wildcard = ca_->issue_certificate("*.example.com");
  ASSERT_FALSE(wildcard);
  EXPECT_EQ(wildcard.error().kind(), CertificateErrorKind::InvalidHostname);
  auto through_cache = ca_->certified_key_for("a..b");
  ASSERT_FALSE(through_cache);
  EXPECT_EQ(through_cache.error().message(),
            "hostname is not valid for certificate issuance: hostname is malformed");
}

// The leaf cache.

TEST_F(LeafTest, SpellingsOfOneHostShareOneCachedLeaf) {
  auto first = ca_->certified_key_for(" Example.COM. ");
  ASSERT_TRUE(first) << first.error().message();
  CertificateAuthority copy = *ca_;
  auto second = copy.certified_key_for("example.com");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  auto other = ca_->certified_key_for("other.example");
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ((*first)->expires_at(), clock_->now() + kLeafValidity);
}

TEST_F(LeafTest, LeafCloseToItsExpiryIsMintedAgain) {
  auto start = clock_->now();
  auto first = ca_->certified_key_for("example.com");
  ASSERT_TRUE(first);

  clock_->set(start + kLeafValidity - kLeafRenewalWindow - 1s);
  auto still = ca_->certified_key_for("example.com");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->get(), first->get());

  clock_->set(start + kLeafValidity - kLeafRenewalWindow + 1s);
  auto renewed = ca_->certified_key_for("example.com");
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), first->get());
  EXPECT_EQ((*renewed)->expires_at(), clock_->now() + kLeafValidity);
  auto cached = ca_->certified_key_for("example.com");
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get(), renewed->get());

  clock_->set(start + 3 * kLeafValidity);
  auto after_expiry = ca_->certified_key_for("example.com");
  ASSERT_TRUE(after_expiry);
  EXPECT_NE(after_expiry->get(), renewed->get());
}

TEST_F(LeafTest, LeastRecentlyUsedHostLeavesTheCacheBeyondItsCapacity) {
  auto host = [](size_t i) { return "host" + std::to_string(i) + ".test"; };
  std::vector<std::shared_ptr<const CertifiedKey>> keys;
  for (size_t i = 0; i < kLeafCacheCapacity; ++i) {
    auto key = ca_->certified_key_for(host(i));
    ASSERT_TRUE(key);
    keys.push_back(*key);
  }
  ASSERT_EQ(ca_->certified_key_for(host(0))->get(), keys[0].get());  // now most recently used
  ASSERT_TRUE(ca_->certified_key_for(host(kLeafCacheCapacity)));

  EXPECT_EQ(ca_->certified_key_for(host(0))->get(), keys[0].get());
  EXPECT_NE(ca_->certified_key_for(host(1))->get(), keys[1].get());
  EXPECT_EQ(ca_->certified_key_for(host(3))->get(), keys[3].get());
}

TEST_F(LeafTest, ConcurrentLookupsAllGetUsableLeaves) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto key = ca_->certified_key_for("host" + std::to_string((t + i) % 4) + ".test");
        if (!key || !(*key)->certificate() || !(*key)->private_key()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(LeafTest, RotatedCaStartsWithAnEmptyCache) {
  auto old_leaf = ca_->certified_key_for("example.com");
  ASSERT_TRUE(old_leaf);
  auto rotated =
      CertificateAuthority::regenerate(dir_.path() / "certificates", CaOptions{.clock = clock_});
  ASSERT_TRUE(rotated) << rotated.error().message();

  auto new_leaf = rotated->certified_key_for("example.com");
  ASSERT_TRUE(new_leaf);
  EXPECT_NE(new_leaf->get(), old_leaf->get());
  EXPECT_EQ(ca_->certified_key_for("example.com")->get(), old_leaf->get());
}

}  // namespace
}  // namespace tamberlow::tls_interceptor
