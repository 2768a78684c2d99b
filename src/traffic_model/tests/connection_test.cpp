#include "tamberlow/traffic_model/connection.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tamberlow::traffic_model {
namespace {

using namespace std::chrono_literals;

// The record read, or a failure naming the reader's message.
template <class T>
T read_ok(std::expected<T, JsonError> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return T{};
  }
  return std::move(*result);
}

Timestamp at(std::string_view text) {
  return *common::parse_rfc3339(text);
}

const Timestamp kSecond = at("2026-01-31T08:05:09Z");

struct TimingCase {
  const char* name;
  TimingInfo info;
  std::string_view text;
};

class TimingColumn : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingColumn, WritesTextAndReadsItBack) {
  EXPECT_EQ(serialize_timing_info(GetParam().info), GetParam().text);
  EXPECT_EQ(read_ok(timing_info_from_json(GetParam().text)), GetParam().info);
}

INSTANTIATE_TEST_SUITE_P(
    Records, TimingColumn,
    ::testing::Values(
        TimingCase{"OnlyStartAtWholeSecond",
                   {kSecond},
                   R"({"startedAt":"2026-01-31T08:05:09Z","completedAt":null,"durationMs":null,)"
                   R"("dnsMs":null,"connectMs":null,"tlsMs":null,"ttfbMs":null})"},
        TimingCase{
            "Milliseconds",
            {kSecond + 5ms},
            R"({"startedAt":"2026-01-31T08:05:09.005Z","completedAt":null,)"
            R"("durationMs":null,"dnsMs":null,"connectMs":null,"tlsMs":null,"ttfbMs":null})"},
        TimingCase{
            "Microseconds",
            {kSecond + 5us},
            R"({"startedAt":"2026-01-31T08:05:09.000005Z","completedAt":null,)"
            R"("durationMs":null,"dnsMs":null,"connectMs":null,"tlsMs":null,"ttfbMs":null})"},
        TimingCase{
            "Nanoseconds",
            {kSecond + 5ns},
            R"({"startedAt":"2026-01-31T08:05:09.000000005Z","completedAt":null,)"
            R"("durationMs":null,"dnsMs":null,"connectMs":null,"tlsMs":null,"ttfbMs":null})"},
        TimingCase{
            "Everything",
            {kSecond, kSecond + 1500ms, 1500, 1, 2, 3, 18446744073709551615ULL},
            R"({"startedAt":"2026-01-31T08:05:09Z","completedAt":"2026-01-31T08:05:10.500Z",)"
            R"("durationMs":1500,"dnsMs":1,"connectMs":2,"tlsMs":3,)"
            R"("ttfbMs":18446744073709551615})"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(TimingColumn, ReadsLenientForms) {
  // Missing optional members, an offset, surrounding white space, unknown members of any type.
  const auto info = timing_info_from_json(
      " {\"extra\":[1,{\"x\":null}],\"startedAt\":\"2026-01-31T10:05:09.120+02:00\","
      "\"dnsMs\":null,\"n\":-1.5}\n");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->started_at, kSecond + 120ms);
  EXPECT_EQ(info->completed_at, std::nullopt);
  EXPECT_EQ(info->duration_ms, std::nullopt);
  EXPECT_EQ(info->dns_ms, std::nullopt);
}

struct ReadErrorCase {
  const char* name;
  std::string_view text;
  std::string_view reason;  // a part of the reader's message
};

class TimingColumnError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(TimingColumnError, IsRefused) {
  const auto info = timing_info_from_json(GetParam().text);
  ASSERT_FALSE(info.has_value());
  EXPECT_NE(info.error().message().find(GetParam().reason), std::string::npos)
      << info.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TimingColumnError,
    ::testing::Values(
        ReadErrorCase{"MissingStart", R"({"durationMs":5})", "missing field `startedAt`"},
        ReadErrorCase{"NegativeDuration", R"({"startedAt":"2026-01-31T08:05:09Z","durationMs":-1})",
                      "invalid value: integer `-1`"},
        ReadErrorCase{"FractionalDuration",
                      R"({"startedAt":"2026-01-31T08:05:09Z","durationMs":1.0})",
                      "invalid type: floating point"},
        ReadErrorCase{"StringDuration", R"({"startedAt":"2026-01-31T08:05:09Z","durationMs":"5"})",
                      "invalid type: string"},
        ReadErrorCase{"DurationTooLarge",
                      R"({"startedAt":"2026-01-31T08:05:09Z","durationMs":18446744073709551616})",
                      "line 1"},
        ReadErrorCase{"BadDateTime", R"({"startedAt":"2026-01-31 08:05"})", "line 1 column"},
        ReadErrorCase{"NumberStart", R"({"startedAt":0})", "invalid type: integer"},
        ReadErrorCase{"NullStart", R"({"startedAt":null})", "invalid type: null"},
        ReadErrorCase{"RepeatedMember",
                      R"({"startedAt":"2026-01-31T08:05:09Z","startedAt":"2026-01-31T08:05:09Z"})",
                      "duplicate field `startedAt`"},
        ReadErrorCase{"TrailingComma", R"({"startedAt":"2026-01-31T08:05:09Z"},)",
                      "trailing characters"},
        ReadErrorCase{"ArrayForm", R"(["2026-01-31T08:05:09Z",null,null,null,null,null,null])",
                      "invalid type: sequence"},
        ReadErrorCase{"NotJson", "startedAt", "line 1"}),
    [](const auto& tp) { return std::string(tp.param.name); });

CertificateView sample_certificate() {
  return {"CN=api.example.com",
          "CN=Example CA",
          "0a:1b",
          "ab12",
          at("2026-01-01T00:00:00Z"),
          at("2027-01-01T00:00:00.000001Z")};
}

TEST(TlsColumn, WritesEveryMemberAndReadsItBack) {
  TlsInfo info{true,  "api.example.com",   "TLS 1.3", "TLS13_AES_128_GCM_SHA256", "h2",
               false, sample_certificate()};
  const std::string text = serialize_tls_info(info);
  EXPECT_EQ(text,
            R"({"intercepted":true,"sni":"api.example.com","version":"TLS 1.3",)"
            R"("cipherSuite":"TLS13_AES_128_GCM_SHA256","alpn":"h2","upstreamVerified":false,)"
            R"("certificate":{"subject":"CN=api.example.com","issuer":"CN=Example CA",)"
            R"("serial":"0a:1b","sha256Fingerprint":"ab12","notBefore":"2026-01-01T00:00:00Z",)"
            R"("notAfter":"2027-01-01T00:00:00.000001Z"}})");
  EXPECT_EQ(read_ok(tls_info_from_json(text)), info);

  info.certificate->not_before.reset();
  info.sni.reset();
  EXPECT_EQ(read_ok(tls_info_from_json(serialize_tls_info(info))), info);
}

TEST(TlsColumn, NullColumnIsAbsent) {
  EXPECT_EQ(read_ok(tls_info_from_json(std::nullopt)), std::optional<TlsInfo>());
  EXPECT_EQ(read_ok(websocket_upgrade_from_json(std::nullopt)), std::optional<WebSocketUpgrade>());
}

struct TlsReadCase {
  const char* name;
  std::string_view text;
  TlsInfo expected;
};

class TlsColumnRead : public ::testing::TestWithParam<TlsReadCase> {};

TEST_P(TlsColumnRead, ReadsAbsentMembers) {
  const auto info = tls_info_from_json(GetParam().text);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(*info, GetParam().expected);
}

TlsInfo with_certificate(CertificateView cert) {
  TlsInfo info;
  info.upstream_verified = true;
  info.certificate = std::move(cert);
  return info;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TlsColumnRead,
    ::testing::Values(
        TlsReadCase{"OnlyRequired", R"({"upstreamVerified":true,"intercepted":false})",
                    TlsInfo{false, {}, {}, {}, {}, true, {}}},
        TlsReadCase{"NullCertificate",
                    R"({"intercepted":false,"upstreamVerified":true,"certificate":null,)"
                    R"("sni":null})",
                    TlsInfo{false, {}, {}, {}, {}, true, {}}},
        TlsReadCase{"CertificateWithoutDates",
                    R"({"intercepted":false,"upstreamVerified":true,"certificate":)"
                    R"({"subject":"s","issuer":"i","serial":"1","sha256Fingerprint":"f",)"
                    R"("extra":7}})",
                    with_certificate({"s", "i", "1", "f", {}, {}})},
        TlsReadCase{"CertificateDatesWithOffset",
                    R"({"intercepted":false,"upstreamVerified":true,"certificate":)"
                    R"({"subject":"s","issuer":"i","serial":"1","sha256Fingerprint":"f",)"
                    R"("notBefore":"2026-01-01T01:00:00+01:00","notAfter":null}})",
                    with_certificate({"s", "i", "1", "f", at("2026-01-01T00:00:00Z"), {}})},
        TlsReadCase{"UnknownMemberOfAnyType",
                    R"({"intercepted":true,"zzz":12,"upstreamVerified":false,"alpn":"h2"})",
                    TlsInfo{true, {}, {}, {}, "h2", false, {}}}),
    [](const auto& tp) { return std::string(tp.param.name); });

class TlsColumnError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(TlsColumnError, IsRefused) {
  const auto info = tls_info_from_json(GetParam().text);
  ASSERT_FALSE(info.has_value());
  EXPECT_NE(info.error().message().find(GetParam().reason), std::string::npos)
      << info.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TlsColumnError,
    ::testing::Values(
        ReadErrorCase{"MissingUpstreamVerified", R"({"intercepted":true})",
                      "missing field `upstreamVerified`"},
        ReadErrorCase{"CertificateWithoutFingerprint",
                      R"({"intercepted":true,"upstreamVerified":true,"certificate":)"
                      R"({"subject":"s","issuer":"i","serial":"1"}})",
                      "missing field `sha256Fingerprint`"},
        // The six-letter spelling is the only one: a misspelt member is unknown and skipped.
        ReadErrorCase{"MisspeltIssuer",
                      R"({"intercepted":true,"upstreamVerified":true,"certificate":)"
                      R"({"subject":"s","isuer":"i","serial":"1","sha256Fingerprint":"f"}})",
                      "missing field `issuer`"},
        ReadErrorCase{"CertificateAsArray",
                      R"({"intercepted":true,"upstreamVerified":true,"certificate":)"
                      R"(["s","i","1","f",null,null]})",
                      "invalid type: sequence"},
        ReadErrorCase{"CertificateBadDate",
                      R"({"intercepted":true,"upstreamVerified":true,"certificate":)"
                      R"({"subject":"s","issuer":"i","serial":"1","sha256Fingerprint":"f",)"
                      R"("notAfter":"tomorrow"}})",
                      "line 1 column"},
        ReadErrorCase{"BooleanAsNumber", R"({"intercepted":1,"upstreamVerified":true})",
                      "invalid type: integer"},
        ReadErrorCase{"NullRequiredBoolean", R"({"intercepted":null,"upstreamVerified":true})",
                      "invalid type: null"},
        ReadErrorCase{"SniAsNumber", R"({"intercepted":true,"upstreamVerified":true,"sni":5})",
                      "invalid type: integer"},
        ReadErrorCase{"ArrayForm", R"([true,null,null,null,null,true,null])",
                      "invalid type: sequence"},
        ReadErrorCase{"TrailingText", R"({"intercepted":true,"upstreamVerified":true} x)",
                      "trailing characters"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(WebSocketColumn, WritesEveryMemberAndReadsItBack) {
  const WebSocketUpgrade upgrade{true, true, "graphql-ws"};
  EXPECT_EQ(serialize_websocket_upgrade(upgrade),
            R"({"requested":true,"accepted":true,"subprotocol":"graphql-ws"})");
  EXPECT_EQ(read_ok(websocket_upgrade_from_json(serialize_websocket_upgrade(upgrade))), upgrade);
  EXPECT_EQ(serialize_websocket_upgrade({true, false, std::nullopt}),
            R"({"requested":true,"accepted":false,"subprotocol":null})");
}

TEST(WebSocketColumn, ReadsWithoutSubprotocol) {
  EXPECT_EQ(read_ok(websocket_upgrade_from_json(R"({"accepted":false,"requested":true,"x":{}})")),
            (WebSocketUpgrade{true, false, std::nullopt}));
}

class WebSocketColumnError : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(WebSocketColumnError, IsRefused) {
  const auto upgrade = websocket_upgrade_from_json(GetParam().text);
  ASSERT_FALSE(upgrade.has_value());
  EXPECT_NE(upgrade.error().message().find(GetParam().reason), std::string::npos)
      << upgrade.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WebSocketColumnError,
    ::testing::Values(
        ReadErrorCase{"AcceptedTwice", R"({"requested":true,"accepted":true,"accepted":false})",
                      "duplicate field `accepted`"},
        ReadErrorCase{"MissingAccepted", R"({"requested":true})", "missing field `accepted`"},
        ReadErrorCase{"StringBoolean", R"({"requested":"true","accepted":true})",
                      "invalid type: string"},
        ReadErrorCase{"ArrayForm", R"([true,true,null])", "invalid type: sequence"},
        ReadErrorCase{"TrailingComma", R"({"requested":true,"accepted":true},)",
                      "trailing characters"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Random records with awkward texts and instants of every fraction length read back unchanged.
class ColumnRoundTrip : public ::testing::Test {
 protected:
  std::mt19937_64 rng_{20260131};

  bool coin() { return (rng_() & 1) != 0; }

  std::string text() {
    // Escaped characters, multi-byte sequences and JSON punctuation.
    // clang-format off
    static constexpr std::array<std::string_view, 18> kFragments{
        "a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", "\xC3\xA9",
        "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "{", "]", ":", ","};
    // clang-format on
    std::string out;
    const std::size_t length = rng_() % 12;
    for (std::size_t i = 0; i < length; ++i) out += kFragments[rng_() % kFragments.size()];
    return out;
  }

  std::optional<std::string> maybe_text() {
    if (coin()) return std::nullopt;
    return text();
  }

  Timestamp instant() {
    // Whole seconds, milliseconds, microseconds or nanoseconds, so every fraction form shows up.
    static constexpr std::int64_t kSteps[] = {1'000'000'000, 1'000'000, 1'000, 1};
    const std::int64_t step = kSteps[rng_() % std::size(kSteps)];
    const std::int64_t ns = static_cast<std::int64_t>(rng_() % 7'000'000'000'000'000'000ULL);
    return Timestamp(std::chrono::nanoseconds(ns / step * step));
  }

  std::optional<Timestamp> maybe_instant() {
    if (coin()) return std::nullopt;
    return instant();
  }

  std::optional<std::uint64_t> maybe_number() {
    if (coin()) return std::nullopt;
    return coin() ? rng_() : rng_() % 1000;
  }
};

TEST_F(ColumnRoundTrip, RecordsReadBackUnchanged) {
  for (int i = 0; i < 300; ++i) {
    TimingInfo timing{instant(),      maybe_instant(), maybe_number(), maybe_number(),
                      maybe_number(), maybe_number(),  maybe_number()};
    const std::string timing_text = serialize_timing_info(timing);
    EXPECT_EQ(read_ok(timing_info_from_json(timing_text)), timing) << timing_text;

    TlsInfo tls{coin(),       maybe_text(), maybe_text(), maybe_text(),
                maybe_text(), coin(),       std::nullopt};
    if (coin()) {
      tls.certificate =
          CertificateView{text(), text(), text(), text(), maybe_instant(), maybe_instant()};
    }
    const std::string tls_text = serialize_tls_info(tls);
    EXPECT_EQ(read_ok(tls_info_from_json(tls_text)), tls) << tls_text;

    const WebSocketUpgrade upgrade{coin(), coin(), maybe_text()};
    const std::string upgrade_text = serialize_websocket_upgrade(upgrade);
    EXPECT_EQ(read_ok(websocket_upgrade_from_json(upgrade_text)), upgrade) << upgrade_text;
  }
}

}  // namespace
}  // namespace tamberlow::traffic_model
