#include "tamberlow/proxy_core/target.hpp"

#include <gtest/gtest.h>

namespace tamberlow::proxy_core {
namespace {

using boost::asio::ip::make_address;

constexpr uint16_t kListenPort = 9090;

// What a check is expected to give: success, or an error of this kind with this text.
struct Outcome {
  std::optional<ProxyErrorKind> kind;
  std::string_view text;
};

constexpr Outcome kOk{};
Outcome blocked(std::string_view text) {
  return {ProxyErrorKind::DestinationBlocked, text};
}
Outcome bad_target(std::string_view text) {
  return {ProxyErrorKind::InvalidConnectTarget, text};
}
Outcome bad_request(std::string_view text) {
  return {ProxyErrorKind::InvalidRequest, text};
}

template <typename T>
void expect_outcome(const std::expected<T, ProxyError>& result, const Outcome& outcome) {
  if (!outcome.kind) {
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), *outcome.kind);
  EXPECT_EQ(result.error().detail(), outcome.text);
}

struct AddressCase {
  std::string_view address;
  bool blocked;

  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.address; }
};

class BlockedAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BlockedAddress, MatchesTheTable) {
  EXPECT_EQ(is_blocked_address(make_address(std::string(GetParam().address))), GetParam().blocked)
      << GetParam().address;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockedAddress,
    ::testing::Values(AddressCase{"0.0.0.0", true}, AddressCase{"255.255.255.255", true},
                      AddressCase{"224.0.0.1", true}, AddressCase{"239.255.255.255", true},
                      AddressCase{"240.0.0.1", false}, AddressCase{"223.255.255.255", false},
                      AddressCase{"169.254.0.1", true}, AddressCase{"169.254.169.254", true},
                      AddressCase{"169.255.0.1", false}, AddressCase{"100.100.100.200", true},
                      AddressCase{"100.100.100.201", false}, AddressCase{"127.0.0.1", false},
                      AddressCase{"10.0.0.1", false}, AddressCase{"192.168.1.1", false},
                      AddressCase{"::", true}, AddressCase{"fe80::1", true},
                      AddressCase{"febf:ffff::1", true}, AddressCase{"fec0::1", false},
                      AddressCase{"ff02::1", true}, AddressCase{"fd00:ec2::254", true},
                      AddressCase{"fd00:ec2::255", false}, AddressCase{"::1", false},
                      AddressCase{"fd12:3456::1", false}, AddressCase{"::ffff:224.0.0.1", true},
                      AddressCase{"::ffff:169.254.169.254", true},
                      AddressCase{"::ffff:0.0.0.0", true}, AddressCase{"::ffff:127.0.0.1", false},
                      AddressCase{"::ffff:8.8.8.8", false}));

struct AuthorityCase {
  std::string_view authority;
  std::string_view host;
  uint16_t port;
  Outcome outcome;

  friend void PrintTo(const AuthorityCase& c, std::ostream* os) { *os << c.authority; }
};

class ConnectAuthority : public ::testing::TestWithParam<AuthorityCase> {};

TEST_P(ConnectAuthority, ParsesHostAndPort) {
  const auto& c = GetParam();
  const auto target = ConnectTarget::from_authority(c.authority);
  expect_outcome(target, c.outcome);
  if (target) {
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectAuthority,
    ::testing::Values(
        AuthorityCase{"example.com:8443", "example.com", 8443, kOk},
        AuthorityCase{"example.com", "", 0, bad_target("CONNECT requires host:port authority")},
        AuthorityCase{"example.com:", "", 0, bad_target("CONNECT requires host:port authority")},
        AuthorityCase{"[fe80::1%25lo]:80", "fe80::1%lo", 80, kOk},
        AuthorityCase{"Example.COM.:443", "example.com", 443, kOk},
        AuthorityCase{"[::1]:443", "::1", 443, kOk},
        AuthorityCase{"[::1]", "", 0, bad_target("CONNECT requires host:port authority")},
        AuthorityCase{"example.com:0", "", 0, bad_target("CONNECT port must not be zero")},
        AuthorityCase{"user@example.com:443", "", 0,
                      bad_target("CONNECT authority must not contain user info")},
        AuthorityCase{":443", "", 0, bad_target("CONNECT requires a destination host")},
        AuthorityCase{"[]:443", "", 0, bad_target("CONNECT requires a destination host")},
        AuthorityCase{"example.com:99999", "", 0,
                      bad_target("CONNECT requires host:port authority")},
        AuthorityCase{"example.com:http", "", 0,
                      bad_target("CONNECT requires host:port authority")},
        AuthorityCase{"[::1:443", "", 0, bad_target("CONNECT requires host:port authority")},
        AuthorityCase{"::1", "", 0, bad_target("CONNECT requires a destination host")}));

TEST(ConnectTarget, AuthorityBracketsIpv6Hosts) {
  EXPECT_EQ((ConnectTarget{"example.com", 443}).authority(), "example.com:443");
  EXPECT_EQ((ConnectTarget{"::1", 8443}).authority(), "[::1]:8443");
  // A zone reads back as itself.
  const auto zoned = ConnectTarget::from_authority("[fe80::1%25lo]:80");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->host, "fe80::1%lo");
  EXPECT_EQ(zoned->authority(), "[fe80::1%25lo]:80");
}

