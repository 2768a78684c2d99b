#include "tamberlow/proxy_core/upstream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "tamberlow/proxy_core/target.hpp"
#include "upstream/upstream_internal.hpp"
#include "upstream_test_support.hpp"

namespace tamberlow::proxy_core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::Blackhole;
using testing::Digest;
using testing::feed_pattern;
using testing::get;
using testing::NginxOrigin;
using testing::OpensslServer;
using testing::TestCa;
using testing::TestOrigin;

constexpr std::uint64_t k50MiB = 50ull * 1024 * 1024;

template <class T>
T run(asio::io_context& io, Awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  // A pooled HTTP/2 connection keeps reading, so the executor never runs out of work.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// Runs the loop until `done` holds, for at most a minute; whether it does.
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  return done();
}

struct Fetched {
  unsigned status = 0;
  std::string body;
  Digest digest;
  bool tls = false;
  bool verified = false;
  bool reused = false;
  bool resumed = false;
  UpstreamProtocol protocol = UpstreamProtocol::Http11;
  std::size_t chunks = 0;
};

// Sends and reads the whole response body; with `keep_body` false only its digest is kept.
Awaitable<std::expected<Fetched, UpstreamError>> fetch(const HttpClient& client,
                                                       UpstreamRequest request,
                                                       bool keep_body = true) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  Fetched fetched;
  fetched.status = response->status;
  fetched.tls = response->tls;
  fetched.verified = response->tls_verified;
  fetched.reused = response->reused_connection;
  fetched.resumed = response->tls_resumed;
  fetched.protocol = response->protocol;
  for (;;) {
    auto chunk = co_await response->body->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) break;
    ++fetched.chunks;
    fetched.digest.update(**chunk);
    if (keep_body) fetched.body += **chunk;
  }
  co_return fetched;
}

std::string pattern_digest(std::uint64_t size) {
  Digest digest;
  for (std::uint64_t at = 0; at < size; at += 64 * 1024) {
    digest.update(testing::pattern_chunk(at, std::min<std::uint64_t>(size - at, 64 * 1024)));
  }
  return std::to_string(size) + " " + digest.hex();
}

class FakeResolver final : public UpstreamResolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<std::string>> table) {
    for (auto& [name, addresses] : table) {
      for (auto& address : addresses) table_[name].push_back(asio::ip::make_address(address));
    }
  }
  Awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve(
      std::string host) override {
    ++calls;
    auto it = table_.find(host);
    if (it == table_.end()) co_return std::unexpected("no such host " + host);
    co_return it->second;
  }
  std::atomic<int> calls{0};

 private:
  std::map<std::string, std::vector<asio::ip::address>> table_;
};

class ManualSteadyClock {
 public:
  SteadyClockFn fn() {
    return [this] { return base_ + offset_.load(); };
  }
  void advance(std::chrono::seconds by) { offset_ = offset_.load() + by; }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> offset_{std::chrono::steady_clock::duration{}};
};

// A client trusting only the test CA, resolving names through a table.
class UpstreamClientTest : public ::testing::Test {
 protected:
  UpstreamClient make_client(std::map<std::string, std::vector<std::string>> names = {},
                             std::function<void(UpstreamClientOptions&)> adjust = {}) {
    UpstreamClientOptions options;
    options.trust.bundle_path = "/dev/null";
    options.trust.additional_roots = {ca_.der()};
    options.connect_timeout = 5s;
    options.io_timeout = 20s;
    resolver_ = std::make_shared<FakeResolver>(std::move(names));
    options.resolver = resolver_;
    if (adjust) adjust(options);
    auto client = UpstreamClient::build(io_.get_executor(), std::move(options));
    if (!client) throw std::runtime_error(client.error().to_string());
    return std::move(*client);
  }

  TestCa ca_;
  asio::io_context io_;
  std::shared_ptr<FakeResolver> resolver_;
};

// --- transfers over plain HTTP/1.1 and over TLS ---

class UpstreamTransfer : public UpstreamClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  UpstreamTransfer() {
    TestOrigin::Options options;
    if (GetParam()) options.tls = ca_.issue("DNS:origin.test");
    origin_ = std::make_unique<TestOrigin>(std::move(options));
    client_.emplace(make_client({{"origin.test", {"127.0.0.1"}}}));
  }
  std::string url(std::string_view path) const {
    return std::string(GetParam() ? "https" : "http") +
           "://origin.test:" + std::to_string(origin_->port()) + std::string(path);
  }

  std::unique_ptr<TestOrigin> origin_;
  std::optional<UpstreamClient> client_;
};

