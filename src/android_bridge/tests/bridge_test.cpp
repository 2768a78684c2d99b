#include "tamberlow/android_bridge/bridge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "hello.hpp"

namespace tamberlow::android_bridge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Blocking loopback sockets for the test's own peers.
int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 16);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until `want` bytes arrived, the peer closed, or 10 seconds passed.
std::string receive(int fd, std::size_t want = SIZE_MAX) {
  std::string out;
  char buffer[8192];
  while (out.size() < want) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) break;
    const auto n = ::read(fd, buffer, std::min(sizeof buffer, want - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string bytes_text(const testing::Bytes& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The proxy listener as the relay sees it: it reads the CONNECT head, answers `reply` (or
// nothing, or closes at once), then echoes what comes through the tunnel and keeps it.
class ScriptedProxy {
 public:
  enum class Mode { Reply, Silent, Close };

  explicit ScriptedProxy(std::string reply = "HTTP/1.1 200 Connection Established\r\n\r\n",
                         Mode mode = Mode::Reply)
      : reply_(std::move(reply)), mode_(mode) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  platform::ProxyEndpoint endpoint() const { return {"127.0.0.1", port_}; }
  std::string head() {
    std::lock_guard lock(mutex_);
    return head_;
  }
  std::string tunnel() {
    std::lock_guard lock(mutex_);
    return tunnel_;
  }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    client_ = client;
    std::string received;
    char buffer[8192];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = received.find("\r\n\r\n");
    {
      std::lock_guard lock(mutex_);
      head_ = received.substr(0, end == std::string::npos ? received.size() : end + 4);
      if (end != std::string::npos) tunnel_ = received.substr(end + 4);
    }
    if (mode_ == Mode::Close) {
      ::close(client);
      return;
    }
    if (mode_ == Mode::Reply) send_all(client, reply_);
    for (;;) {
      const auto n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        tunnel_.append(buffer, static_cast<std::size_t>(n));
      }
      if (mode_ == Mode::Reply)
        send_all(client, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ::close(client);
  }

  std::string reply_;
  Mode mode_;
  int fd_ = -1;
  std::atomic<int> client_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string head_;
  std::string tunnel_;
};

asio::awaitable<std::expected<void, std::string>> accept_and_relay(tcp::acceptor acceptor,
                                                                   platform::ProxyEndpoint endpoint,
                                                                   RelayMode mode,
                                                                   RelayLimits limits) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  co_return co_await handle_connection(std::move(socket), std::move(endpoint), mode, limits);
}

asio::awaitable<std::expected<AndroidRelayPorts, std::string>> start_bridge(
    std::shared_ptr<AndroidBridge> bridge, platform::ProxyEndpoint endpoint) {
  co_return co_await bridge->start(std::move(endpoint));
}
asio::awaitable<bool> stop_bridge(std::shared_ptr<AndroidBridge> bridge) {
  co_await bridge->stop();
  co_return true;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }

  // One connection through handle_connection: `client` plays the app on a blocking socket.
  std::expected<void, std::string> relay(RelayMode mode, const platform::ProxyEndpoint& endpoint,
                                         const std::function<void(int)>& client) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = acceptor.local_endpoint().port();
    auto outcome = asio::co_spawn(
        io_, accept_and_relay(std::move(acceptor), endpoint, mode, limits_), asio::use_future);
    const int fd = connect_loopback(port);
    client(fd);
    auto result = outcome.get();
    ::close(fd);
    return result;
  }

  std::expected<AndroidRelayPorts, std::string> start(const std::shared_ptr<AndroidBridge>& bridge,
                                                      platform::ProxyEndpoint endpoint) {
    return asio::co_spawn(io_, start_bridge(bridge, std::move(endpoint)), asio::use_future).get();
  }
  void stop(const std::shared_ptr<AndroidBridge>& bridge) {
    asio::co_spawn(io_, stop_bridge(bridge), asio::use_future).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  RelayLimits limits_{.client_read = 1000ms, .proxy_wait = 2000ms};
};

const std::string kHelloTo =
    bytes_text(testing::client_hello({testing::server_name_extension("App.Example.test")}));

TEST_F(RelayTest, TlsHelloInSmallSegmentsIsTunnelledAndReplayed) {
  ScriptedProxy proxy;
  auto result = relay(RelayMode::Tls, proxy.endpoint(), [&](int fd) {
    for (std::size_t at = 0; at < kHelloTo.size(); at += 7) {
      send_all(fd, std::string_view(kHelloTo).substr(at, 7));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(receive(fd, kHelloTo.size()), kHelloTo);
    send_all(fd, "after");
    EXPECT_EQ(receive(fd, 5), "after");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(receive(fd), "");
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(proxy.head(),
            "CONNECT app.example.test:443 HTTP/1.1\r\nHost: app.example.test:443\r\n\r\n");
  EXPECT_EQ(proxy.tunnel(), kHelloTo + "after");
}

TEST_F(RelayTest, HttpHeadWithBodyIsReplayedInOrderBeforeLaterBytes) {
  ScriptedProxy proxy;
  const std::string first =
      "POST /up HTTP/1.1\r\nHost: Origin.test:8080\r\nContent-Length: 8\r\n\r\nbody";
  auto result = relay(RelayMode::Http, proxy.endpoint(), [&](int fd) {
    send_all(fd, first);
    EXPECT_EQ(receive(fd, first.size()), first);
    send_all(fd, "more");
    EXPECT_EQ(receive(fd, 4), "more");
    ::shutdown(fd, SHUT_WR);
    receive(fd);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(proxy.head(), "CONNECT origin.test:8080 HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n");
  EXPECT_EQ(proxy.tunnel(), first + "more");
}

struct FailureCase {
  std::string name;
  RelayMode mode;
  // What the app sends (and then keeps the connection open until the relay ends it).
  std::string sent;
  // Whether the app closes its sending side after `sent`.
  bool close = false;
  std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
  ScriptedProxy::Mode proxy_mode = ScriptedProxy::Mode::Reply;
  // Empty: the relay succeeds and the proxy got this CONNECT head.
  std::string error;
  std::string head;
};

TEST_F(RelayTest, Cases) {
  const std::string get = "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n";
  std::string announcing = bytes_text({22, 3, 1, 0x40, 0x00});  // a record of 16384 bytes
  const std::vector<FailureCase> cases = {
      {.name = "silent TLS client",
       .mode = RelayMode::Tls,
       .sent = "",
       .error = "timed out waiting for TLS ClientHello"},
      {.name = "silent HTTP client",
       .mode = RelayMode::Http,
       .sent = "",
       .error = "timed out waiting for HTTP headers"},
      {.name = "plain text at the TLS relay",
       .mode = RelayMode::Tls,
       .sent = "GET /",
       .error = "TLS ClientHello has no usable SNI hostname"},
      {.name = "TLS client closes early",
       .mode = RelayMode::Tls,
       .sent = kHelloTo.substr(0, 20),
       .close = true,
       .error = "connection closed before TLS ClientHello"},
      {.name = "HTTP client closes early",
       .mode = RelayMode::Http,
       .sent = "GET / HTTP/1.1\r\n",
       .close = true,
       .error = "connection closed before HTTP headers"},
      {.name = "no Host header",
       .mode = RelayMode::Http,
       .sent = "GET / HTTP/1.1\r\nAccept: x\r\n\r\n",
       .error = "HTTP request has no valid Host header"},
      {.name = "Host without port",
       .mode = RelayMode::Http,
       .sent = get,
       .close = true,
       .head = "CONNECT a.test:80 HTTP/1.1\r\nHost: a.test:80\r\n\r\n"},
      {.name = "status 403",
       .mode = RelayMode::Http,
       .sent = get,
       .reply = "HTTP/1.1 403 Forbidden\r\nX: y\r\n\r\n",
       .error = "proxy rejected transparent tunnel: HTTP/1.1 403 Forbidden"},
      {.name = "any reason phrase after 200",
       .mode = RelayMode::Http,
       .sent = get,
       .close = true,
       .reply = "HTTP/1.0   200\tfine by me\r\n\r\n",
       .head = "CONNECT a.test:80 HTTP/1.1\r\nHost: a.test:80\r\n\r\n"},
      {.name = "status 2000",
       .mode = RelayMode::Http,
       .sent = get,
       .reply = "HTTP/1.1 2000 OK\r\n\r\n",
       .error = "proxy rejected transparent tunnel: HTTP/1.1 2000 OK"},
      {.name = "proxy silent",
       .mode = RelayMode::Http,
       .sent = get,
       .proxy_mode = ScriptedProxy::Mode::Silent,
       .error = "timed out waiting for proxy CONNECT response"},
      {.name = "proxy closes",
       .mode = RelayMode::Http,
       .sent = get,
       .proxy_mode = ScriptedProxy::Mode::Close,
       .error = "proxy closed before CONNECT response"},
      {.name = "proxy reply past its limit",
       .mode = RelayMode::Http,
       .sent = get,
       .reply = std::string(16384, 'x'),
       .error = "proxy CONNECT response exceeded relay limit"},
      {.name = "HTTP head unfinished at the limit",
       .mode = RelayMode::Http,
       .sent = "GET / HTTP/1.1\r\nX: " + std::string(32768 - 19, 'a'),
       .error = "HTTP request headers exceeded relay limit"},
      {.name = "hello unfinished at the limit",
       .mode = RelayMode::Tls,
       .sent = announcing + std::string(16384 - 5, 'a'),
       .error = "TLS ClientHello exceeded relay limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy(c.reply, c.proxy_mode);
    auto result = relay(c.mode, proxy.endpoint(), [&](int fd) {
      send_all(fd, c.sent);
      if (c.close) ::shutdown(fd, SHUT_WR);
      // The relay ends the connection (at once, or once the tunnel closes).
      receive(fd);
    });
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(proxy.head(), c.head);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(RelayTest, HeadEndingInTheReadPastTheLimitIsAccepted) {
  ScriptedProxy proxy;
  const std::string start = "GET / HTTP/1.1\r\nHost: a.test\r\nX: " + std::string(32760 - 33, 'a');
  ASSERT_EQ(start.size(), 32760u);
  auto result = relay(RelayMode::Http, proxy.endpoint(), [&](int fd) {
    send_all(fd, start);
    // Let the relay take the first part before the head's end arrives with more.
    std::this_thread::sleep_for(300ms);
    send_all(fd, "aaaaaaaaaaaaaaaa\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    receive(fd);
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(proxy.head(), "CONNECT a.test:80 HTTP/1.1\r\nHost: a.test:80\r\n\r\n");
  EXPECT_EQ(proxy.tunnel().size(), 32760u + 20u);
}

TEST_F(RelayTest, ProxyDown) {
  std::uint16_t port = 0;
  ::close(listen_loopback(port));
  auto result = relay(RelayMode::Http, {"127.0.0.1", port},
                      [](int fd) { send_all(fd, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not connect to Tamberlow listener: Connection refused");
}

TEST_F(RelayTest, StartKeepsOrReplacesThePairAndStopLeavesOpenRelaysRunning) {
  auto bridge = std::make_shared<AndroidBridge>(io_.get_executor(), limits_);
  stop(bridge);  // nothing running
  ScriptedProxy proxy;
  auto first = start(bridge, proxy.endpoint());
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(first->tls_port, 0);
  EXPECT_NE(first->http_port, first->tls_port);
  auto again = start(bridge, proxy.endpoint());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A relay through the first pair stays open across the replacing start and the stop.
  const int app = connect_loopback(first->http_port);
  ASSERT_GE(app, 0);
  send_all(app, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
  EXPECT_EQ(receive(app, 32), "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");

  auto other = proxy.endpoint();
  other.port = static_cast<std::uint16_t>(other.port + 1);
  auto replaced = start(bridge, other);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(*replaced, *first);
  EXPECT_EQ(connect_loopback(first->tls_port), -1);
  EXPECT_EQ(connect_loopback(first->http_port), -1);
  auto host_text = other;
  host_text.host = "127.000.000.001";
  auto by_text = start(bridge, host_text);
  ASSERT_TRUE(by_text);
  EXPECT_NE(*by_text, *replaced);

  stop(bridge);
  EXPECT_EQ(connect_loopback(by_text->tls_port), -1);
  EXPECT_EQ(connect_loopback(by_text->http_port), -1);
  send_all(app, "still here");
  EXPECT_EQ(receive(app, 10), "still here");
  ::close(app);
  stop(bridge);
}

}  // namespace
}  // namespace tamberlow::android_bridge
