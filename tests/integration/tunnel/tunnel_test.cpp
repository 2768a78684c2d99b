// CONNECT tunnels through the engine on 127.0.0.1:0: curl against upstream servers of the test
// (an echo server over HTTP or HTTPS, openssl s_server, a server that speaks first), with the
// engine's CA trusted by the client and a second CA of the test trusted by the engine.

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"
#include "upstream_test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace tamberlow;
using namespace std::chrono_literals;
using test_support::CommandResult;
using test_support::spawn_command;
using test_support::Stderr;
using test_support::wait_command;
using traffic_model::ExchangeState;
using traffic_model::TrafficExchange;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Bounded to 30 seconds; the peers' diagnostics are not shown.
CommandResult run_command(std::vector<std::string> args) {
  return test_support::run_command(std::move(args), 30s, Stderr::discard);
}

// `openssl s_server -www` on a port it picks and reports; stopped by the destructor.
class OpensslServer {
 public:
  OpensslServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = spawn_command({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.string(),
                          "-key", key.string(), "-www"},
                         fds[1], Stderr::discard);
    close(fds[1]);
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.find('\n', out.find("ACCEPT")) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fds[0], POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      char buffer[256];
      const auto n = read(fds[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    output_ = fds[0];
    if (const auto at = out.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(out.substr(at + 17)));
    }
  }
  ~OpensslServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_command(pid_);
    }
    if (output_ >= 0) close(output_);
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::uint16_t port_ = 0;
};

// A server on 127.0.0.1:0 with its own thread.
class TestServer {
 public:
  TestServer() : acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  virtual ~TestServer() = default;
  std::uint16_t port() const { return port_; }

 protected:
  void run() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  virtual asio::awaitable<void> serve(tcp::socket socket) = 0;

  asio::io_context io_;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kToken);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Answers every request with "echo:" and the request's method, target and body; over TLS when
// given a certificate and key. The status line has the request's version, or the one an
// X-Answer-Version header names (10 or 11).
class EchoServer final : public TestServer {
 public:
  explicit EchoServer(std::optional<std::pair<std::string, std::string>> tls = std::nullopt) {
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->first));
      tls_->use_private_key(asio::buffer(tls->second), asio::ssl::context::pem);
    }
    run();
  }
  ~EchoServer() override { stop(); }

 private:
  template <typename Stream>
  static asio::awaitable<void> answer(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [ec, n] = co_await http::async_read(stream, buffer, request, kToken);
      if (ec) co_return;
      const auto wanted = request.find("x-answer-version");
      const unsigned version =
          wanted == request.end() ? request.version() : (wanted->value() == "10" ? 10u : 11u);
      http::response<http::string_body> response(http::status::ok, version);
      response.set(http::field::content_type, "text/plain");
      response.body() = "echo:" + std::string(request.method_string()) + " " +
                        std::string(request.target()) + " " + request.body();
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, response, kToken);
      if (wec || !request.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) override {
    if (!tls_) {
      co_await answer(socket);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kToken);
    if (!ec) co_await answer(stream);
  }

  std::optional<asio::ssl::context> tls_;
};

// Speaks first ("hello\r\n"), then reads to the client's end of stream, answers "got:" and
// everything it read, and closes.
class BannerServer final : public TestServer {
 public:
  BannerServer() { run(); }
  ~BannerServer() override { stop(); }

 private:
  asio::awaitable<void> serve(tcp::socket socket) override {
    auto [wec, wn] =
        co_await asio::async_write(socket, asio::buffer(std::string("hello\r\n")), kToken);
    if (wec) co_return;
    std::string received;
    auto [rec, rn] = co_await asio::async_read(socket, asio::dynamic_buffer(received), kToken);
    if (rec != asio::error::eof) co_return;
    const std::string reply = "got:" + received;
    co_await asio::async_write(socket, asio::buffer(reply), kToken);
  }
};