TEST_P(UpstreamTransfer, GetsAResponseAndSaysHowItWasSecured) {
  auto fetched = run(io_, fetch(client_->general(), get(url("/hello"))));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->status, 200u);
  EXPECT_EQ(fetched->body, "hello");
  EXPECT_EQ(fetched->tls, GetParam());
  EXPECT_EQ(fetched->verified, GetParam());
  if (GetParam()) {
    EXPECT_EQ(origin_->sni_seen(), std::vector<std::string>{"origin.test"});
  }
}

TEST_P(UpstreamTransfer, HeadResponseHasNoBodyAndKeepsTheConnection) {
  auto head = get(url("/hello"));
  head.method = "HEAD";
  auto fetched = run(io_, fetch(client_->general(), std::move(head)));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->status, 200u);
  EXPECT_EQ(fetched->body, "");
  // The connection goes back to its pool from a task the fetch's end leaves queued.
  ASSERT_TRUE(run_until(io_, [&] { return client_->general().idle_connections(url("")) == 1; }))
      << "the connection was not pooled after the HEAD response";
  auto again = run(io_, fetch(client_->general(), get(url("/hello"))));
  ASSERT_TRUE(again) << again.error().render();
  EXPECT_EQ(again->body, "hello");
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(origin_->serving_connections(), 1u);
}

TEST_P(UpstreamTransfer, StreamsA50MiBChunkedPostFedByTheCaller) {
  auto channel = std::make_shared<RequestBodyChannel>(io_.get_executor(), 4);
  UpstreamRequest request;
  request.method = "POST";
  request.uri = url("/digest");
  request.body = channel;
  asio::co_spawn(io_, feed_pattern(channel, k50MiB), asio::detached);
  auto fetched = run(io_, fetch(client_->general(), std::move(request)));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->body, pattern_digest(k50MiB));
}

TEST_P(UpstreamTransfer, StreamsAPostWithContentLength) {
  auto channel = std::make_shared<RequestBodyChannel>(io_.get_executor());
  UpstreamRequest request;
  request.method = "POST";
  request.uri = url("/digest");
  request.headers.set(http::field::content_length, "300000");
  request.body = channel;
  asio::co_spawn(io_, feed_pattern(channel, 300000), asio::detached);
  auto fetched = run(io_, fetch(client_->general(), std::move(request)));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->body, pattern_digest(300000));
}

TEST_P(UpstreamTransfer, StreamsA50MiBResponseChunkByChunk) {
  auto fetched =
      run(io_, fetch(client_->general(), get(url("/bytes/" + std::to_string(k50MiB))), false));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->digest.size(), k50MiB);
  EXPECT_EQ(std::to_string(k50MiB) + " " + fetched->digest.hex(), pattern_digest(k50MiB));
  // Reads fill whole buffers, not a few hundred bytes each.
  EXPECT_LT(fetched->chunks, k50MiB / 4096);
}

// An upload that takes longer than the I/O time-out succeeds while every write makes progress;
// once a request is written, a server that never answers still times out.
TEST_P(UpstreamTransfer, ResponseHeadDeadlineStartsOnceTheRequestIsWritten) {
  // Slow for 4 s at 8 MiB/s: the writer never waits long for room, but cannot be done before
  // the origin speeds up, since the socket buffers hold only a few MiB of the rest.
  constexpr std::uint64_t kBody = 48ull * 1024 * 1024;
  TestOrigin::Options options{.hold_until = 1000,
                              .slow_for = 4s,
                              .read_rate = 8ull * 1024 * 1024,
                              .receive_buffer = 128 * 1024};
  if (GetParam()) options.tls = ca_.issue("DNS:origin.test");
  TestOrigin slow(std::move(options));
  auto client = make_client({{"origin.test", {"127.0.0.1"}}},
                            [](UpstreamClientOptions& o) { o.io_timeout = 3s; });
  const auto base =
      std::string(GetParam() ? "https" : "http") + "://origin.test:" + std::to_string(slow.port());

  auto channel = std::make_shared<RequestBodyChannel>(io_.get_executor(), 4);
  UpstreamRequest upload;
  upload.method = "POST";
  upload.uri = base + "/digest";
  upload.body = channel;
  asio::co_spawn(io_, feed_pattern(channel, kBody), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  auto fetched = run(io_, fetch(client.general(), std::move(upload)));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->body, pattern_digest(kBody));
  // The fixture only shows the fault if the upload outlasted the time-out.
  EXPECT_GT(std::chrono::steady_clock::now() - started, 4s);

  auto silent = run(io_, fetch(client.general(), get(base + "/hold")));
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().text.find("reading the response head"), std::string::npos)
      << silent.error().render();
  EXPECT_NE(silent.error().text.find("timeout"), std::string::npos) << silent.error().render();
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, UpstreamTransfer, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Tls" : "Plain"; });

