// Hostile HTTP/1.1 input sent over raw sockets to the engine on 127.0.0.1:0: every bad request
// gets its status and a close, the origin receives nothing smuggled, memory stays bounded and
// the next normal request is served at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"
#include "test_support/fixture.hpp"
#include "test_support/origin.hpp"

namespace {

using namespace tamberlow;
using namespace std::chrono_literals;
using Origin = test_support::RecordingOrigin;
using traffic_model::ExchangeState;

std::string ok_response(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A blocking client socket whose reads give up after a few seconds (`read_limit`).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::seconds read_limit = 5s)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{static_cast<time_t>(read_limit.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // Each send goes out at once in a segment of its own.
  void no_delay() {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // False once the peer stopped taking bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What arrives until `end` has come, the peer closes or the read times out.
  std::string read_until(std::string_view end) {
    std::string out;
    char piece[4096];
    while (out.find(end) == std::string::npos) {
      const auto n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) break;
      out.append(piece, static_cast<std::size_t>(n));
    }
    return out;
  }

  // Everything until the peer closes; `closed` is false when the read timed out instead.
  std::string read_to_close(bool& closed) {
    std::string out;
    char piece[16384];
    for (;;) {
      const auto n = ::recv(fd_, piece, sizeof piece, 0);
      if (n > 0) {
        out.append(piece, static_cast<std::size_t>(n));
        continue;
      }
      closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Sends `pieces` one by one with a pause between them, so that the peer is likely to read each
// on its own, as a slow network would deliver them.
bool send_paced(RawClient& client, const std::vector<std::string>& pieces) {
  for (const auto& piece : pieces) {
    if (!client.send(piece)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every byte of `bytes` a piece of its own.
std::vector<std::string> bytewise(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (const char c : bytes) pieces.emplace_back(1, c);
  return pieces;
}

// An origin that answers every request on its connection with `pieces`, sent paced, and then
// keeps the connection open until the proxy closes it.
class PacedOrigin {
 public:
  explicit PacedOrigin(std::vector<std::string> pieces)
      : pieces_(std::move(pieces)), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedOrigin() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The proxy may keep the connection pooled: the wait for its close ends here.
    if (const int fd = connection_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  PacedOrigin(const PacedOrigin&) = delete;
  PacedOrigin& operator=(const PacedOrigin&) = delete;

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connection_ = fd;
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::string request;
      char piece[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) break;
        request.append(piece, static_cast<std::size_t>(n));
      }
      for (const auto& bytes : pieces_) {
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(20ms);
      }
      // Until the proxy is done with the connection; a reader waiting for more waits here.
      while (::recv(fd, piece, sizeof piece, 0) > 0) {
      }
      connection_ = -1;
      ::close(fd);
    }
  }

  std::vector<std::string> pieces_;
  int listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

// The proxy's resident memory; the engine runs in this process.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class HostileInputTest : public test_support::EngineSuite {
 protected:
  HostileInputTest() : EngineSuite("hostile") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    settings_ = settings();
    proxy_core::EngineStartArgs args;
    if (settings_.tls.intercept_https) {
      auto ca = tls_interceptor::CertificateAuthority::load_or_create(root() / "ca");
      ASSERT_TRUE(ca) << ca.error().message();
      args.certificate_authority = *ca;
    }
    launch(std::move(args));
  }

  virtual shared_types::AppSettings settings() const {
    return shared_types::AppSettings::defaults();
  }

  // Sends `request` (from another thread, so that a proxy which stops reading cannot stall the
  // test) and reads the answer until the proxy closes.
  std::string answer_of(const std::string& request, std::chrono::seconds read_limit = 5s) {
    RawClient client(port_, read_limit);
    EXPECT_TRUE(client.connected());
    std::thread sender([&] { client.send(request); });
    bool closed = false;
    auto answer = client.read_to_close(closed);
    sender.join();
    EXPECT_TRUE(closed) << "the proxy left the connection open after: " << answer;
    return answer;
  }

  // A plain request on a fresh connection is served at once.
  void expect_served_next(Origin& origin) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET " + origin.url("/next") + " HTTP/1.1\r\nHost: " +
                            origin.authority() + "\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    const auto answer = client.read_to_close(closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    EXPECT_TRUE(answer.ends_with("fine")) << answer;
  }
};

std::string many_fields(std::size_t count) {
  std::string fields;
  for (std::size_t i = 0; i < count; ++i) fields += "a:b\r\n";
  return fields;
}

// `{origin}` in a case's head is the origin's authority.
struct BadHeadCase {
  const char* name;
  std::string head;
  unsigned status;
};

class BadHeadTest : public HostileInputTest, public ::testing::WithParamInterface<BadHeadCase> {};

TEST_P(BadHeadTest, IsAnsweredWithItsStatusAndClosed) {
  Origin origin([](const auto&) { return ok_response("fine"); });
  std::string head = GetParam().head;
  for (std::size_t at; (at = head.find("{origin}")) != std::string::npos;) {
    head.replace(at, 8, origin.authority());
  }
  const auto started = std::chrono::steady_clock::now();
  const auto answer = answer_of(head);
  // Well inside the idle time-out: the proxy answered, it did not wait the client out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto status = "HTTP/1.1 " + std::to_string(GetParam().status) + " ";
  EXPECT_TRUE(answer.starts_with(status)) << answer;
  EXPECT_NE(answer.find("\r\nconnection: close\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nTamberlow: "), std::string::npos) << answer;
  EXPECT_TRUE(origin.requests().empty());
  expect_served_next(origin);
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].target(), "/next");
}

const std::string kGet = "GET http://{origin}/first HTTP/1.1\r\n";
const std::string kHost = "Host: {origin}\r\n";
// A request hidden in a body that a lax reader would take for the next request.
const std::string kSmuggled = "GET http://{origin}/smuggled HTTP/1.1\r\nHost: {origin}\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Requests, BadHeadTest,
    ::testing::Values(
        BadHeadCase{"CarriageReturnAlone", kGet + "Host: {origin}\rX-A: b\r\n\r\n", 400},
        BadHeadCase{"BareLineFeeds", "GET http://{origin}/ HTTP/1.1\nHost: {origin}\n\n", 400},
        BadHeadCase{"NulInValue", kGet + kHost + std::string("X-A: a\0b\r\n\r\n", 12), 400},
        BadHeadCase{"ControlByteInValue",
                    kGet + kHost +
                        "X-A: a\x01"
                        "b\r\n\r\n",
                    400},
        BadHeadCase{"SpaceBeforeColon", kGet + "Host : {origin}\r\n\r\n", 400},
        BadHeadCase{"EmptyName", kGet + kHost + ": b\r\n\r\n", 400},
        BadHeadCase{"LineWithoutColon", kGet + kHost + "no colon here\r\n\r\n", 400},
        BadHeadCase{"MethodSyntax", "G(T http://{origin}/ HTTP/1.1\r\n" + kHost + "\r\n", 400},
        BadHeadCase{"VersionSyntax", "GET http://{origin}/ HTTP/1.x\r\n" + kHost + "\r\n", 400},
        BadHeadCase{"UnsupportedVersion", "GET http://{origin}/ HTTP/2.0\r\n" + kHost + "\r\n",
                    505},
        BadHeadCase{"UnsupportedMinorVersion", "GET http://{origin}/ HTTP/1.2\r\n" + kHost + "\r\n",
                    505},
        BadHeadCase{"HeadOverTheLimit",
                    kGet + kHost + "X-Big: " + std::string(60000, 'v') + "\r\n" +
                        [] {
                          std::string lines;
                          for (int i = 0; i < 8; ++i) {
                            lines +=
                                "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
                          }
                          return lines;
                        }() +
                        "\r\n",
                    431},
        BadHeadCase{"TooManyFields", kGet + kHost + many_fields(80000) + "\r\n", 431},
        BadHeadCase{"TransferEncodingNotChunked",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Transfer-Encoding: xchunked\r\n\r\n" + kSmuggled,
                    400},
        BadHeadCase{"TransferEncodingChunkedNotLast",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Transfer-Encoding: chunked, identity\r\n\r\n" + kSmuggled,
                    400},
        BadHeadCase{"TransferEncodingIdentity",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Transfer-Encoding: identity\r\n\r\n" + kSmuggled,
                    400},
        BadHeadCase{
            "ContentLengthList",
            "POST http://{origin}/ HTTP/1.1\r\n" + kHost + "Content-Length: 5, 5\r\n\r\nhello",
            400},
        BadHeadCase{"ContentLengthBeyondAnyBody",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Content-Length: 18446744073709551615\r\n\r\nhello",
                    400},
        BadHeadCase{"ContentLengthOver2To64",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Content-Length: 18446744073709551616\r\n\r\nhello",
                    400},
        BadHeadCase{"TransferCodingBeforeChunked",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                    501},
        BadHeadCase{"TransferCodingInASecondField",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n",
                    501},
        BadHeadCase{"HostTwice", kGet + kHost + "Host: elsewhere.test\r\n\r\n", 400},
        BadHeadCase{"ContentLengthTwice",
                    "POST http://{origin}/ HTTP/1.1\r\n" + kHost +
                        "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
                    400}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A head of many distinct fields, under the count limit, reaches the origin whole.
TEST_F(HostileInputTest, ManyFieldsUnderTheLimitAreForwardedWhole) {
  Origin origin([](const Origin::Request& request) {
    std::size_t fields = 0;
    for (const auto& field : request) fields += field.name_string().starts_with("x-f-") ? 1 : 0;
    return ok_response(std::to_string(fields));
  });
  std::string head = "GET " + origin.url("/many") + " HTTP/1.1\r\nHost: " + origin.authority() +
                     "\r\nConnection: close\r\n";
  for (int i = 0; i < 9000; ++i) head += "x-f-" + std::to_string(i) + ": v\r\n";
  // Under the sanitizers each of the fields costs tens of microseconds at every step (parsed,
  // matched, recorded, written upstream, parsed by the origin), so a loaded machine needs more
  // than the usual few seconds for the answer.
  const auto answer = answer_of(head + "\r\n", 60s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n9000")) << answer.substr(0, 200);
}

// An origin that switches protocols unasked is failing the request: the client gets 502 at once
// rather than a 101 it then waits on, and the record says why.
TEST_F(HostileInputTest, UnsolicitedSwitchFromTheOriginIsABadGateway) {
  Origin origin([](const Origin::Request& request) {
    if (request.target() == "/next") return ok_response("fine");
    return std::string(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\n"
        "Connection: upgrade\r\n\r\n");
  });
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      answer_of("GET " + origin.url("/switch") + " HTTP/1.1\r\nHost: " + origin.authority() +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Failed);
  ASSERT_TRUE(exchanges[0].error);
  EXPECT_NE(exchanges[0].error->find("asked for no upgrade"), std::string::npos)
      << *exchanges[0].error;
  expect_served_next(origin);
}

// Every permit held by a connection with nothing to do: a new client is still served at once,
// because the connection idle the longest is closed to make room. Some sit silent from the start,
// some were served once and wait between requests, some opened HTTP/2 and have no stream, some
// opened an intercepted tunnel and stopped inside the TLS handshake.
struct IdleCrowd {
  const char* name;
  int silent;
  int served;
  int http2;
  int stalled_handshakes = 0;
};

class IdleEvictionTest : public HostileInputTest, public ::testing::WithParamInterface<IdleCrowd> {
 protected:
  shared_types::AppSettings settings() const override {
    auto settings = shared_types::AppSettings::defaults();
    settings.proxy.max_connections = 100;
    settings.tls.intercept_https = true;
    return settings;
  }
};

TEST_P(IdleEvictionTest, NewClientIsServedPastIdleConnections) {
  Origin origin([](const auto&) { return ok_response("fine"); });
  std::vector<std::unique_ptr<RawClient>> crowd;
  for (int i = 0; i < GetParam().served; ++i) {
    crowd.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(crowd.back()->send("GET " + origin.url("/kept") +
                                   " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n"));
    ASSERT_TRUE(crowd.back()->read_until("\r\n\r\nfine").ends_with("fine"));
  }
  // The client preface and an empty SETTINGS frame.
  const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  for (int i = 0; i < GetParam().http2; ++i) {
    crowd.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(crowd.back()->send(preface));
  }
  // A TLS record header and the first bytes of a ClientHello, the rest never sent.
  const std::string hello_start("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (int i = 0; i < GetParam().stalled_handshakes; ++i) {
    crowd.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(crowd.back()->send("CONNECT " + origin.authority() +
                                   " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n"));
    ASSERT_TRUE(crowd.back()->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
    ASSERT_TRUE(crowd.back()->send(hello_start));
  }
  for (int i = 0; i < GetParam().silent; ++i) {
    crowd.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(crowd.back()->connected());
  }
  // Without room made, it would wait for the idle time-out, far past the client's read.
  expect_served_next(origin);
}

INSTANTIATE_TEST_SUITE_P(Crowds, IdleEvictionTest,
                         ::testing::Values(IdleCrowd{"SilentSockets", 2000, 0, 0},
                                           IdleCrowd{"KeepAliveConnections", 0, 100, 0},
                                           IdleCrowd{"Http2WithoutStreams", 0, 0, 100},
                                           IdleCrowd{"StalledTlsHandshakes", 0, 0, 0, 100}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A chunked body that does not parse is the client's fault: 400, a close, and a failed record
// that says so, never the upstream's 502.
struct BadBodyCase {
  const char* name;
  std::string body;
};

class BadBodyTest : public HostileInputTest, public ::testing::WithParamInterface<BadBodyCase> {};

TEST_P(BadBodyTest, IsBlamedOnTheClient) {
  Origin origin([](const auto&) { return ok_response("fine"); });
  const auto answer =
      answer_of("POST " + origin.url("/upload") + " HTTP/1.1\r\nHost: " + origin.authority() +
                "\r\nTransfer-Encoding: chunked\r\n\r\n" + GetParam().body);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_NE(answer.find("Tamberlow: the client's request body is malformed"), std::string::npos)
      << answer;
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Failed);
  ASSERT_TRUE(exchanges[0].error);
  EXPECT_NE(exchanges[0].error->find("the client's request body is malformed"), std::string::npos)
      << *exchanges[0].error;
  expect_served_next(origin);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BadBodyTest,
    ::testing::Values(BadBodyCase{"BareLineFeeds", "5\nhello\n0\n\n"},
                      BadBodyCase{"BareLineFeedAfterTheLastChunk", "5\r\nhello\r\n0\n\n"},
                      BadBodyCase{"BareLineFeedEndingTheTrailers", "0\r\nx-t: 1\r\n\n"},
                      BadBodyCase{"ChunkSizeOf2To64", "5\r\nhello\r\n10000000000000000\r\nx"},
                      BadBodyCase{"ChunkSizeThatWraps", "5\r\nhello\r\nfffffffffffffffff1\r\nx"},
                      BadBodyCase{"BadChunkExtension", "5\r\nhello\r\n5;=x\r\nhello\r\n0\r\n\r\n"},
                      BadBodyCase{
                          "LongChunkExtension",
                          "5\r\nhello\r\n5;a=" + std::string(8000, 'e') + "\r\nhello\r\n0\r\n\r\n"},
                      BadBodyCase{"TrailerOverTheHeadLimit",
                                  "5\r\nhello\r\n0\r\n" +
                                      [] {
                                        std::string trailers;
                                        for (int i = 0; i < 10; ++i) {
                                          trailers += "x-t" + std::to_string(i) + ": " +
                                                      std::string(60000, 't') + "\r\n";
                                        }
                                        return trailers;
                                      }() +
                                      "\r\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A chunked body whose size lines, last chunk and trailers arrive a few bytes per read reaches
// the origin whole.
TEST_F(HostileInputTest, ChunkedBodyInSmallReadsIsForwardedWhole) {
  Origin origin([](const Origin::Request& request) { return ok_response(request.body()); });
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.no_delay();
  std::vector<std::string> pieces{"POST " + origin.url("/upload") +
                                  " HTTP/1.1\r\nHost: " + origin.authority() +
                                  "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"};
  for (auto& piece : bytewise("5;a=b\r\nhello\r\n0\r\nx-t: 1\r\n\r\n")) {
    pieces.push_back(std::move(piece));
  }
  std::thread sender([&] { send_paced(client, pieces); });
  bool closed = false;
  const auto answer = client.read_to_close(closed);
  sender.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Completed);
}

// The origin's chunked body as the proxy reads it: one in small reads is relayed whole and
// recorded complete; a malformed one fails the exchange at once, with the reason in its record,
// rather than holding the client until a time-out.
struct OriginBodyCase {
  const char* name;
  std::vector<std::string> body_pieces;
  // Empty: the body is good, and `data` is what is recorded.
  std::string error;
  std::string data;
};

class OriginChunkedBodyTest : public HostileInputTest,
                              public ::testing::WithParamInterface<OriginBodyCase> {};

TEST_P(OriginChunkedBodyTest, IsRelayedOrFailsAtOnce) {
  const auto& param = GetParam();
  std::vector<std::string> pieces{"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"};
  pieces.insert(pieces.end(), param.body_pieces.begin(), param.body_pieces.end());
  PacedOrigin origin(std::move(pieces));
  const auto started = std::chrono::steady_clock::now();
  const auto answer =
      answer_of("GET " + origin.url("/body") + " HTTP/1.1\r\nHost: " + origin.authority() +
                "\r\nConnection: close\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  if (param.error.empty()) {
    EXPECT_TRUE(answer.ends_with("\r\n0\r\n\r\n")) << answer;
    EXPECT_EQ(exchanges[0].state, ExchangeState::Completed);
    ASSERT_TRUE(exchanges[0].response);
    EXPECT_EQ(stored_body(exchanges[0].response->body), param.data);
    return;
  }
  // Chunked to the client, and cut before its last chunk: the client can tell.
  EXPECT_FALSE(answer.ends_with("0\r\n\r\n")) << answer;
  EXPECT_EQ(exchanges[0].state, ExchangeState::Failed);
  ASSERT_TRUE(exchanges[0].error);
  EXPECT_NE(exchanges[0].error->find(param.error), std::string::npos) << *exchanges[0].error;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, OriginChunkedBodyTest,
    ::testing::Values(
        OriginBodyCase{"TrailersInSmallReads", bytewise("5\r\nhello\r\n0\r\nx-t: 1\r\n\r\n"), "",
                       "hello"},
        OriginBodyCase{"BareLineFeeds", {"5\nhello\n0\n\n"}, "reading the response body: bad line"},
        OriginBodyCase{"BareLineFeedAfterTheLastChunk",
                       {"5\r\nhello\r\n", "0\n\n"},
                       "reading the response body: bad line"},
        OriginBodyCase{"DataLongerThanItsSize",
                       {"3\r\nabcdef\r\n0\r\n\r\n"},
                       "reading the response body: bad chunk"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// An endless chunk extension or trailer section is refused once it outgrows the read buffer;
// the proxy never holds it.
TEST_F(HostileInputTest, EndlessChunkLinesKeepMemoryBounded) {
  Origin origin([](const auto&) { return ok_response("fine"); });
  const std::string piece(1 << 20, 'e');
  for (const std::string lead : {"5\r\nhello\r\n5;a=", "5\r\nhello\r\n0\r\nx-t: "}) {
    const auto before = resident_bytes();
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    std::thread sender([&] {
      if (!client.send("POST " + origin.url("/upload") + " HTTP/1.1\r\nHost: " +
                       origin.authority() + "\r\nTransfer-Encoding: chunked\r\n\r\n" + lead)) {
        return;
      }
      for (int i = 0; i < 256 && client.send(piece); ++i) {
      }
    });
    bool closed = false;
    const auto answer = client.read_to_close(closed);
    sender.join();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
    EXPECT_LT(resident_bytes(), before + 100 * 1024 * 1024);
  }
  expect_served_next(origin);
}

// A client that pipelines requests and never reads the answers is served only as far as the
// kernel's socket buffers take the answers: the next request is read once the answer before it
// was handed over, so the proxy holds at most one answer for the connection. Once the client
// reads, every answer arrives whole and in order.
TEST_F(HostileInputTest, PipelinedRequestsOfAClientThatNeverReadsWaitForItsAnswersToBeTaken) {
  static const std::string body(1 << 20, 'p');
  Origin origin([](const Origin::Request& request) {
    return ok_response(request.target() == "/next" ? "fine" : body);
  });
  constexpr std::size_t kRequests = 40;
  RawClient client(port_, 10s);
  ASSERT_TRUE(client.connected());
  std::string requests;
  for (std::size_t i = 0; i < kRequests; ++i) {
    requests += "GET " + origin.url("/answer/" + std::to_string(i)) +
                " HTTP/1.1\r\nHost: " + origin.authority() + "\r\n\r\n";
  }
  ASSERT_TRUE(client.send(requests));

  // The origin's count settles while the client still has not read a byte. A proxy that kept
  // reading would forward all 40 and hold what the kernel cannot take (40 MiB).
  std::size_t served = 0;
  auto settled_since = std::chrono::steady_clock::now();
  const auto limit = settled_since + 60s;
  while (std::chrono::steady_clock::now() < limit) {
    if (const auto now = origin.served(); now != served) {
      served = now;
      settled_since = std::chrono::steady_clock::now();
    } else if (served > 0 && std::chrono::steady_clock::now() - settled_since > 2s) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(served, 0u);
  // Both ends' socket buffers hold a few MiB of answers on loopback.
  EXPECT_LE(served, kRequests / 2) << "answers forwarded before the client read";
  expect_served_next(origin);

  // Each answer's head is the proxy's own; its body must be the origin's, whole.
  std::string answers;
  std::size_t whole = 0;
  char piece[65536];
  const std::string length_field = "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
  while (whole < kRequests) {
    const auto n = ::recv(client.fd(), piece, sizeof piece, 0);
    ASSERT_GT(n, 0) << "after " << whole << " answers";
    answers.append(piece, static_cast<std::size_t>(n));
    for (std::size_t end; whole < kRequests &&
                          (end = answers.find("\r\n\r\n")) != std::string::npos &&
                          answers.size() >= end + 4 + body.size();) {
      const auto head = common::ascii_lower(answers.substr(0, end + 2));
      ASSERT_TRUE(head.starts_with("http/1.1 200 ")) << "answer " << whole << ": " << head;
      ASSERT_NE(head.find(length_field), std::string::npos) << "answer " << whole << ": " << head;
      ASSERT_EQ(answers.compare(end + 4, body.size(), body), 0) << "answer " << whole;
      answers.erase(0, end + 4 + body.size());
      ++whole;
    }
  }
  EXPECT_TRUE(answers.empty());
  const auto forwarded = origin.requests();
  ASSERT_EQ(forwarded.size(), kRequests + 1);
  std::size_t next = 0;
  for (const auto& request : forwarded) {
    if (request.target() == "/next") continue;
    EXPECT_EQ(request.target(), "/answer/" + std::to_string(next++));
  }
}

// A CONNECT that cannot be served is refused before any tunnel is established. In a case's
// request, `{proxy}` is the proxy's own port and `{origin}` the origin's authority.
struct ConnectCase {
  const char* name;
  std::string request;
  unsigned status;
  std::string body_start;
};

class ConnectRefusalTest : public HostileInputTest,
                           public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectRefusalTest, IsAnsweredBeforeATunnelOpens) {
  Origin origin([](const auto&) { return ok_response("fine"); });
  std::string request = GetParam().request;
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"{proxy}", std::to_string(port_)},
        {"{origin}", origin.authority()}}) {
    for (std::size_t at; (at = request.find(name)) != std::string::npos;) {
      request.replace(at, name.size(), value);
    }
  }
  const auto answer = answer_of(request);
  const auto line_end = answer.find("\r\n");
  ASSERT_NE(line_end, std::string::npos) << answer;
  EXPECT_NE(answer.substr(0, line_end).find(" " + std::to_string(GetParam().status) + " "),
            std::string::npos)
      << answer;
  EXPECT_NE(answer.find("\r\n\r\nTamberlow: " + GetParam().body_start), std::string::npos)
      << answer;
  EXPECT_EQ(origin.connections(), 0);
  expect_served_next(origin);
}

std::string connect_to(std::string_view authority, std::string_view version = "1.1") {
  return "CONNECT " + std::string(authority) + " HTTP/" + std::string(version) +
         "\r\nHost: " + std::string(authority) + "\r\nConnection: close\r\n\r\n";
}

constexpr std::string_view kBlockedAddress = "address 169.254.169.254 is link-local";

INSTANTIATE_TEST_SUITE_P(
    Targets, ConnectRefusalTest,
    ::testing::Values(
        ConnectCase{"OwnListenerByName", connect_to("localhost:{proxy}"), 403,
                    "refusing a proxy connection to its own listener"},
        ConnectCase{"OwnListenerAsOneNumber", connect_to("2130706433:{proxy}"), 403,
                    "refusing a proxy connection to its own listener"},
        ConnectCase{"MetadataAddressInHex", connect_to("0xa9fea9fe:80"), 403,
                    std::string(kBlockedAddress)},
        ConnectCase{"LinkLocalWithAZone", connect_to("[fe80::1%25lo]:80"), 403, "address fe80::1"},
        ConnectCase{"Wildcard", connect_to("*:443"), 400, "CONNECT destination host is invalid"},
        ConnectCase{"NoPort", connect_to("127.0.0.1"), 400, "CONNECT requires host:port authority"},
        ConnectCase{"OverHttp10", connect_to("{origin}", "1.0"), 400,
                    "CONNECT tunnels need HTTP/1.1; this request is HTTP/1.0"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