struct ConnectCase {
  std::optional<std::string_view> authority;
  Outcome outcome;

  friend void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.authority.value_or("(none)");
  }
};

class ValidateConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ValidateConnect, AppliesTheGuards) {
  const DestinationPolicy policy{kListenPort};
  expect_outcome(policy.validate_connect(GetParam().authority), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Guards, ValidateConnect,
    ::testing::Values(
        ConnectCase{std::nullopt, bad_target("CONNECT requires host:port authority")},
        ConnectCase{"example.com:443", kOk}, ConnectCase{"127.0.0.1:8080", kOk},
        ConnectCase{"127.0.0.1:9090", blocked("refusing a proxy connection to its own listener")},
        ConnectCase{"127.0.0.2:9090", blocked("refusing a proxy connection to its own listener")},
        ConnectCase{"[::1]:9090", blocked("refusing a proxy connection to its own listener")},
        // A mapped loopback address reaches the same listener.
        ConnectCase{"[::ffff:127.0.0.1]:9090",
                    blocked("refusing a proxy connection to its own listener")},
        ConnectCase{"169.254.169.254:80",
                    blocked("address 169.254.169.254 is link-local, multicast, unspecified, or "
                            "metadata-only")},
        ConnectCase{"[::ffff:224.0.0.1]:80",
                    blocked("address ::ffff:224.0.0.1 is link-local, multicast, unspecified, or "
                            "metadata-only")},
        ConnectCase{"[fd00:ec2::254]:80",
                    blocked("address fd00:ec2::254 is link-local, multicast, unspecified, or "
                            "metadata-only")},
        ConnectCase{"metadata.google.internal:80", blocked("cloud metadata hostname is blocked")},
        ConnectCase{"METADATA.google.internal.:80", blocked("cloud metadata hostname is blocked")},
        ConnectCase{"metadata.goog:443", blocked("cloud metadata hostname is blocked")},
        ConnectCase{"metadata.azure.com:80", blocked("cloud metadata hostname is blocked")},
        ConnectCase{"instance-data:80", blocked("cloud metadata hostname is blocked")},
        ConnectCase{"instance-data.ec2.internal:80", blocked("cloud metadata hostname is blocked")},
        ConnectCase{"sub.metadata.google.internal:80", kOk},
        ConnectCase{"a/b:443", bad_request("destination host contains invalid characters")},
        ConnectCase{"*:443", bad_target("CONNECT destination host is invalid")},
        ConnectCase{"-.-:443", bad_target("CONNECT destination host is invalid")}));

struct DestinationCase {
  std::string host;
  uint16_t port;
  Outcome outcome;

  friend void PrintTo(const DestinationCase& c, std::ostream* os) {
    *os << c.host << " " << c.port;
  }
};

class ValidateDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(ValidateDestination, ChecksTheHostAsWritten) {
  const DestinationPolicy policy{kListenPort};
  expect_outcome(policy.validate_destination(GetParam().host, GetParam().port), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, ValidateDestination,
    ::testing::Values(
        DestinationCase{"example.com", 443, kOk},
        DestinationCase{"\u00a0 example.com\u3000", 443, kOk},
        DestinationCase{"", 443, bad_request("destination host is invalid")},
        DestinationCase{" [..] ", 443, bad_request("destination host is invalid")},
        DestinationCase{"...", 443, bad_request("destination host is invalid")},
        DestinationCase{std::string(249, 'a') + ".com", 443, kOk},
        DestinationCase{std::string(250, 'a') + ".com", 443,
                        bad_request("destination host is invalid")},
        DestinationCase{"user@example.com", 443,
                        bad_request("destination host contains invalid characters")},
        DestinationCase{"exa mple.com", 443,
                        bad_request("destination host contains invalid characters")},
        DestinationCase{"example.com", 0, bad_target("destination port must not be zero")},
        // The metadata check comes before the port check.
        DestinationCase{"metadata.goog", 0, blocked("cloud metadata hostname is blocked")},
        DestinationCase{"[::1]", 9090, blocked("refusing a proxy connection to its own listener")},
        DestinationCase{"::1", 9091, kOk}, DestinationCase{"10.1.2.3", 9090, kOk},
        DestinationCase{"0.0.0.0", 80,
                        blocked("address 0.0.0.0 is link-local, multicast, unspecified, or "
                                "metadata-only")}));

struct ResolvedCase {
  std::string_view address;
  uint16_t port;
  Outcome outcome;