// A new connection resumes the destination's last session, and only that destination's: a
// session is never offered to another name on the same address.
TEST_F(UpstreamClientTest, NewConnectionsResumeTheirDestinationsTlsSession) {
  TestOrigin origin({.tls = ca_.issue("DNS:origin.test,DNS:other.test")});
  auto client = make_client({{"origin.test", {"127.0.0.1"}}, {"other.test", {"127.0.0.1"}}});
  auto closing = [&](std::string host) {
    auto request = get("https://" + host + ":" + std::to_string(origin.port()) + "/hello");
    request.headers.set(http::field::connection, "close");
    return request;
  };
  struct Step {
    const char* host;
    bool resumed;
  };
  for (const Step step : {Step{"origin.test", false}, Step{"origin.test", true},
                          Step{"other.test", false}, Step{"origin.test", true}}) {
    auto fetched = run(io_, fetch(client.general(), closing(step.host)));
    ASSERT_TRUE(fetched) << fetched.error().render();
    EXPECT_EQ(fetched->resumed, step.resumed) << step.host;
    EXPECT_TRUE(fetched->verified) << step.host;
    EXPECT_FALSE(fetched->reused) << step.host;
  }
  EXPECT_EQ(origin.connections(), 4u);
}

// --- against nginx ---

class NginxTransfer : public UpstreamClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  NginxTransfer() {
    NginxOrigin::Options options;
    if (GetParam()) options.tls = ca_.issue("DNS:origin.test");
    nginx_ = std::make_unique<NginxOrigin>(std::move(options));
    client_.emplace(make_client({{"origin.test", {"127.0.0.1"}}}));
  }
  std::string url(std::string_view path) const {
    return std::string(nginx_->scheme()) + "://origin.test:" + std::to_string(nginx_->port()) +
           std::string(path);
  }

  std::unique_ptr<NginxOrigin> nginx_;
  std::optional<UpstreamClient> client_;
};

TEST_P(NginxTransfer, GetsTwiceOverOneKeptAliveConnection) {
  for (int i = 0; i < 2; ++i) {
    auto fetched = run(io_, fetch(client_->general(), get(url("/hello"))));
    ASSERT_TRUE(fetched) << fetched.error().render();
    EXPECT_EQ(fetched->status, 200u);
    EXPECT_EQ(fetched->body, "hello");
    EXPECT_EQ(fetched->tls, GetParam());
    EXPECT_EQ(fetched->verified, GetParam());
    EXPECT_EQ(fetched->reused, i > 0);
  }
  const auto log = nginx_->access_log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);
}

TEST_P(NginxTransfer, StreamsA50MiBChunkedPost) {
  auto channel = std::make_shared<RequestBodyChannel>(io_.get_executor(), 4);
  UpstreamRequest request;
  request.method = "POST";
  request.uri = url("/upload");
  request.body = channel;
  asio::co_spawn(io_, feed_pattern(channel, k50MiB), asio::detached);
  auto fetched = run(io_, fetch(client_->general(), std::move(request)));
  ASSERT_TRUE(fetched) << fetched.error().render();
  ASSERT_EQ(fetched->status, 200u);
  // nginx answers with the file it kept the body in.
  EXPECT_EQ(testing::digest_of_file(fetched->body), pattern_digest(k50MiB));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, NginxTransfer, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Tls" : "Plain"; });

TEST_F(UpstreamClientTest, HandshakeClientSpeaksHttp11ToAServerOfferingH2) {
  NginxOrigin nginx({.tls = ca_.issue("DNS:origin.test")});
  auto client = make_client({{"origin.test", {"127.0.0.1"}}});
  auto fetched = run(
      io_,
      fetch(client.http1(), get("https://origin.test:" + std::to_string(nginx.port()) + "/hello")));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->protocol, UpstreamProtocol::Http11);
  EXPECT_EQ(fetched->body, "hello");
}

struct NginxTlsCase {
  std::string name;
  // Unset: nginx speaks plain HTTP on the port the URL says is https.
  std::optional<std::string> san;
  bool trusted_issuer;
  std::string expected_text;
};

