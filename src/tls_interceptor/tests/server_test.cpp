#include "tamberlow/tls_interceptor/server_config.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "tamberlow/common/log.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "test_support.hpp"

namespace tamberlow::tls_interceptor {
namespace {

using testing::quote;
using testing::run;

// Accepts one connection on 127.0.0.1 and runs the server side of a TLS handshake on it.
class OneShotTlsServer {
 public:
  struct Outcome {
    bool handshake_ok = false;
    std::string version;
    std::string cipher;
    std::string alpn;
    X509* certificate = nullptr;  // compared by identity only; not owned
  };

  OneShotTlsServer(SSL_CTX* ctx, std::optional<std::string> fallback_host)
      : ctx_(ctx), fallback_host_(std::move(fallback_host)) {
    SSL_CTX_up_ref(ctx_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~OneShotTlsServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }

  uint16_t port() const { return port_; }

  Outcome wait() {
    thread_.join();
    return outcome_;
  }

 private:
  void serve() {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    if (fallback_host_) {
      auto set = set_fallback_host(ssl, *fallback_host_);
      if (!set) ADD_FAILURE() << set.error().message();
    }
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      outcome_.handshake_ok = true;
      outcome_.version = SSL_get_version(ssl);
      outcome_.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
      const unsigned char* alpn = nullptr;
      unsigned int alpn_length = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
      outcome_.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_length);
      outcome_.certificate = SSL_get_certificate(ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  SSL_CTX* ctx_;
  std::optional<std::string> fallback_host_;
  int listener_ = -1;
  uint16_t port_ = 0;
  Outcome outcome_;
  std::thread thread_;
};

class ServerConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    auto ca = CertificateAuthority::load_or_create(dir_.path() / "certificates");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_.emplace(*ca);
    auto config = ca_->server_config();
    ASSERT_TRUE(config) << config.error().message();
    config_ = *config;
  }

  // Runs `openssl s_client` with `args` against a one-shot server.
  std::pair<OneShotTlsServer::Outcome, std::string> handshake(
      std::optional<std::string> fallback_host, const std::string& args) {
    OneShotTlsServer server(config_->native_handle(), std::move(fallback_host));
    auto client =
        run("timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
            " -showcerts -CAfile " + quote(ca_->certificate_path()) + " " + args + " </dev/null");
    return {server.wait(), client.output};
  }