  friend void PrintTo(const ResolvedCase& c, std::ostream* os) {
    *os << c.address << " " << c.port;
  }
};

class ValidateResolved : public ::testing::TestWithParam<ResolvedCase> {};

TEST_P(ValidateResolved, ChecksWhereANameLeads) {
  const DestinationPolicy policy{kListenPort};
  expect_outcome(
      policy.validate_resolved(make_address(std::string(GetParam().address)), GetParam().port),
      GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ValidateResolved,
    ::testing::Values(
        ResolvedCase{"93.184.216.34", 443, kOk}, ResolvedCase{"127.0.0.1", 8080, kOk},
        ResolvedCase{"10.0.0.5", 9090, kOk},
        ResolvedCase{"127.0.0.1", 9090, blocked("refusing a proxy connection to its own listener")},
        ResolvedCase{"127.45.0.1", 9090,
                     blocked("refusing a proxy connection to its own listener")},
        ResolvedCase{"::1", 9090, blocked("refusing a proxy connection to its own listener")},
        ResolvedCase{"::ffff:127.0.0.1", 9090,
                     blocked("refusing a proxy connection to its own listener")},
        ResolvedCase{"169.254.169.254", 80,
                     blocked("address 169.254.169.254 is link-local, multicast, unspecified, or "
                             "metadata-only")},
        ResolvedCase{"100.100.100.200", 80,
                     blocked("address 100.100.100.200 is link-local, multicast, unspecified, or "
                             "metadata-only")},
        ResolvedCase{"fe80::1", 443,
                     blocked("address fe80::1 is link-local, multicast, unspecified, or "
                             "metadata-only")},
        ResolvedCase{"::ffff:169.254.169.254", 80,
                     blocked("address ::ffff:169.254.169.254 is link-local, multicast, "
                             "unspecified, or metadata-only")},
        ResolvedCase{"93.184.216.34", 0, bad_target("destination port must not be zero")}));

TEST(ErrorResponse, CarriesThePublicMessageAsPlainText) {
  const auto response =
      error_response(ProxyError::destination_blocked("cloud metadata hostname is blocked"));
  EXPECT_EQ(response.result_int(), 403u);
  EXPECT_EQ(response.body(), "Tamberlow: cloud metadata hostname is blocked\n");
  EXPECT_EQ(response[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(response[boost::beast::http::field::cache_control], "no-store");
  EXPECT_EQ(response[boost::beast::http::field::content_length],
            std::to_string(response.body().size()));
}

TEST(ErrorResponse, HidesUpstreamDetails) {
  const auto response = error_response(ProxyError::upstream("10.0.0.7 refused: secret"));
  EXPECT_EQ(response.result_int(), 502u);
  EXPECT_EQ(response.body(), "Tamberlow: the upstream request failed\n");
}

TEST(ConnectEstablishedResponse, NamesTheProxyWithAnEmptyBody) {
  const auto response = connect_established_response();
  EXPECT_EQ(response.result_int(), 200u);
  EXPECT_EQ(response["Proxy-Agent"], "Tamberlow");
  EXPECT_TRUE(response.body().empty());
}

TEST(AuthorityHost, NormalisesOrRefuses) {
  EXPECT_EQ(authority_host("Example.COM.:8080").value(), "example.com");
  EXPECT_EQ(authority_host("[::1]:8080").value(), "::1");
  EXPECT_EQ(authority_host(":8080").value(), "");
  expect_outcome(authority_host(std::nullopt), bad_request("request has no destination authority"));
  expect_outcome(authority_host(""), bad_request("request has no destination authority"));
  expect_outcome(authority_host("u:p@example.com"),
                 bad_request("request authority must not contain user info"));
}

TEST(AuthorityPort, WrittenPortOrSchemeDefault) {
  EXPECT_EQ(authority_port("http://example.com:8080/x", "http"), 8080);
  EXPECT_EQ(authority_port("https://[::1]:8443/", "https"), 8443);
  EXPECT_EQ(authority_port("https://example.com/x", "https"), 443);
  EXPECT_EQ(authority_port("http://example.com/x", "http"), 80);
  EXPECT_EQ(authority_port("/x", "https"), 443);
  EXPECT_EQ(authority_port("/x", "HTTPS"), 80);
}

// The parts the pipeline carries are those the separate helpers give for the same URI.
TEST(RequestTarget, TakesTheUriApartOnce) {
  const auto plain = RequestTarget::parse("http://Example.COM.:8080/a/b?x=1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->uri, "http://Example.COM.:8080/a/b?x=1");
  EXPECT_EQ(plain->scheme, "http");
  EXPECT_EQ(plain->authority, "Example.COM.:8080");
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->port, 8080);
  EXPECT_EQ(plain->path, "/a/b");

  const auto literal = RequestTarget::parse("HTTPS://[::1]?q");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->scheme, "https");
  EXPECT_EQ(literal->host, "::1");
  EXPECT_EQ(literal->port, 443);
  EXPECT_EQ(literal->path, "/");

  expect_outcome(RequestTarget::parse("http://u:p@example.com/"),
                 bad_request("request authority must not contain user info"));
  expect_outcome(RequestTarget::parse("/no/authority"),
                 bad_request("request has no destination authority"));
}

struct ResolveCase {
  std::string_view uri;
  std::string_view scheme;
  std::optional<ConnectTarget> tunnel;
  std::optional<std::string_view> host_header;
  std::string_view expected;
  Outcome outcome;

  friend void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.scheme << " " << c.uri; }
};

class ResolveAbsoluteUri : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveAbsoluteUri, BuildsTheForwardedUri) {
  const auto& c = GetParam();
  const auto uri = resolve_absolute_uri(c.uri, c.scheme, c.tunnel, c.host_header);
  expect_outcome(uri, c.outcome);
  if (uri) {
    EXPECT_EQ(*uri, c.expected);
  }
}

const ConnectTarget kTunnel{"api.example.com", 443};

INSTANTIATE_TEST_SUITE_P(
    Forms, ResolveAbsoluteUri,
    ::testing::Values(
        ResolveCase{"http://example.com/a?b=1", "http", std::nullopt, std::nullopt,
                    "http://example.com/a?b=1", kOk},
        ResolveCase{"http://example.com:8080", "http", std::nullopt, std::nullopt,
                    "http://example.com:8080/", kOk},
        ResolveCase{"http://example.com?q", "http", std::nullopt, std::nullopt,
                    "http://example.com?q", kOk},
        ResolveCase{"https://example.com/", "http", std::nullopt, std::nullopt, "",
                    bad_request("request scheme https does not match the connection scheme http")},
        ResolveCase{"/path", "http", std::nullopt, "example.com", "",
                    bad_request("forward proxy requests must use an absolute URL")},
        ResolveCase{"/path?x=1", "https", kTunnel, std::nullopt,
                    "https://api.example.com:443/path?x=1", kOk},
        ResolveCase{"/path", "https", kTunnel, "other.example.com",
                    "https://other.example.com/path", kOk},
        ResolveCase{"", "https", kTunnel, std::nullopt, "", bad_request("request URI is invalid")},
        ResolveCase{"/p", "https", std::nullopt, std::nullopt, "",
                    bad_request("intercepted request is missing a Host header")},
        ResolveCase{"/p", "https", std::nullopt, "h.example\x01", "",
                    bad_request("intercepted request is missing a Host header")},
        // A Host value that is not visible ASCII falls back to the tunnel's authority.
        ResolveCase{"/p", "https", kTunnel, "h\xC3\xA9.example", "https://api.example.com:443/p",
                    kOk},
        ResolveCase{"/p", "https", kTunnel, "bad host", "", bad_request("request URI is invalid")},
        ResolveCase{"/p", "https", kTunnel, "host/evil", "",
                    bad_request("request URI is invalid")}));

}  // namespace
}  // namespace tamberlow::proxy_core