class NginxTlsFailure : public UpstreamClientTest,
                        public ::testing::WithParamInterface<NginxTlsCase> {};

TEST_P(NginxTlsFailure, GivesTheTlsKindAndSendsNoRequest) {
  const auto& c = GetParam();
  TestCa stranger("Nobody Trusts This Root");
  NginxOrigin::Options options;
  if (c.san) options.tls = (c.trusted_issuer ? ca_ : stranger).issue(*c.san);
  NginxOrigin nginx(std::move(options));
  auto client = make_client({{"origin.test", {"127.0.0.1"}}});
  auto fetched =
      run(io_, fetch(client.general(),
                     get("https://origin.test:" + std::to_string(nginx.port()) + "/hello")));
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().text.find(c.expected_text), std::string::npos)
      << fetched.error().render();
  EXPECT_EQ(classify_upstream_error(fetched.error()).kind(), ProxyErrorKind::Tls)
      << fetched.error().render();
  for (const auto& line : nginx.access_log()) EXPECT_NE(line.status, 200u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NginxTlsFailure,
    ::testing::Values(
        NginxTlsCase{"UntrustedIssuer", "DNS:origin.test", false,
                     "self-signed certificate in certificate chain"},
        NginxTlsCase{"CertificateForAnotherName", "DNS:other.test", true, "hostname mismatch"},
        NginxTlsCase{"PlainHttpOnTheTlsPort", std::nullopt, true, "wrong version number"}),
    [](const auto& param_info) { return param_info.param.name; });

struct TlsVersionCase {
  std::string name;
  std::string server_flag;
  bool accepted;
};

class UpstreamTlsVersion : public UpstreamClientTest,
                           public ::testing::WithParamInterface<TlsVersionCase> {};