  testing::TempDir dir_;
  std::optional<CertificateAuthority> ca_;
  std::shared_ptr<const TlsServerConfig> config_;
};

struct HandshakeCase {
  const char* name;
  std::optional<std::string> fallback_host;
  std::string client_args;
  bool ok;
  std::string version;
  std::string alpn;
  std::string cipher;     // empty: not checked
  std::string leaf_host;  // the normalized host whose cached leaf the server presented
  std::string verify_args;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) {
  *os << c.name;
}

class HandshakeTest : public ServerConfigTest,
                      public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, ClientsNegotiateAsConfigured) {
  const auto& param = GetParam();
  auto log_sink = std::make_shared<common::log::MemorySink>();
  common::log::set_sink(log_sink);
  auto [outcome, client] =
      handshake(param.fallback_host, param.client_args + " " + param.verify_args);
  common::log::set_sink(nullptr);

  ASSERT_EQ(outcome.handshake_ok, param.ok) << client;
  if (!param.ok) return;
  EXPECT_EQ(outcome.version, param.version);
  EXPECT_EQ(outcome.alpn, param.alpn);
  if (!param.cipher.empty()) {
    EXPECT_EQ(outcome.cipher, param.cipher);
  }

  auto cached = ca_->certified_key_for(param.leaf_host);
  ASSERT_TRUE(cached);
  EXPECT_EQ(outcome.certificate, (*cached)->certificate()) << "the cache's leaf, minted once";

  // The chain is the leaf alone, named for the host and verified against the CA.
  size_t blocks = 0;
  for (size_t at = client.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = client.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 1u) << client;
  EXPECT_NE(client.find(" 0 s:CN = " + param.leaf_host + "\n"), std::string::npos) << client;
  EXPECT_NE(client.find("Verify return code: 0 (ok)"), std::string::npos) << client;
  EXPECT_FALSE(log_sink->contains("failed to resolve a local leaf certificate"));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"SniAndH2", "tunnel.test", "-servername Example.COM. -alpn h2", true,
                      "TLSv1.3", "h2", "TLS_AES_256_GCM_SHA384", "example.com",
                      "-verify_hostname example.com -verify_return_error"},
        HandshakeCase{"OnlyHttp11Offered", "tunnel.test", "-servername example.com -alpn http/1.1",
                      true, "TLSv1.3", "http/1.1", "", "example.com", "-verify_return_error"},
        HandshakeCase{"ServerPrefersH2", "tunnel.test", "-servername example.com -alpn http/1.1,h2",
                      true, "TLSv1.3", "h2", "", "example.com", "-verify_return_error"},
        HandshakeCase{"NoAlpnOffered", "tunnel.test", "-servername example.com", true, "TLSv1.3",
                      "", "", "example.com", "-verify_return_error"},
        HandshakeCase{"Tls12", "tunnel.test", "-servername example.com -tls1_2 -alpn h2", true,
                      "TLSv1.2", "h2", "ECDHE-ECDSA-AES256-GCM-SHA384", "example.com",
                      "-verify_return_error"},
        HandshakeCase{"Tls12ChaCha", "tunnel.test",
                      "-servername example.com -tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true,
                      "TLSv1.2", "", "ECDHE-ECDSA-CHACHA20-POLY1305", "example.com",
                      "-verify_return_error"},
        HandshakeCase{"Tls13ChaCha", "tunnel.test",
                      "-servername example.com -ciphersuites TLS_CHACHA20_POLY1305_SHA256", true,
                      "TLSv1.3", "", "TLS_CHACHA20_POLY1305_SHA256", "example.com",
                      "-verify_return_error"},
        HandshakeCase{"NoSniUsesFallbackHost", "Tunnel.Test.", "-noservername -alpn h2", true,
                      "TLSv1.3", "h2", "", "tunnel.test",
                      "-verify_hostname tunnel.test -verify_return_error"},
        HandshakeCase{"NoSniIpFallbackGetsIpSan", "10.0.0.5", "-noservername", true, "TLSv1.3", "",
                      "", "10.0.0.5", "-verify_ip 10.0.0.5 -verify_return_error"},
        HandshakeCase{"Tls11Refused", "tunnel.test", "-servername example.com -tls1_1", false, "",
                      "", "", "", ""},
        HandshakeCase{"Tls12WithoutSharedSuiteRefused", "tunnel.test",
                      "-servername example.com -tls1_2 -cipher AES128-SHA", false, "", "", "", "",
                      ""},
        HandshakeCase{"NoSharedGroupRefused", "tunnel.test",
                      "-servername example.com -groups ffdhe2048", false, "", "", "", "", ""},
        HandshakeCase{"NoSharedAlpnRefused", "tunnel.test", "-servername example.com -alpn spdy/3",
                      false, "", "", "", "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ServerConfigTest, LeafThatCannotBeMintedAbortsTheHandshakeWithAWarning) {
  struct Case {
    std::optional<std::string> fallback_host;
    std::string args;
    std::string host;
  };
  const Case cases[] = {
      {"tunnel.test", "-servername '*.example.com'", "*.example.com"},
      {std::nullopt, "-noservername", ""},
  };
  for (const auto& c : cases) {
    auto log_sink = std::make_shared<common::log::MemorySink>();
    common::log::set_sink(log_sink);
    auto [outcome, client] = handshake(c.fallback_host, c.args);
    common::log::set_sink(nullptr);

    EXPECT_FALSE(outcome.handshake_ok) << client;
    auto records = log_sink->records();
    ASSERT_EQ(records.size(), 1u) << c.args;
    EXPECT_EQ(records[0].level, common::log::Level::Warn);
    EXPECT_EQ(records[0].message, "failed to resolve a local leaf certificate");
    ASSERT_EQ(records[0].fields.size(), 2u);
    EXPECT_EQ(records[0].fields[0], (std::pair<std::string, std::string>{"host", c.host}));
    EXPECT_EQ(records[0].fields[1].first, "error");
    EXPECT_NE(records[0].fields[1].second.find("hostname is not valid for certificate issuance"),
              std::string::npos);
  }
}

TEST_F(ServerConfigTest, FallbackHostBelongsToEachConnection) {
  for (std::string host : {"first.test", "second.test", "first.test"}) {
    auto [outcome, client] = handshake(host, "-noservername -verify_return_error");
    ASSERT_TRUE(outcome.handshake_ok) << client;
    EXPECT_EQ(outcome.certificate, (*ca_->certified_key_for(host))->certificate()) << host;
    EXPECT_NE(client.find(" 0 s:CN = " + host + "\n"), std::string::npos) << client;
  }
}

TEST_F(ServerConfigTest, OneContextServesEveryTunnelOfACa) {
  auto again = ca_->server_config();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), config_.get());
  EXPECT_EQ(CertificateAuthority(*ca_).server_config()->get(), config_.get());
}

TEST_F(ServerConfigTest, FallbackHostThatCannotGetALeafIsRefusedBeforeTheHandshake) {
  SSL* ssl = SSL_new(config_->native_handle());
  ASSERT_TRUE(set_fallback_host(ssl, "first.test"));
  auto refused = set_fallback_host(ssl, "*.example.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CertificateErrorKind::InvalidHostname);
  EXPECT_EQ(refused.error().message(),
            "hostname is not valid for certificate issuance: wildcard certificates are not "
            "issued; request a concrete host");
  ASSERT_TRUE(set_fallback_host(ssl, "second.test"));
  SSL_free(ssl);
}

TEST_F(ServerConfigTest, ConnectionsKeepTheirCaAliveAfterEveryHandleIsGone) {
  SSL_CTX* ctx = config_->native_handle();
  SSL_CTX_up_ref(ctx);
  std::string ca_file = ca_->certificate_path().string();
  config_.reset();
  ca_.reset();

  OneShotTlsServer server(ctx, "tunnel.test");
  SSL_CTX_free(ctx);
  auto client =
      run("timeout 60 openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
          " -noservername -verify_return_error -CAfile " + quote(ca_file) + " </dev/null");
  EXPECT_TRUE(server.wait().handshake_ok) << client.output;
}

}  // namespace
}  // namespace tamberlow::tls_interceptor