// A blocking client socket for the raw cases.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // A proxy that never closes fails the test instead of hanging it.
    const timeval limit{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // A TLS handshake inside the tunnel, trusting `ca_file` for `host`.
  boost::system::error_code start_tls(const std::string& ca_file, const std::string& host) {
    tls_context_.load_verify_file(ca_file);
    tls_.emplace(socket_, tls_context_);
    tls_->set_verify_mode(asio::ssl::verify_peer);
    tls_->set_verify_callback(asio::ssl::host_name_verification(host));
    SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str());
    boost::system::error_code ec;
    tls_->handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }
  // How a read over TLS ended.
  boost::system::error_code tls_read_error() {
    char byte = 0;
    boost::system::error_code ec;
    tls_->read_some(asio::buffer(&byte, 1), ec);
    return ec;
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void half_close() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Reads up to and including `delimiter`; what came after it stays for the next read.
  std::string read_until(std::string_view delimiter) {
    boost::system::error_code ec;
    const auto n = asio::read_until(socket_, asio::dynamic_buffer(pending_), delimiter, ec);
    if (ec) return "<" + ec.message() + ">";
    std::string line = pending_.substr(0, n);
    pending_.erase(0, n);
    return line;
  }
  std::string read_to_end() {
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(pending_), ec);
    return std::exchange(pending_, {});
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  asio::ssl::context tls_context_{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  std::string pending_;
};

// Keeps the engine's log lines, so that tests can tell which were written.
class RecordingSink final : public common::log::Sink {
 public:
  bool enabled(common::log::Level level, std::string_view target) const override {
    return level >= common::log::Level::Debug && target == proxy_core::kEngineLog;
  }
  void write(const common::log::Event& event) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(event.message);
  }
  bool contains(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return std::any_of(messages_.begin(), messages_.end(),
                       [&](const auto& message) { return message.starts_with(prefix); });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

struct Certificate {
  std::shared_ptr<X509> x509;
  std::string subject_cn() const { return name_cn(X509_get_subject_name(x509.get())); }
  std::string issuer_cn() const { return name_cn(X509_get_issuer_name(x509.get())); }
  std::string der() const {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x509.get(), &out);
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return bytes;
  }
  static std::string name_cn(X509_NAME* name) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof(text));
    return text;
  }
};

// Every PEM certificate in `text`, in order.
std::vector<Certificate> parse_certificates(const std::string& text) {
  std::vector<Certificate> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.push_back({std::shared_ptr<X509>(cert, &X509_free)});
  }
  return out;
}