TEST_P(UpstreamTlsVersion, OnlyTls12And13AreSpoken) {
  const auto& c = GetParam();
  OpensslServer server(ca_.issue("DNS:origin.test"), c.server_flag);
  auto client = make_client({{"origin.test", {"127.0.0.1"}}});
  auto sent = [](const HttpClient& http, std::string uri) -> Awaitable<std::string> {
    auto response = co_await http.send(get(std::move(uri)));
    if (!response) co_return classify_upstream_error(response.error()).to_string();
    co_return response->tls_verified ? std::string("verified") : std::string("unverified");
  }(client.general(), "https://origin.test:" + std::to_string(server.port()) + "/");
  const auto outcome = run(io_, std::move(sent));
  if (c.accepted) {
    EXPECT_EQ(outcome, "verified");
  } else {
    EXPECT_TRUE(outcome.starts_with("TLS error: ")) << outcome;
    EXPECT_NE(outcome.find("protocol version"), std::string::npos) << outcome;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, UpstreamTlsVersion,
                         ::testing::Values(TlsVersionCase{"Tls11", "-tls1_1", false},
                                           TlsVersionCase{"Tls12", "-tls1_2", true},
                                           TlsVersionCase{"Tls13", "-tls1_3", true}),
                         [](const auto& param_info) { return param_info.param.name; });

// --- request bodies the client must not send as complete ---

TEST_F(UpstreamClientTest, BodyThatDoesNotMatchItsLengthOrIsAbandonedFails) {
  TestOrigin origin({});
  auto client = make_client();
  struct Case {
    std::string name;
    std::optional<std::string> content_length;
    std::uint64_t fed;
    bool abandon;
  };
  const std::vector<Case> cases = {
      {"shorter than its content-length", "1000", 10, false},
      {"longer than its content-length", "10", 1000, false},
      {"abandoned before its end", std::nullopt, 1000, true},
  };
  for (const auto& c : cases) {
    auto channel = std::make_shared<RequestBodyChannel>(io_.get_executor());
    UpstreamRequest request;
    request.method = "POST";
    request.uri = origin.base() + "/digest";
    if (c.content_length) request.headers.set(http::field::content_length, *c.content_length);
    request.body = channel;
    auto feed = [](std::shared_ptr<RequestBodyChannel> ch, std::uint64_t size,
                   bool abandon) -> Awaitable<void> {
      co_await ch->write(testing::pattern_chunk(0, size));
      if (abandon) {
        ch->abort();
      } else {
        co_await ch->finish();
      }
    }(channel, c.fed, c.abandon);
    asio::co_spawn(io_, std::move(feed), asio::detached);
    auto fetched = run(io_, fetch(client.general(), std::move(request)));
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_NE(fetched.error().render().find("request body"), std::string::npos)
        << c.name << ": " << fetched.error().render();
    EXPECT_EQ(classify_upstream_error(fetched.error()).kind(), ProxyErrorKind::Upstream) << c.name;
  }
  EXPECT_EQ(client.general().idle_connections(origin.base()), 0u);
}

// --- TLS verification ---

struct TlsFailureCase {
  std::string name;
  // Leaf SANs, whether the test CA signs it (else a CA nobody trusts), and its common name.
  std::string san;
  bool trusted_issuer;
  std::string common_name;
  // The host written in the URL: a name resolving to 127.0.0.1, or the address itself.
  std::string host;
  // The origin speaks plain HTTP on the port the URL says is https; it answers the ClientHello
  // with a 400 unless it just closes.
  bool plain_origin;
  bool closes_on_garbage;
  std::string expected_text;
};

class UpstreamTlsFailure : public UpstreamClientTest,
                           public ::testing::WithParamInterface<TlsFailureCase> {};

TEST_P(UpstreamTlsFailure, GivesTheTlsKind) {
  const auto& c = GetParam();
  TestCa stranger("Nobody Trusts This Root");
  TestOrigin::Options options;
  options.close_on_bad_request = c.closes_on_garbage;
  if (!c.plain_origin) {
    options.tls = (c.trusted_issuer ? ca_ : stranger).issue(c.san, c.common_name);
  }
  TestOrigin origin(std::move(options));
  auto client = make_client({{"origin.test", {"127.0.0.1"}}});
  auto fetched = run(io_, fetch(client.general(), get("https://" + c.host + ":" +
                                                      std::to_string(origin.port()) + "/hello")));
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().text.find(c.expected_text), std::string::npos)
      << fetched.error().render();
  auto classified = classify_upstream_error(fetched.error());
  EXPECT_EQ(classified.kind(), ProxyErrorKind::Tls) << classified.to_string();
  EXPECT_EQ(origin.requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamTlsFailure,
    ::testing::Values(
        // The stranger's root comes with the leaf, as servers usually send their chain.
        TlsFailureCase{"UntrustedIssuer", "DNS:origin.test", false, "origin.test", "origin.test",
                       false, false, "self-signed certificate in certificate chain"},
        TlsFailureCase{"CertificateForAnotherName", "DNS:other.test", true, "origin.test",
                       "origin.test", false, false, "hostname mismatch"},
        TlsFailureCase{"NameOnlyInTheCommonName", "", true, "origin.test", "origin.test", false,
                       false, "hostname mismatch"},
        TlsFailureCase{"AddressWithoutAnIpSan", "DNS:origin.test", true, "127.0.0.1", "127.0.0.1",
                       false, false, "IP address mismatch"},
        // OpenSSL's own words here say neither "tls" nor "certificate".
        TlsFailureCase{"PlainHttpOnTheTlsPort", "", true, "", "origin.test", true, false,
                       "wrong version number"},
        TlsFailureCase{"ServerClosesDuringTheHandshake", "", true, "", "origin.test", true, true,
                       "stream truncated"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(UpstreamClientTest, AddressLiteralIsCheckedAgainstIpSansWithoutSni) {
  TestOrigin origin({.tls = ca_.issue("IP:127.0.0.1")});
  auto client = make_client();
  auto fetched = run(io_, fetch(client.general(), get(origin.base() + "/hello")));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_TRUE(fetched->verified);
  EXPECT_TRUE(origin.sni_seen().empty());
  EXPECT_EQ(resolver_->calls.load(), 0);
}

TEST_F(UpstreamClientTest, TrustedIntermediateEndsTheChain) {
  TestCa intermediate("Tamberlow Test Intermediate", &ca_);
  TestOrigin origin({.tls = intermediate.issue("DNS:origin.test")});
  auto client = make_client({{"origin.test", {"127.0.0.1"}}}, [&](UpstreamClientOptions& options) {
    options.trust.additional_roots = {intermediate.der()};
  });
  auto fetched =
      run(io_, fetch(client.general(),
                     get("https://origin.test:" + std::to_string(origin.port()) + "/hello")));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_TRUE(fetched->verified);
}

TEST_F(UpstreamClientTest, GeneralClientOffersH2ThenHttp11AndTheHandshakeClientNoAlpn) {
  TestOrigin origin({.tls = ca_.issue("IP:127.0.0.1")});
  auto client = make_client();
  ASSERT_TRUE(run(io_, fetch(client.general(), get(origin.base() + "/hello"))));
  ASSERT_TRUE(run(io_, fetch(client.http1(), get(origin.base() + "/hello"))));
  // Only the general client's handshake reaches the ALPN callback.
  EXPECT_EQ(origin.alpn_offers(), std::vector<std::string>{std::string("\x02h2\x08http/1.1")});
  EXPECT_EQ(origin.connections(), 2u);
}

// --- connection failures and the destination guard ---

TEST_F(UpstreamClientTest, ClosedPortGivesTheUpstreamKind) {
  const std::uint16_t port = test_support::free_listen_port();
  auto client = make_client();
  auto fetched =
      run(io_, fetch(client.general(), get("http://127.0.0.1:" + std::to_string(port) + "/")));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, UpstreamErrorKind::Connect);
  auto classified = classify_upstream_error(fetched.error());
  EXPECT_EQ(classified.kind(), ProxyErrorKind::Upstream);
  EXPECT_NE(classified.detail().find("refused"), std::string::npos) << classified.detail();
}

TEST_F(UpstreamClientTest, NameResolvingToABlockedAddressIsRefusedBeforeAnyConnect) {
  TestOrigin origin({});
  // The first address is a live origin: the second one must still stop the whole request.
  auto client = make_client({{"sneaky.test", {"127.0.0.1", "169.254.169.254"}}});
  auto fetched =
      run(io_, fetch(client.general(),
                     get("http://sneaky.test:" + std::to_string(origin.port()) + "/hello")));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind, UpstreamErrorKind::Refused);
  EXPECT_EQ(classify_upstream_error(fetched.error()).kind(), ProxyErrorKind::DestinationBlocked);
  EXPECT_EQ(origin.connections(), 0u);
}

TEST_F(UpstreamClientTest, InjectedGuardSeesEveryAddressAndPort) {
  TestOrigin origin({});
  std::vector<std::string> seen;
  auto client =
      make_client({{"two.test", {"127.0.0.1", "127.0.0.2"}}}, [&](UpstreamClientOptions& options) {
        options.resolved_guard = [&](const asio::ip::address& address, std::uint16_t port) {
          seen.push_back(join_host_port(address.to_string(), port));
          return std::expected<void, ProxyError>{};
        };
      });
  const auto port = std::to_string(origin.port());
  auto fetched = run(io_, fetch(client.general(), get("http://two.test:" + port + "/hello")));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:" + port, "127.0.0.2:" + port}));
}

TEST_F(UpstreamClientTest, ConnectThatNeverCompletesTimesOut) {
  Blackhole hole("127.0.0.1");
  auto client =
      make_client({}, [](UpstreamClientOptions& options) { options.connect_timeout = 300ms; });
  auto fetched = run(
      io_, fetch(client.general(), get("http://127.0.0.1:" + std::to_string(hole.port()) + "/")));
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().text.find("timed out"), std::string::npos) << fetched.error().render();
  EXPECT_EQ(classify_upstream_error(fetched.error()).kind(), ProxyErrorKind::Upstream);
}

TEST_F(UpstreamClientTest, FallbackFamilyStartsAfterTheDelayWhenTheFirstHangs) {
  std::optional<Blackhole> hole;
  try {
    hole.emplace("::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // One port number on both families: IPv6 never answers, IPv4 serves.
  TestOrigin origin({.port = hole->port()});
  auto client = make_client({{"dual.test", {"::1", "127.0.0.1"}}});
  const auto started = std::chrono::steady_clock::now();
  auto fetched = run(
      io_,
      fetch(client.general(), get("http://dual.test:" + std::to_string(hole->port()) + "/hello")));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_EQ(fetched->body, "hello");
  ASSERT_TRUE(origin.first_accept());
  EXPECT_GE(*origin.first_accept() - started, kFamilyFallbackDelay);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(origin.connections(), 1u);
}

TEST_F(UpstreamClientTest, FallbackFamilyStartsAtOnceWhenTheFirstFails) {
  TestOrigin origin({});
  // Nothing listens on the IPv6 side of this port: refused at once, IPv4 tried without waiting.
  auto client = make_client({{"dual.test", {"::1", "127.0.0.1"}}});
  const auto started = std::chrono::steady_clock::now();
  auto fetched = run(
      io_,
      fetch(client.general(), get("http://dual.test:" + std::to_string(origin.port()) + "/hello")));
  ASSERT_TRUE(fetched) << fetched.error().render();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kFamilyFallbackDelay);
}

// --- pooling, counted by the origin ---

TEST_F(UpstreamClientTest, KeepAliveConnectionsAreReused) {
  TestOrigin origin({});
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    auto fetched = run(io_, fetch(client.general(), get(origin.base() + "/hello")));
    ASSERT_TRUE(fetched) << fetched.error().render();
    EXPECT_EQ(fetched->reused, i > 0);
  }
  EXPECT_EQ(origin.connections(), 1u);
  EXPECT_EQ(origin.requests(), 3u);
  EXPECT_EQ(client.general().idle_connections(origin.base()), 1u);
  // Each client has a pool of its own.
  EXPECT_EQ(client.http1().idle_connections(origin.base()), 0u);
}

TEST_F(UpstreamClientTest, AtMostSixteenIdleConnectionsStayPooledPerDestination) {
  TestOrigin origin({.hold_until = 17});
  auto client = make_client();
  auto batch = [&] {
    std::atomic<int> ok{0};
    for (int i = 0; i < 17; ++i) {
      auto one = [](const HttpClient& c, std::string uri,
                    std::atomic<int>& count) -> Awaitable<void> {
        auto fetched = co_await fetch(c, get(std::move(uri)));
        if (fetched && fetched->body == "held") ++count;
      }(client.general(), origin.base() + "/hold", ok);
      asio::co_spawn(io_, std::move(one), asio::detached);
    }
    io_.restart();
    io_.run();
    return ok.load();
  };
  ASSERT_EQ(batch(), 17);
  EXPECT_EQ(origin.connections(), 17u);
  EXPECT_EQ(client.general().idle_connections(origin.base()), 16u);
  // The next 17 at once find 16 pooled connections and open one more.
  ASSERT_EQ(batch(), 17);
  EXPECT_EQ(origin.connections(), 18u);
  EXPECT_EQ(client.general().idle_connections(origin.base()), 16u);
}

TEST_F(UpstreamClientTest, IdleConnectionsExpireAfterNinetySeconds) {
  TestOrigin origin({});
  ManualSteadyClock clock;
  auto client =
      make_client({}, [&](UpstreamClientOptions& options) { options.clock = clock.fn(); });
  ASSERT_TRUE(run(io_, fetch(client.general(), get(origin.base() + "/hello"))));
  clock.advance(89s);
  auto reused = run(io_, fetch(client.general(), get(origin.base() + "/hello")));
  ASSERT_TRUE(reused);
  EXPECT_TRUE(reused->reused);
  EXPECT_EQ(origin.connections(), 1u);

  clock.advance(90s);
  EXPECT_EQ(client.general().idle_connections(origin.base()), 0u);
  auto fresh = run(io_, fetch(client.general(), get(origin.base() + "/hello")));
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->reused);
  EXPECT_EQ(origin.connections(), 2u);
}

