#include <openssl/tls1.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tamberlow/proxy_core/tls_facts.hpp"
#include "tamberlow/proxy_core/tunnel.hpp"

namespace {

using tamberlow::proxy_core::classify_tunnel_prefix;
using tamberlow::proxy_core::TunnelProtocol;

struct PrefixCase {
  const char* name;
  std::string bytes;
  // None: more bytes are needed.
  std::optional<TunnelProtocol> verdict;
};

class TunnelPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(TunnelPrefixTest, DecidesAtTheDecidingByte) {
  EXPECT_EQ(classify_tunnel_prefix(GetParam().bytes), GetParam().verdict);
}

constexpr auto kTls = TunnelProtocol::TlsHandshake;
constexpr auto kHttp = TunnelProtocol::PlainHttp;
constexpr auto kOpaque = TunnelProtocol::Opaque;

INSTANTIATE_TEST_SUITE_P(
    Sniff, TunnelPrefixTest,
    ::testing::Values(
        PrefixCase{"Nothing", "", std::nullopt},
        PrefixCase{"HandshakeRecordOpening", "\x16", std::nullopt},
        PrefixCase{"HandshakeRecordMajor", "\x16\x03", std::nullopt},
        PrefixCase{"TlsOneZeroRecord", "\x16\x03\x01", kTls},
        PrefixCase{"TlsOneThreeRecordVersion", "\x16\x03\x04", kTls},
        PrefixCase{"UnknownMinorVersion", "\x16\x03\x05", kOpaque},
        PrefixCase{"WrongMajorVersion", "\x16\x02", kOpaque},
        PrefixCase{"SslTwoHello", "\x80", kOpaque},
        PrefixCase{"NulByte", std::string(1, '\0'), kOpaque},
        PrefixCase{"MethodWithoutItsSpace", "GET", std::nullopt}, PrefixCase{"Get", "GET ", kHttp},
        PrefixCase{"Put", "PUT ", kHttp}, PrefixCase{"Post", "POST ", kHttp},
        PrefixCase{"Head", "HEAD ", kHttp}, PrefixCase{"Patch", "PATCH ", kHttp},
        PrefixCase{"Trace", "TRACE ", kHttp}, PrefixCase{"Delete", "DELETE ", kHttp},
        PrefixCase{"Options", "OPTIONS ", kHttp}, PrefixCase{"Connect", "CONNECT ", kHttp},
        PrefixCase{"UnknownToken", "GETX ", kOpaque}, PrefixCase{"HttpTwoPreface", "PRI ", kOpaque},
        PrefixCase{"LowerCaseMethod", "g", kOpaque},
        PrefixCase{"LowerCaseInsideTheToken", "GEt", kOpaque},
        PrefixCase{"SevenLettersStillReading", "OPTIONZ", std::nullopt},
        PrefixCase{"EighthLetter", "OPTIONSX", kOpaque}, PrefixCase{"LeadingSpace", " ", kOpaque},
        PrefixCase{"TabAfterTheMethod", "GET\t", kOpaque}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TlsFactsText, VersionsAreNamedOnlyForTlsOneTwoAndOneThree) {
  using tamberlow::proxy_core::tls_version_text;
  EXPECT_EQ(tls_version_text(TLS1_2_VERSION), "TLSv1_2");
  EXPECT_EQ(tls_version_text(TLS1_3_VERSION), "TLSv1_3");
  EXPECT_EQ(tls_version_text(TLS1_1_VERSION), std::nullopt);
  EXPECT_EQ(tls_version_text(0), std::nullopt);
}

struct SuiteCase {
  std::uint16_t id;
  const char* standard_name;
  const char* text;
};

class TlsSuiteTextTest : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(TlsSuiteTextTest, TlsOneThreeSuitesGetTheirOwnPrefix) {
  EXPECT_EQ(tamberlow::proxy_core::tls_cipher_suite_text(GetParam().id, GetParam().standard_name),
            GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    TlsFactsText, TlsSuiteTextTest,
    ::testing::Values(SuiteCase{0x1301, "TLS_AES_128_GCM_SHA256", "TLS13_AES_128_GCM_SHA256"},
                      SuiteCase{0x1302, "TLS_AES_256_GCM_SHA384", "TLS13_AES_256_GCM_SHA384"},
                      SuiteCase{0x1303, "TLS_CHACHA20_POLY1305_SHA256",
                                "TLS13_CHACHA20_POLY1305_SHA256"},
                      SuiteCase{0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
                      SuiteCase{0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                                "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"}));

}  // namespace