class TunnelTest : public test_support::EngineSuite {
 protected:
  TunnelTest() : EngineSuite("tunnel") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    auto ca = tls_interceptor::CertificateAuthority::load_or_create(root() / "ca");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    write_file(ca_pem(), ca_->certificate_pem());
    // The upstream servers' own CA, trusted by the engine only.
    auto upstream_ca =
        tls_interceptor::CertificateAuthority::load_or_create(root() / "upstream-ca");
    ASSERT_TRUE(upstream_ca) << upstream_ca.error().message();
    upstream_ca_ = *upstream_ca;
    write_file(upstream_ca_pem(), upstream_ca_->certificate_pem());
    auto leaf = upstream_ca_->issue_certificate("localhost");
    ASSERT_TRUE(leaf) << leaf.error().message();
    upstream_leaf_ = *leaf;
    write_file(root() / "upstream.crt", upstream_leaf_.certificate_pem);
    write_file(root() / "upstream.key", upstream_leaf_.private_key_pem);
    previous_sink_ = common::log::set_sink(log_);
  }

  void TearDown() override {
    EngineSuite::TearDown();
    common::log::set_sink(previous_sink_);
  }

  void start_engine(bool intercept, std::vector<std::string> tls_excluded = {}) {
    settings_.tls.intercept_https = intercept;
    settings_.tls.excluded_hosts = std::move(tls_excluded);
    proxy_core::EngineStartArgs args;
    args.certificate_authority = ca_;
    args.trust_bundle = upstream_ca_pem();
    launch(std::move(args));
  }

  std::filesystem::path ca_pem() const { return root() / "ca.pem"; }
  std::filesystem::path upstream_ca_pem() const { return root() / "upstream-ca.pem"; }
  std::string body_file() const { return (root() / "curl-body").string(); }
  std::string received_body() const {
    std::ifstream in(body_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // curl through the proxy, the body to a file; standard output is what `format` writes.
  CommandResult curl(std::vector<std::string> extra, std::string format = "%{http_code}") {
    std::filesystem::remove(body_file());
    std::vector<std::string> args{"curl", "-s",        "-S", "-x",  proxy(),
                                  "-o",   body_file(), "-w", format};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_command(args);
  }

  // The chain the client was shown for an HTTPS URL through the proxy.
  std::vector<Certificate> chain_seen(const std::string& url, const std::filesystem::path& ca) {
    auto result = curl({"--http1.1", "--cacert", ca.string(), url}, "%{certs}");
    EXPECT_EQ(result.exit_code, 0) << url;
    return parse_certificates(result.out);
  }

  // A raw client whose CONNECT to `authority` was answered; the established head is checked.
  std::unique_ptr<RawClient> open_tunnel(const std::string& authority) {
    auto client = std::make_unique<RawClient>(port_);
    client->send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    const auto head = common::ascii_lower(client->read_until("\r\n\r\n"));
    EXPECT_TRUE(head.starts_with("http/1.1 200 ")) << head;
    EXPECT_NE(head.find("\r\nproxy-agent: tamberlow\r\n"), std::string::npos) << head;
    return client;
  }

  std::pair<std::string, std::string> upstream_tls() const {
    return {upstream_leaf_.certificate_pem, upstream_leaf_.private_key_pem};
  }

  std::optional<tls_interceptor::CertificateAuthority> ca_;
  std::optional<tls_interceptor::CertificateAuthority> upstream_ca_;
  tls_interceptor::IssuedCertificate upstream_leaf_;
  std::shared_ptr<RecordingSink> log_ = std::make_shared<RecordingSink>();
  std::shared_ptr<common::log::Sink> previous_sink_;
};

struct InterceptCase {
  const char* name;
  const char* curl_option;
  const char* alpn;
  traffic_model::ExchangeProtocol protocol;
};

class InterceptedHttpsTest : public TunnelTest,
                             public ::testing::WithParamInterface<InterceptCase> {};

TEST_P(InterceptedHttpsTest, IsDecryptedForwardedAndRecordedWithItsTlsFacts) {
  EchoServer upstream(upstream_tls());
  start_engine(true);
  const auto url = "https://localhost:" + std::to_string(upstream.port()) + "/echo?q=1";

  auto result =
      curl({GetParam().curl_option, "--cacert", ca_pem().string(), "--data-binary", "ping", url});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");
  EXPECT_EQ(received_body(), "echo:POST /echo?q=1 ping");

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& exchange = exchanges[0];
  EXPECT_EQ(exchange.state, ExchangeState::Completed);
  EXPECT_EQ(exchange.protocol, GetParam().protocol);
  EXPECT_EQ(exchange.request.scheme, "https");
  EXPECT_EQ(exchange.request.host, "localhost");
  EXPECT_EQ(exchange.request.port, upstream.port());
  EXPECT_EQ(exchange.request.path, "/echo");
  ASSERT_TRUE(exchange.tls);
  EXPECT_TRUE(exchange.tls->intercepted);
  EXPECT_EQ(exchange.tls->sni, "localhost");
  EXPECT_EQ(exchange.tls->version, "TLSv1_3");
  EXPECT_EQ(exchange.tls->cipher_suite, "TLS13_AES_256_GCM_SHA384");
  EXPECT_EQ(exchange.tls->alpn, GetParam().alpn);
  EXPECT_FALSE(exchange.tls->certificate);
  EXPECT_EQ(stored_body(exchange.request.body), "ping");
  ASSERT_TRUE(exchange.response);
  EXPECT_EQ(stored_body(exchange.response->body), "echo:POST /echo?q=1 ping");
}

INSTANTIATE_TEST_SUITE_P(Tunnels, InterceptedHttpsTest,
                         ::testing::Values(InterceptCase{"Http1", "--http1.1", "http/1.1",
                                                         traffic_model::ExchangeProtocol::Http1},
                                           InterceptCase{"Http2", "--http2", "h2",
                                                         traffic_model::ExchangeProtocol::Http2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The response is recorded with the version the origin answered with, whatever the client spoke.
struct VersionCase {
  const char* name;
  const char* answer_version;  // of the echo server; none: nginx, which offers h2
  const char* recorded;
};

class RecordedResponseVersion : public TunnelTest,
                                public ::testing::WithParamInterface<VersionCase> {};

TEST_P(RecordedResponseVersion, IsTheVersionTheOriginAnsweredWith) {
  const auto& c = GetParam();
  std::optional<EchoServer> echo;
  std::optional<proxy_core::testing::NginxOrigin> nginx;
  std::uint16_t port = 0;
  if (c.answer_version) {
    echo.emplace(upstream_tls());
    port = echo->port();
  } else {
    nginx.emplace(proxy_core::testing::NginxOrigin::Options{
        proxy_core::testing::Leaf{upstream_leaf_.certificate_pem, upstream_leaf_.private_key_pem}});
    port = nginx->port();
  }
  start_engine(true);
  std::vector<std::string> args{"--http1.1", "--cacert", ca_pem().string()};
  if (c.answer_version) {
    args.insert(args.end(), {"-H", std::string("X-Answer-Version: ") + c.answer_version});
  }
  args.push_back("https://localhost:" + std::to_string(port) + (echo ? "/echo" : "/hello"));
  auto result = curl(args);
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.http_version, "HTTP/1.1");
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(exchanges[0].response->http_version, c.recorded);
}

INSTANTIATE_TEST_SUITE_P(Origins, RecordedResponseVersion,
                         ::testing::Values(VersionCase{"Http10", "10", "HTTP/1.0"},
                                           VersionCase{"Http11", "11", "HTTP/1.1"},
                                           VersionCase{"Http2", nullptr, "HTTP/2.0"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TunnelTest, ServerNameOtherThanTheConnectHostGetsItsLeafWhileTheRecordKeepsTheTarget) {
  EchoServer upstream(upstream_tls());
  start_engine(true);
  const auto port = std::to_string(upstream.port());

  // The tunnel goes to 127.0.0.1 while the client's hello names localhost.
  auto result =
      curl({"--http1.1", "--cacert", ca_pem().string(), "--connect-to",
            "localhost:" + port + ":127.0.0.1:" + port, "https://localhost:" + port + "/"},
           "%{certs}");
  ASSERT_EQ(result.exit_code, 0);
  const auto chain = parse_certificates(result.out);
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].subject_cn(), "localhost");
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_TRUE(exchanges[0].tls);
  EXPECT_EQ(exchanges[0].tls->sni, "127.0.0.1");
}

TEST_F(TunnelTest, TlsTwelveClientGetsItsVersionAndSuiteNamesRecorded) {
  EchoServer upstream(upstream_tls());
  start_engine(true);
  const auto url = "https://localhost:" + std::to_string(upstream.port()) + "/";

  auto result = curl({"--http1.1", "--tls-max", "1.2", "--cacert", ca_pem().string(), url});
  ASSERT_EQ(result.exit_code, 0);
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  ASSERT_TRUE(exchanges[0].tls);
  EXPECT_EQ(exchanges[0].tls->version, "TLSv1_2");
  EXPECT_EQ(exchanges[0].tls->cipher_suite, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
}

TEST_F(TunnelTest, EachHostGetsOneLeafFromTheCaAndKeepsItAcrossTunnels) {
  EchoServer upstream(upstream_tls());
  start_engine(true);
  const auto port = std::to_string(upstream.port());
  const auto by_name = chain_seen("https://localhost:" + port + "/", ca_pem());
  const auto by_name_again = chain_seen("https://localhost:" + port + "/", ca_pem());
  // curl sends no server name for an address: the leaf is made for the tunnel's target.
  const auto by_address = chain_seen("https://127.0.0.1:" + port + "/", ca_pem());
  ASSERT_EQ(by_name.size(), 1u);
  ASSERT_EQ(by_name_again.size(), 1u);
  ASSERT_EQ(by_address.size(), 1u);

  EXPECT_EQ(by_name[0].subject_cn(), "localhost");
  EXPECT_EQ(by_address[0].subject_cn(), "127.0.0.1");
  EXPECT_EQ(by_name[0].issuer_cn(), tls_interceptor::kCaCommonName);
  EXPECT_EQ(by_address[0].issuer_cn(), tls_interceptor::kCaCommonName);
  EXPECT_EQ(by_name[0].der(), by_name_again[0].der());
  EXPECT_NE(by_name[0].der(), by_address[0].der());
}

struct RelayCase {
  const char* name;
  bool intercept;
  std::vector<std::string> tls_excluded;
};

class UntouchedTlsTest : public TunnelTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(UntouchedTlsTest, BytesAreRelayedAndTheUpstreamCertificateIsSeenWithoutARecord) {
  OpensslServer upstream(root() / "upstream.crt", root() / "upstream.key");
  ASSERT_NE(upstream.port(), 0);
  start_engine(GetParam().intercept, GetParam().tls_excluded);

  const auto chain =
      chain_seen("https://localhost:" + std::to_string(upstream.port()) + "/", upstream_ca_pem());
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].der(), std::string(upstream_leaf_.certificate_der.begin(),
                                        upstream_leaf_.certificate_der.end()));
  // The server's own status page came back through the tunnel.
  EXPECT_NE(received_body().find("Ciphers supported in s_server binary"), std::string::npos);
  EXPECT_EQ(session_exchange_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tunnels, UntouchedTlsTest,
    ::testing::Values(RelayCase{"InterceptionOff", false, {}},
                      RelayCase{"HostExcludedFromInterception", true, {"localhost"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class SilentClientTest : public TunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentClientTest, IsRelayedOnceTheSniffWindowPassesAndHalfClosesCleanly) {
  BannerServer upstream;
  start_engine(GetParam());
  auto client = open_tunnel("127.0.0.1:" + std::to_string(upstream.port()));

  // The server speaks first; it is reached only when the client stayed silent for the window.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(client->read_until("\r\n"), "hello\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1900ms);

  client->send("bye");
  client->half_close();
  EXPECT_EQ(client->read_to_end(), "got:bye");
  EXPECT_EQ(session_exchange_count(), 0u);
}

// A client that never sends would hold its connection slot for as long as the tunnel lasts.
TEST_P(SilentClientTest, IsClosedAfterTheIdleTimeOutWhileTheServerStillSpeaksFirst) {
  BannerServer upstream;
  settings_.proxy.idle_timeout_secs = 3;
  start_engine(GetParam());
  const auto before = std::chrono::steady_clock::now();
  auto client = open_tunnel("127.0.0.1:" + std::to_string(upstream.port()));

  EXPECT_EQ(client->read_until("\r\n"), "hello\r\n");
  // The end of the stream, not the client's own 10 s receive limit.
  EXPECT_EQ(client->read_to_end(), "");
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 9s);
  EXPECT_TRUE(log_->contains("CONNECT tunnel closed: the client sent nothing"));
}

INSTANTIATE_TEST_SUITE_P(Tunnels, SilentClientTest, ::testing::Bool(), [](const auto& param_info) {
  return std::string(param_info.param ? "InterceptionOn" : "InterceptionOff");
});

struct OpaqueCase {
  const char* name;
  std::string bytes;
};

class OpaqueBytesTest : public TunnelTest, public ::testing::WithParamInterface<OpaqueCase> {};

// Sniffed bytes reach the target first and whole, whatever protocol they turn out not to be.
TEST_P(OpaqueBytesTest, AreRelayedUnrecordedWithTheSniffedBytesFirst) {
  BannerServer upstream;
  start_engine(true);
  auto client = open_tunnel("127.0.0.1:" + std::to_string(upstream.port()));
  client->send(GetParam().bytes);
  client->half_close();
  EXPECT_EQ(client->read_to_end(), "hello\r\ngot:" + GetParam().bytes);
  EXPECT_EQ(session_exchange_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Tunnels, OpaqueBytesTest,
    ::testing::Values(OpaqueCase{"HttpTwoPriorKnowledge", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
                      OpaqueCase{"LowerCaseMethod", "get / HTTP/1.1\r\n\r\n"},
                      OpaqueCase{"UnknownMethod", "GETX / HTTP/1.1\r\n\r\n"},
                      OpaqueCase{"TlsRecordOfAnUnknownVersion",
                                 std::string("\x16\x03\x05\x00\x01", 5)},
                      OpaqueCase{"SslTwoHello", std::string("\x80\x2e\x01\x03\x01", 5)}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Megabytes each way, so that the relay moves them in many rounds, partial writes included.
TEST_F(TunnelTest, LargeOpaqueStreamsAreRelayedWholeBothWays) {
  BannerServer upstream;
  start_engine(false);
  auto client = open_tunnel("127.0.0.1:" + std::to_string(upstream.port()));
  std::string bytes(6 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  // Opaque from its first byte, so nothing waits for the sniff window.
  bytes[0] = '\x80';
  client->send(bytes);
  client->half_close();
  const std::string received = client->read_to_end();
  const std::string expected = "hello\r\ngot:" + bytes;
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "the relayed bytes differ";
}

class PlainTunnelTest : public TunnelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PlainTunnelTest, PlainHttpThroughATunnelIsServedAndRecordedAsHttp) {
  EchoServer upstream;
  start_engine(GetParam());
  const auto url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/plain?x=2";

  auto result = curl({"-p", url});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "200");
  EXPECT_EQ(received_body(), "echo:GET /plain?x=2 ");

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.scheme, "http");
  EXPECT_EQ(exchanges[0].request.port, upstream.port());
  EXPECT_EQ(exchanges[0].request.path, "/plain");
  EXPECT_FALSE(exchanges[0].tls);
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(stored_body(exchanges[0].response->body), "echo:GET /plain?x=2 ");
}

INSTANTIATE_TEST_SUITE_P(Tunnels, PlainTunnelTest, ::testing::Bool(), [](const auto& param_info) {
  return std::string(param_info.param ? "InterceptionOn" : "InterceptionOff");
});

TEST_F(TunnelTest, NestedConnectIsRefusedInsideATunnelAndNothingIsRecorded) {
  start_engine(false);
  auto client = open_tunnel("alpha.test:80");
  client->send("CONNECT beta.test:443 HTTP/1.1\r\nHost: beta.test:443\r\n\r\n");
  const auto head = common::ascii_lower(client->read_until("\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("http/1.1 400 ")) << head;
  EXPECT_NE(head.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_EQ(client->read_until("\n"), "Tamberlow: nested CONNECT is not supported\n");
  EXPECT_EQ(session_exchange_count(), 0u);
}

TEST_F(TunnelTest, ClientRejectingTheCaFailsAloneAndTheProxyKeepsServing) {
  EchoServer upstream(upstream_tls());
  start_engine(true);
  const auto url = "https://localhost:" + std::to_string(upstream.port()) + "/";

  // Without the local CA in its trust store: a certificate problem.
  auto refused = curl({"--http1.1", url});
  EXPECT_EQ(refused.exit_code, 60);
  // The proxy sees the handshake fail only after curl has given up and left.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!log_->contains("downstream TLS handshake failed") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log_->contains("downstream TLS handshake failed"));

  auto served = curl({"--http1.1", "--cacert", ca_pem().string(), url});
  ASSERT_EQ(served.exit_code, 0);
  EXPECT_EQ(received_body(), "echo:GET / ");
  EXPECT_EQ(finished_exchanges(1).size(), 1u);
  EXPECT_EQ(session_exchange_count(), 1u);
}

class ShutdownTest : public TunnelTest, public ::testing::WithParamInterface<bool> {};

// Shutdown ends a tunnel at once, the raw relay and the served TLS connection alike, without
// a log line and without waiting out the drain time.
TEST_P(ShutdownTest, DropsARunningTunnelAtOnceAndQuietly) {
  const bool intercepted = GetParam();
  BannerServer upstream;
  start_engine(intercepted);
  auto client =
      open_tunnel((intercepted ? "localhost:" : "127.0.0.1:") + std::to_string(upstream.port()));
  if (intercepted) {
    ASSERT_FALSE(client->start_tls(ca_pem().string(), "localhost"));
  } else {
    ASSERT_EQ(client->read_until("\r\n"), "hello\r\n");
  }

  stop_engine();
  if (intercepted) {
    const auto ended = client->tls_read_error();
    // Dropped, not closed gracefully: an end without close_notify, or a reset when the
    // proxy's side still held unread bytes.
    EXPECT_TRUE(ended == asio::error::eof || ended == asio::ssl::error::stream_truncated ||
                ended == asio::error::connection_reset)
        << ended.message();
  } else {
    EXPECT_EQ(client->read_to_end(), "");
  }
  EXPECT_FALSE(log_->contains("timed out waiting for active proxy connections"));
  EXPECT_FALSE(log_->contains("CONNECT tunnel"));
  EXPECT_FALSE(log_->contains("intercepted connection ended"));
}

INSTANTIATE_TEST_SUITE_P(Tunnels, ShutdownTest, ::testing::Bool(), [](const auto& param_info) {
  return std::string(param_info.param ? "InterceptedTls" : "RawRelay");
});

}  // namespace