// The pipeline cancels a send that outlives its request time-out.
TEST_F(UpstreamClientTest, CancelledExchangeEndsAtOnceAndClosesItsConnection) {
  TestOrigin origin({.hold_until = 1000});
  auto client = make_client({}, [](UpstreamClientOptions& options) { options.io_timeout = 60s; });
  auto raced = [](const HttpClient& c, std::string uri) -> Awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(100ms);
    auto sending = c.send(get(std::move(uri)));
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await (std::move(sending) || std::move(waiting));
    co_return outcome.index() == 1;
  }(client.general(), origin.base() + "/hold");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(io_, std::move(raced)));
  // Far below the read time-out that an ignored cancellation would wait out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(client.general().idle_connections(origin.base()), 0u);
  auto next = run(io_, fetch(client.general(), get(origin.base() + "/hello")));
  ASSERT_TRUE(next) << next.error().render();
  EXPECT_EQ(next->body, "hello");
  EXPECT_FALSE(next->reused);
  EXPECT_EQ(origin.connections(), 2u);
}

TEST_F(UpstreamClientTest, ResponseDroppedBeforeItsEndClosesTheConnection) {
  TestOrigin origin({});
  auto client = make_client();
  auto partial = [](const HttpClient& c, std::string uri) -> Awaitable<bool> {
    auto response = co_await c.send(get(std::move(uri)));
    if (!response) co_return false;
    auto chunk = co_await response->body->next();
    co_return chunk&&* chunk && !(*chunk)->empty();
  }(client.general(), origin.base() + "/bytes/5000000");
  ASSERT_TRUE(run(io_, std::move(partial)));
  io_.restart();
  io_.run();
  EXPECT_EQ(client.general().idle_connections(origin.base()), 0u);
  auto next = run(io_, fetch(client.general(), get(origin.base() + "/hello")));
  ASSERT_TRUE(next) << next.error().render();
  EXPECT_FALSE(next->reused);
  EXPECT_EQ(origin.connections(), 2u);
}

// A header line longer than the field store holds fails the exchange, not the process.
TEST_F(UpstreamClientTest, OverlongResponseHeaderLineFailsTheExchange) {
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ip::tcp::socket socket(server_io);
    acceptor.accept(socket);
    std::array<char, 4096> request{};
    boost::system::error_code ec;
    socket.read_some(asio::buffer(request), ec);
    const std::string response =
        "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70'000, 'a') + "\r\nContent-Length: 2\r\n\r\nok";
    asio::write(socket, asio::buffer(response), ec);
  });
  auto client = make_client();
  auto fetched =
      run(io_, fetch(client.general(), get("http://127.0.0.1:" + std::to_string(port) + "/")));
  server.join();
  ASSERT_FALSE(fetched);
  EXPECT_EQ(classify_upstream_error(fetched.error()).kind(), ProxyErrorKind::Upstream);
}

// --- pure parts ---

TEST(UpstreamTarget, TakesAbsoluteUrisApart) {
  struct Case {
    std::string uri;
    std::string host;
    std::uint16_t port;
    std::string host_header;
    std::string origin_form;
    std::string pool_key;
  };
  const std::vector<Case> cases = {
      {"http://Example.COM/a?b=1", "example.com", 80, "example.com", "/a?b=1",
       "http://example.com:80"},
      {"HTTPS://example.com", "example.com", 443, "example.com", "/", "https://example.com:443"},
      {"https://example.com:8443?q#frag", "example.com", 8443, "example.com:8443", "/?q",
       "https://example.com:8443"},
      {"http://[::1]:9000/x", "::1", 9000, "[::1]:9000", "/x", "http://[::1]:9000"},
      {"http://example.com./p#f", "example.com", 80, "example.com", "/p", "http://example.com:80"},
  };
  for (const auto& c : cases) {
    auto target = upstream_detail::parse_target(c.uri);
    ASSERT_TRUE(target) << c.uri << ": " << target.error().render();
    EXPECT_EQ(target->host, c.host) << c.uri;
    EXPECT_EQ(target->port, c.port) << c.uri;
    EXPECT_EQ(target->host_header, c.host_header) << c.uri;
    EXPECT_EQ(target->origin_form, c.origin_form) << c.uri;
    EXPECT_EQ(target->pool_key, c.pool_key) << c.uri;
  }
  for (std::string bad :
       {"/relative", "ftp://example.com/", "http://user@example.com/", "http://example.com:0/",
        "http://example.com:65536/", "http://example.com:8x/", "http:///path", "http://[::1/"}) {
    auto target = upstream_detail::parse_target(bad);
    ASSERT_FALSE(target) << bad;
    EXPECT_EQ(target.error().kind, UpstreamErrorKind::InvalidUri) << bad;
  }
}

TEST(ClassifyUpstreamError, SearchesTheRenderingWithoutRegardToCase) {
  struct Case {
    UpstreamErrorKind kind;
    std::string text;
    ProxyErrorKind expected;
  };
  const std::vector<Case> cases = {
      {UpstreamErrorKind::Io, "peer aborted the HandShake", ProxyErrorKind::Tls},
      {UpstreamErrorKind::Io, "bad CERTIFICATE chain", ProxyErrorKind::Tls},
      {UpstreamErrorKind::Tls, "wrong version number", ProxyErrorKind::Tls},
      {UpstreamErrorKind::Connect, "tcp connect to 127.0.0.1:1 failed: Connection refused",
       ProxyErrorKind::Upstream},
      {UpstreamErrorKind::Resolve, "no such host Nowhere.Test", ProxyErrorKind::Upstream},
  };
  for (const auto& c : cases) {
    UpstreamError error{c.kind, c.text, std::nullopt};
    const auto rendered = error.render();
    auto classified = classify_upstream_error(error);
    EXPECT_EQ(classified.kind(), c.expected) << rendered;
    EXPECT_EQ(classified.detail(), rendered);
  }
}

TEST(ClassifyUpstreamError, GuardRefusalPassesThroughUnchanged) {
  auto refusal = ProxyError::destination_blocked("link-local address is blocked");
  UpstreamError error{UpstreamErrorKind::Refused, refusal.to_string(), refusal};
  EXPECT_EQ(classify_upstream_error(error), refusal);
}

}  // namespace
}  // namespace tamberlow::proxy_core
