// WebSocket upgrades through the engine on 127.0.0.1:0. Raw clients and servers of the test
// write and read frames byte for byte where the case needs exact control (half-closes, refusals,
// a stalled frame store); Debian's python3-websockets is the real client and server otherwise.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "tamberlow/traffic_storage/websocket.hpp"
#include "tamberlow/websocket_inspector/frame_parser.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tamberlow;
using namespace std::chrono_literals;
using traffic_storage::FrameDirection;
using traffic_storage::FrameKind;
using traffic_storage::WebSocketFrame;
using traffic_storage::WebSocketSession;
using websocket_inspector::FrameParser;
using websocket_inspector::FrameType;
using websocket_inspector::ParsedFrame;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::string frame_bytes(std::uint8_t opcode, std::string_view payload, bool masked,
                        bool fin = true) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return p.append(reason);
}

std::string text_of(const ParsedFrame& frame) {
  return std::string(frame.payload.begin(), frame.payload.end());
}

std::vector<ParsedFrame> push(FrameParser& parser, std::string_view bytes) {
  return parser.push({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

constexpr std::string_view kAccept =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// A raw WebSocket server on 127.0.0.1:0: it reads the handshake, writes `answer` and then hands
// the socket and the bytes read past the head to `after`.
class RawServer {
 public:
  using After = std::function<asio::awaitable<void>(tcp::socket&, std::string)>;

  RawServer(std::string answer, After after)
      : acceptor_(io_), answer_(std::move(answer)), after_(std::move(after)) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~RawServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string request_head() {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kToken);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    std::string buffer;
    auto [ec, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kToken);
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      head_ = buffer.substr(0, n);
    }
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(answer_), kToken);
    if (wec || !after_) co_return;
    co_await after_(socket, buffer.substr(n));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  After after_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string head_;
  std::jthread thread_;
};

// Echoes data frames and answers a Ping with a Pong; a Close is answered with `close_reply`
// (after the client's end of stream when `wait_for_eof`), and then the server closes.
RawServer::After echo_until_close(std::string close_reply, bool wait_for_eof = false) {
  return
      [close_reply, wait_for_eof](tcp::socket& socket, std::string rest) -> asio::awaitable<void> {
        FrameParser parser(websocket_inspector::FrameDirection::Outgoing, FrameParser::kUnlimited);
        std::string pending = std::move(rest);
        std::vector<char> buffer(65536);
        for (;;) {
          for (const auto& frame : push(parser, std::exchange(pending, {}))) {
            std::string reply;
            if (frame.frame_type == FrameType::Close) {
              if (wait_for_eof) {
                std::string ignored;
                co_await asio::async_read(socket, asio::dynamic_buffer(ignored), kToken);
              }
              co_await asio::async_write(socket, asio::buffer(frame_bytes(0x8, close_reply, false)),
                                         kToken);
              boost::system::error_code ignored;
              socket.shutdown(tcp::socket::shutdown_both, ignored);
              co_return;
            }
            const std::uint8_t opcode = frame.frame_type == FrameType::Ping     ? 0xa
                                        : frame.frame_type == FrameType::Binary ? 0x2
                                                                                : 0x1;
            reply = frame_bytes(opcode, text_of(frame), false);
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(reply), kToken);
            if (wec) co_return;
          }
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kToken);
          if (ec) co_return;
          pending.assign(buffer.data(), n);
        }
      };
}

// Counts every byte up to the client's end of stream, then closes.
RawServer::After sink(std::shared_ptr<std::atomic<std::uint64_t>> received) {
  return [received](tcp::socket& socket, std::string rest) -> asio::awaitable<void> {
    received->fetch_add(rest.size());
    std::vector<char> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kToken);
      received->fetch_add(n);
      if (ec) co_return;
    }
  };
}

// A blocking client of the proxy that writes the handshake and its frames itself.
class RawClient {
 public:
  explicit RawClient(std::uint16_t proxy_port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port));
    const timeval limit{20, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  // An absolute-form upgrade to `url`; gives the response head.
  std::string upgrade(const std::string& url, const std::string& host,
                      const std::string& extra = {}) {
    send("GET " + url + " HTTP/1.1\r\nHost: " + host +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n");
    boost::system::error_code ec;
    const auto n = asio::read_until(socket_, asio::dynamic_buffer(pending_), "\r\n\r\n", ec);
    if (ec) return "<" + ec.message() + ">";
    std::string head = pending_.substr(0, n);
    pending_.erase(0, n);
    return head;
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void half_close() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Ends the connection with a reset, so the proxy's next write fails.
  void reset() {
    const linger abort{1, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    socket_.close();
  }
  // The next frame from the server, nothing at the end of the stream.
  std::optional<ParsedFrame> next_frame() {
    for (;;) {
      if (!ready_.empty()) {
        ParsedFrame frame = std::move(ready_.front());
        ready_.erase(ready_.begin());
        return frame;
      }
      for (auto& frame : push(parser_, std::exchange(pending_, {}))) {
        ready_.push_back(std::move(frame));
      }
      if (!ready_.empty()) continue;
      char buffer[65536];
      boost::system::error_code ec;
      const auto n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return std::nullopt;
      pending_.assign(buffer, n);
    }
  }
  std::string read_exactly(std::size_t n) {
    boost::system::error_code ec;
    if (pending_.size() < n) {
      asio::read(socket_, asio::dynamic_buffer(pending_),
                 asio::transfer_exactly(n - pending_.size()), ec);
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, out.size());
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string pending_;
  FrameParser parser_{websocket_inspector::FrameDirection::Incoming, FrameParser::kUnlimited};
  std::vector<ParsedFrame> ready_;
};

// A seam that holds the frame store until released.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_until_held(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool waiting_ = false;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

struct EngineOptions {
  std::vector<std::string> excluded_hosts;
  bool metadata_only = false;
  std::function<void()> seam;
  std::optional<std::chrono::nanoseconds> upgrade_wait;
  std::optional<shared_types::NetworkSettings> throttle;
};

class WebSocketTest : public test_support::EngineSuite {
 protected:
  WebSocketTest() : EngineSuite("websocket") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineSuite::SetUp());
    auto ca = tls_interceptor::CertificateAuthority::load_or_create(root() / "ca");
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;
    std::ofstream(ca_pem()) << ca_->certificate_pem();
    auto upstream_ca =
        tls_interceptor::CertificateAuthority::load_or_create(root() / "upstream-ca");
    ASSERT_TRUE(upstream_ca) << upstream_ca.error().message();
    std::ofstream(upstream_ca_pem()) << upstream_ca->certificate_pem();
    auto leaf = upstream_ca->issue_certificate("localhost");
    ASSERT_TRUE(leaf) << leaf.error().message();
    std::ofstream(root() / "upstream.crt") << leaf->certificate_pem;
    std::ofstream(root() / "upstream.key") << leaf->private_key_pem;
  }

  void start_engine(EngineOptions options = {}) {
    settings_.tls.intercept_https = true;
    settings_.capture.excluded_hosts = options.excluded_hosts;
    settings_.capture.metadata_only = options.metadata_only;
    proxy_core::EngineStartArgs args;
    args.certificate_authority = ca_;
    args.trust_bundle = upstream_ca_pem();
    args.workers = 2;
    args.websocket_frame_seam = std::move(options.seam);
    args.websocket_upgrade_wait = options.upgrade_wait;
    if (options.throttle) {
      args.throttle = std::make_shared<proxy_core::SharedThrottle>(*options.throttle);
    }
    launch(std::move(args));
  }

  std::filesystem::path ca_pem() const { return root() / "ca.pem"; }
  std::filesystem::path upstream_ca_pem() const { return root() / "upstream-ca.pem"; }

  std::vector<WebSocketSession> sessions() {
    auto listed = traffic_storage::list_websocket_sessions(*storage_, std::nullopt);
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? *listed : std::vector<WebSocketSession>{};
  }

  // The only session, once it has left "open"; nothing if it does not within 20 seconds.
  std::optional<WebSocketSession> ended_session() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto listed = sessions();
      if (listed.size() == 1 && listed[0].status != "open") return listed[0];
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::vector<WebSocketFrame> frames(const common::Uuid& session) {
    auto listed = traffic_storage::list_websocket_frames(*storage_, session);
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? *listed : std::vector<WebSocketFrame>{};
  }

  std::string payload(const WebSocketFrame& frame) {
    auto bytes = traffic_storage::read_websocket_frame_payload(*storage_, frame.id);
    if (!bytes) return "<" + bytes.error().to_string() + ">";
    return std::string(bytes->begin(), bytes->end());
  }

  std::filesystem::path payload_path(const WebSocketFrame& frame) const {
    return storage_->paths().websocket / frame.websocket_session_id.to_string() /
           (frame.id.to_string() + ".bin");
  }

  std::string url_to(std::uint16_t port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/chat?room=1";
  }
  std::string host_of(std::uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  std::optional<tls_interceptor::CertificateAuthority> ca_;
};

struct ExpectedFrame {
  FrameDirection direction;
  FrameKind kind;
  std::string payload;
  std::optional<std::string> preview;
};

TEST_F(WebSocketTest, AbsoluteFormUpgradeIsRelayedAndEveryFrameStored) {
  RawServer server(std::string(kAccept) + "Connection: keep-alive\r\n\r\n",
                   echo_until_close(close_payload(1001)));
  start_engine();
  RawClient client(port_);
  const auto head = common::ascii_lower(client.upgrade(url_to(server.port()), "elsewhere"));
  ASSERT_TRUE(head.starts_with("http/1.1 101 ")) << head;
  // Whatever the server said, the client is told these, once.
  EXPECT_NE(head.find("\r\nconnection: upgrade\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nupgrade: websocket\r\n"), std::string::npos) << head;
  const auto upstream_head = common::ascii_lower(server.request_head());
  EXPECT_NE(upstream_head.find("\r\nhost: " + host_of(server.port()) + "\r\n"), std::string::npos);
  EXPECT_NE(upstream_head.find("\r\nsec-websocket-key: "), std::string::npos);

  const std::string binary("\x00\x01\x0a\xff\x10", 5);
  client.send(frame_bytes(0x1, "hello", true));
  auto echoed = client.next_frame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(text_of(*echoed), "hello");
  client.send(frame_bytes(0x2, binary, true));
  echoed = client.next_frame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(text_of(*echoed), binary);
  client.send(frame_bytes(0x9, "", true));
  echoed = client.next_frame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->frame_type, FrameType::Pong);
  client.send(frame_bytes(0x8, close_payload(1000, "bye"), true));
  echoed = client.next_frame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->frame_type, FrameType::Close);
  EXPECT_FALSE(client.next_frame());
  client.half_close();

  const auto session = ended_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "closed");
  EXPECT_EQ(session->url, "ws://" + host_of(server.port()) + "/chat?room=1");
  EXPECT_EQ(session->close_code, 1001);
  // A two-byte Close has a code and an empty reason, not a missing one.
  EXPECT_EQ(session->close_reason, "");
  EXPECT_EQ(session->protocol, std::nullopt);
  EXPECT_EQ(session->frame_count, 8u);
  EXPECT_EQ(session->bytes_out, 5u + 5u + 0u + 5u);
  EXPECT_EQ(session->bytes_in, 5u + 5u + 0u + 2u);

  const auto close_bye = close_payload(1000, "bye");
  const std::vector<ExpectedFrame> expected{
      {FrameDirection::Outgoing, FrameKind::Text, "hello", "hello"},
      {FrameDirection::Incoming, FrameKind::Text, "hello", "hello"},
      {FrameDirection::Outgoing, FrameKind::Binary, binary, "00010aff10"},
      {FrameDirection::Incoming, FrameKind::Binary, binary, "00010aff10"},
      {FrameDirection::Outgoing, FrameKind::Ping, "", std::nullopt},
      {FrameDirection::Incoming, FrameKind::Pong, "", std::nullopt},
      {FrameDirection::Outgoing, FrameKind::Close, close_bye,
       "\x03\xEF\xBF\xBD"
       "bye"},
      {FrameDirection::Incoming, FrameKind::Close, close_payload(1001), "\x03\xEF\xBF\xBD"},
  };
  const auto stored = frames(session->id);
  ASSERT_EQ(stored.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].direction, expected[i].direction);
    EXPECT_EQ(stored[i].kind, expected[i].kind);
    EXPECT_EQ(stored[i].payload_size, expected[i].payload.size());
    EXPECT_EQ(stored[i].captured_bytes, expected[i].payload.size());
    EXPECT_FALSE(stored[i].truncated);
    EXPECT_EQ(stored[i].preview, expected[i].preview);
    if (expected[i].payload.empty()) {
      EXPECT_FALSE(std::filesystem::exists(payload_path(stored[i])));
      continue;
    }
    EXPECT_EQ(payload(stored[i]), expected[i].payload);
    EXPECT_EQ(mode_of(payload_path(stored[i])), 0600);
    EXPECT_EQ(mode_of(payload_path(stored[i]).parent_path()), 0700);
  }

  auto exchange = storage_->get_exchange(session->exchange_id);
  ASSERT_TRUE(exchange) << exchange.error().to_string();
  EXPECT_EQ(exchange->state, traffic_model::ExchangeState::Completed);
  EXPECT_EQ(exchange->protocol, traffic_model::ExchangeProtocol::Http1);
  ASSERT_TRUE(exchange->response);
  EXPECT_EQ(exchange->response->status, 101);
  EXPECT_EQ(exchange->websocket, (traffic_model::WebSocketUpgrade{true, true, std::nullopt}));
  // The session's totals become the exchange's transfer sizes.
  EXPECT_EQ(exchange->sizes.upload_bytes, session->bytes_out);
  EXPECT_EQ(exchange->sizes.download_bytes, session->bytes_in);
}

// A client that half-closes after its Close still gets the server's answer, and the session
// keeps the code of that last Close.
TEST_F(WebSocketTest, HalfClosedClientStillReceivesTheServersClose) {
  RawServer server(std::string(kAccept) + "\r\n", echo_until_close(close_payload(1001), true));
  start_engine();
  RawClient client(port_);
  ASSERT_TRUE(
      client.upgrade(url_to(server.port()), host_of(server.port())).starts_with("HTTP/1.1 101 "));
  client.send(frame_bytes(0x8, close_payload(1000, "bye"), true));
  client.half_close();
  const auto answer = client.next_frame();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->frame_type, FrameType::Close);
  EXPECT_EQ(text_of(*answer), close_payload(1001));
  EXPECT_FALSE(client.next_frame());

  const auto session = ended_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "closed");
  EXPECT_EQ(session->close_code, 1001);
  EXPECT_EQ(session->close_reason, "");
  EXPECT_EQ(frames(session->id).size(), 2u);
}

TEST_F(WebSocketTest, RefusedUpgradeReachesTheClientWithItsBodyAndMakesNoSession) {
  RawServer server(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
      "\r\nno room",
      nullptr);
  start_engine();
  RawClient client(port_);
  const auto head = client.upgrade(url_to(server.port()), host_of(server.port()));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 403 ")) << head;
  EXPECT_NE(common::ascii_lower(head).find("content-length: 7"), std::string::npos) << head;
  EXPECT_EQ(client.read_exactly(7), "no room");

  auto exchanges = test_support::finished_exchanges(*receiver_, *storage_, 1, 60s);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, traffic_model::ExchangeState::Completed);
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(exchanges[0].response->status, 403);
  EXPECT_EQ(exchanges[0].websocket, std::nullopt);
  EXPECT_TRUE(sessions().empty());
}

TEST_F(WebSocketTest, RefusalBodyOverTheLimitFailsTheExchange) {
  constexpr std::uint64_t kTooLong = 52'428'800 + 1;
  RawServer server(
      "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(kTooLong) + "\r\n\r\n",
      [](tcp::socket& socket, std::string) -> asio::awaitable<void> {
        const std::string chunk(1 << 20, 'x');
        for (std::uint64_t sent = 0; sent < kTooLong; sent += chunk.size()) {
          const auto n = std::min<std::uint64_t>(chunk.size(), kTooLong - sent);
          auto [ec, w] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n), kToken);
          if (ec) co_return;
        }
      });
  start_engine();
  RawClient client(port_);
  const auto head = client.upgrade(url_to(server.port()), host_of(server.port()));
  EXPECT_TRUE(head.starts_with("HTTP/1.1 400 ")) << head;

  auto exchanges = test_support::finished_exchanges(*receiver_, *storage_, 1, 60s);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, traffic_model::ExchangeState::Failed);
  ASSERT_TRUE(exchanges[0].error);
  EXPECT_NE(exchanges[0].error->find("WebSocket handshake response exceeded the 50 MiB limit"),
            std::string::npos)
      << *exchanges[0].error;
  EXPECT_TRUE(sessions().empty());
}

TEST_F(WebSocketTest, ExcludedHostIsRelayedWithoutLeavingAnything) {
  RawServer server(std::string(kAccept) + "\r\n", echo_until_close(close_payload(1000)));
  start_engine({.excluded_hosts = {"127.0.0.1"}});
  RawClient client(port_);
  ASSERT_TRUE(
      client.upgrade(url_to(server.port()), host_of(server.port())).starts_with("HTTP/1.1 101 "));
  client.send(frame_bytes(0x1, "quiet", true));
  auto echoed = client.next_frame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(text_of(*echoed), "quiet");
  client.send(frame_bytes(0x8, close_payload(1000), true));
  ASSERT_TRUE(client.next_frame());
  EXPECT_FALSE(client.next_frame());
  stop_engine();

  EXPECT_TRUE(sessions().empty());
  EXPECT_EQ(test_support::session_exchange_count(*storage_, storage_->list_sessions(1)->at(0).id),
            0u);
  EXPECT_FALSE(std::filesystem::exists(storage_->paths().websocket) &&
               !std::filesystem::is_empty(storage_->paths().websocket));
}

TEST_F(WebSocketTest, MetadataOnlyStoresFramesWithoutBytes) {
  RawServer server(std::string(kAccept) + "\r\n", echo_until_close(close_payload(1000)));
  start_engine({.metadata_only = true});
  RawClient client(port_);
  ASSERT_TRUE(
      client.upgrade(url_to(server.port()), host_of(server.port())).starts_with("HTTP/1.1 101 "));
  client.send(frame_bytes(0x1, std::string(20, 'm'), true));
  ASSERT_TRUE(client.next_frame());
  client.send(frame_bytes(0x8, close_payload(1000, "bye"), true));
  ASSERT_TRUE(client.next_frame());
  EXPECT_FALSE(client.next_frame());
  client.half_close();

  const auto session = ended_session();
  ASSERT_TRUE(session);
  // The close details come from kept bytes, and there are none.
  EXPECT_EQ(session->close_code, std::nullopt);
  const auto stored = frames(session->id);
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& frame : stored) {
    EXPECT_EQ(frame.captured_bytes, 0u);
    EXPECT_TRUE(frame.truncated);
    EXPECT_EQ(frame.preview, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(payload_path(frame)));
  }
  EXPECT_EQ(stored[0].payload_size, 20u);
}

// A stalled frame store never slows the relay: frames that meet an exhausted budget keep 4096
// bytes, frames that meet a full queue are dropped, and every byte reaches the server.
TEST_F(WebSocketTest, StalledFrameStoreShortensAndDropsFramesButNotTraffic) {
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  struct Restore {
    std::shared_ptr<common::log::Sink> previous;
    ~Restore() { common::log::set_sink(previous); }
  } restore{common::log::set_sink(log)};
  auto gate = std::make_shared<Gate>();
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  RawServer server(std::string(kAccept) + "\r\n", sink(received));
  start_engine({.seam = [gate] { gate->hold(); }});
  RawClient client(port_);
  ASSERT_TRUE(
      client.upgrade(url_to(server.port()), host_of(server.port())).starts_with("HTTP/1.1 101 "));

  // Frames one byte over a MiB take two permits each, so the budget runs out while the queue
  // has room for the ten-byte frame; the smaller frames after it then fill the queue.
  std::string wire;
  const std::string two((1 << 20) + 1, 't');
  const std::string small(5000, 's');
  for (int i = 0; i < 32; ++i) wire += frame_bytes(0x2, two, true);
  wire += frame_bytes(0x1, "ten bytes!", true);
  for (int i = 0; i < 40; ++i) wire += frame_bytes(0x2, small, true);
  client.send(wire);
  ASSERT_TRUE(gate->wait_until_held(60s));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (received->load() < wire.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(received->load(), wire.size());
  gate->open();
  client.half_close();

  const auto session = ended_session();
  ASSERT_TRUE(session);
  const auto stored = frames(session->id);
  EXPECT_LT(stored.size(), 73u);
  bool ten_seen = false;
  std::size_t cut_big = 0;
  for (const auto& frame : stored) {
    if (frame.payload_size == 10) {
      ten_seen = true;
      EXPECT_EQ(frame.captured_bytes, 10u);
      EXPECT_TRUE(frame.truncated);
      EXPECT_EQ(payload(frame), "ten bytes!");
    } else if (frame.captured_bytes == 4096) {
      ++cut_big;
      EXPECT_TRUE(frame.truncated);
    } else {
      EXPECT_EQ(frame.captured_bytes, frame.payload_size);
      EXPECT_FALSE(frame.truncated);
    }
  }
  EXPECT_TRUE(ten_seen);
  EXPECT_GT(cut_big, 0u);
  // The loss is told once, with what was lost.
  std::vector<std::string> told;
  for (const auto& record : log->records()) {
    if (record.message != "WebSocket frames not recorded") continue;
    for (const auto& [name, value] : record.fields) {
      if (name == "frames") told.push_back(value);
      if (name == "session_id") {
        EXPECT_EQ(value, session->id.to_string());
      }
    }
  }
  EXPECT_EQ(told, std::vector<std::string>{std::to_string(73 - stored.size())});
}

// The client's side of the upgrade is its 101 reaching it: throttled past the upgrade wait, it
// never completes.
TEST_F(WebSocketTest, UpgradeNotCompletedInTimeLeavesTheSessionFailed) {
  RawServer server(std::string(kAccept) + "\r\n",
                   sink(std::make_shared<std::atomic<std::uint64_t>>()));
  shared_types::NetworkSettings slow;
  slow.enabled = true;
  slow.latency_ms = 1500;
  start_engine({.upgrade_wait = 200ms, .throttle = slow});
  RawClient client(port_);
  std::jthread upgrading([&] { client.upgrade(url_to(server.port()), host_of(server.port())); });
  const auto session = ended_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "failed");
  EXPECT_EQ(session->close_code, std::nullopt);
}

TEST_F(WebSocketTest, ClientGoneBeforeItsUpgradeLeavesTheSessionFailedAtOnce) {
  auto client_gone = std::make_shared<std::atomic<bool>>(false);
  RawServer server("", [](tcp::socket&, std::string) -> asio::awaitable<void> { co_return; });
  // The server answers only after the client has reset its connection.
  RawServer late("", [client_gone](tcp::socket& socket, std::string) -> asio::awaitable<void> {
    asio::steady_timer pause(socket.get_executor());
    while (!client_gone->load()) {
      pause.expires_after(10ms);
      co_await pause.async_wait(kToken);
    }
    pause.expires_after(100ms);
    co_await pause.async_wait(kToken);
    co_await asio::async_write(socket, asio::buffer(std::string(kAccept) + "\r\n"), kToken);
    std::string ignored;
    co_await asio::async_read(socket, asio::dynamic_buffer(ignored), kToken);
  });
  start_engine();
  {
    RawClient client(port_);
    client.send("GET " + url_to(late.port()) + " HTTP/1.1\r\nHost: " + host_of(late.port()) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    client.reset();
    client_gone->store(true);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto session = ended_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, "failed");
  // Well within the 15-second upgrade wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(WebSocketTest, ShutdownClosesTheSessionAfterItsQueuedFramesAreStored) {
  auto gate = std::make_shared<Gate>();
  RawServer server(std::string(kAccept) + "\r\n", echo_until_close(close_payload(1000)));
  start_engine({.seam = [gate] { gate->hold(); }});
  RawClient client(port_);
  ASSERT_TRUE(
      client.upgrade(url_to(server.port()), host_of(server.port())).starts_with("HTTP/1.1 101 "));
  for (const char* text : {"one", "two", "three"}) {
    client.send(frame_bytes(0x1, text, true));
    ASSERT_TRUE(client.next_frame());
  }
  ASSERT_TRUE(gate->wait_until_held(60s));
  std::jthread opener([gate] {
    std::this_thread::sleep_for(500ms);
    gate->open();
  });
  stop_engine();

  const auto listed = sessions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].status, "closed");
  const auto stored = frames(listed[0].id);
  ASSERT_EQ(stored.size(), 6u);
  EXPECT_EQ(payload(stored[4]), "three");
}

// Upgrades in flight when the engine stops: clients that reset at once, and clients that wait
// for their 101. Each exchange ends failed or complete and each session row closed or failed,
// none is left pending or open, as an ordinary request in flight is not.
TEST_F(WebSocketTest, StopWithUpgradesInFlightLeavesNoRowPendingOrOpen) {
  RawServer server(std::string(kAccept) + "\r\n", echo_until_close(close_payload(1000)));
  start_engine();
  const std::string upgrade =
      "GET " + url_to(server.port()) + " HTTP/1.1\r\nHost: " + host_of(server.port()) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 300; ++i) {
    RawClient client(port_);
    client.send(upgrade);
    client.reset();
  }
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 300; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    waiting.back()->send(upgrade);
  }
  stop_engine();
  EXPECT_EQ(test_support::count_rows(*storage_, std::string(test_support::kCountPending)), 0);
  EXPECT_EQ(test_support::count_rows(
                *storage_, "SELECT COUNT(*) AS n FROM websocket_sessions WHERE status = 'open'"),
            0);
}

struct PeerCase {
  const char* name;
  bool wss;
  bool deflate;
  bool protocol;
};

class PythonPeers : public WebSocketTest, public ::testing::WithParamInterface<PeerCase> {};

// python3-websockets on both ends, the client reaching the server through a CONNECT tunnel:
// plain inside the tunnel, or wss decrypted by the engine.
TEST_P(PythonPeers, ConversationIsRelayedAndStoredFrameByFrame) {
  const PeerCase& c = GetParam();
  start_engine();
  std::vector<std::string> args{"/usr/bin/python3", TAMBERLOW_WS_PEER, "--proxy-port",
                                std::to_string(port_)};
  if (c.wss) {
    args.insert(args.end(),
                {"--host", "localhost", "--cert", (root() / "upstream.crt").string(), "--key",
                 (root() / "upstream.key").string(), "--client-ca", ca_pem().string()});
  }
  if (c.deflate) args.push_back("--deflate");
  if (c.protocol) args.push_back("--protocol");
  const auto result = test_support::run_command(args, 90s);
  ASSERT_EQ(result.exit_code, 0) << result.out;
  const auto report = nlohmann::json::parse(result.out);
  const auto& got = report["client_received"];
  ASSERT_EQ(got.size(), 3u) << result.out;
  EXPECT_EQ(got[0]["text"], "hello");
  EXPECT_EQ(got[1]["binary_head"], "000102ff");
  EXPECT_EQ(got[2]["equal"], true);
  EXPECT_EQ(report["close_code"], 1000);

  const auto session = ended_session();
  ASSERT_TRUE(session);
  const std::string host = c.wss ? "localhost" : "127.0.0.1";
  EXPECT_EQ(session->url, std::string(c.wss ? "wss://" : "ws://") + host + ":" +
                              std::to_string(report["port"].get<int>()) + "/chat?room=1");
  EXPECT_EQ(session->status, "closed");
  EXPECT_EQ(session->close_code, 1000);
  EXPECT_EQ(session->close_reason, "bye");
  const auto protocol = c.protocol ? std::optional<std::string>("chat") : std::nullopt;
  EXPECT_EQ(session->protocol, protocol);
  auto exchange = storage_->get_exchange(session->exchange_id);
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->websocket, (traffic_model::WebSocketUpgrade{true, true, protocol}));
  EXPECT_EQ(exchange->tls.has_value(), c.wss);

  using D = FrameDirection;
  using K = FrameKind;
  struct Row {
    D direction;
    K kind;
    std::uint64_t size;
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  // The 3 MiB message goes out as three fragments and an empty final one, and comes back whole.
  std::vector<Row> expected{{D::Outgoing, K::Text, 5},
                            {D::Incoming, K::Text, 5},
                            {D::Outgoing, K::Binary, 4},
                            {D::Incoming, K::Binary, 4},
                            {D::Outgoing, K::Ping, 1},
                            {D::Incoming, K::Pong, 1},
                            {D::Outgoing, K::Binary, kMiB},
                            {D::Outgoing, K::Continuation, kMiB},
                            {D::Outgoing, K::Continuation, kMiB},
                            {D::Outgoing, K::Continuation, 0},
                            {D::Incoming, K::Binary, 3 * kMiB},
                            {D::Outgoing, K::Close, 5},
                            {D::Incoming, K::Close, 5}};
  const auto stored = frames(session->id);
  ASSERT_EQ(stored.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].direction, expected[i].direction);
    EXPECT_EQ(stored[i].kind, expected[i].kind);
    if (!c.deflate) {
      EXPECT_EQ(stored[i].payload_size, expected[i].size);
    }
    EXPECT_EQ(stored[i].captured_bytes, stored[i].payload_size);
    if (stored[i].payload_size > 0) {
      EXPECT_EQ(mode_of(payload_path(stored[i])), 0600);
    }
  }
  EXPECT_EQ(mode_of(payload_path(stored[0]).parent_path()), 0700);
  if (c.deflate) {
    // Frames are stored as they crossed the wire: compressed, never inflated.
    EXPECT_NE(payload(stored[0]), "hello");
    EXPECT_LT(stored[10].payload_size, 3 * kMiB);
  } else {
    EXPECT_EQ(payload(stored[0]), "hello");
    EXPECT_EQ(stored[0].preview, "hello");
    EXPECT_EQ(stored[2].preview, "000102ff");
    EXPECT_EQ(payload(stored[5]), "p");
    std::string big(3 * kMiB, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
    EXPECT_EQ(payload(stored[10]), big);
    EXPECT_EQ(payload(stored[7]), big.substr(kMiB, kMiB));
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, PythonPeers,
                         ::testing::Values(PeerCase{"WsInConnectTunnel", false, false, false},
                                           PeerCase{"WssIntercepted", true, false, false},
                                           PeerCase{"Subprotocol", false, false, true},
                                           PeerCase{"PermessageDeflate", false, true, false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// A permessage-deflate message inflated: the compressed payload with the flush tail the sender
// took off. `stream` carries the window from message to message when contexts are taken over.
std::optional<std::string> inflate_message(z_stream& stream, std::string payload) {
  payload.append("\x00\x00\xff\xff", 4);
  stream.next_in = reinterpret_cast<Bytef*>(payload.data());
  stream.avail_in = static_cast<uInt>(payload.size());
  std::string out;
  char buffer[4096];
  do {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    const int rc = inflate(&stream, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
    out.append(buffer, sizeof buffer - stream.avail_out);
  } while (stream.avail_out == 0);
  return out;
}

class Inflater {
 public:
  Inflater() { inflateInit2(&stream_, -15); }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  std::optional<std::string> next(std::string payload, bool takeover) {
    if (!takeover) inflateReset(&stream_);
    return inflate_message(stream_, std::move(payload));
  }

 private:
  z_stream stream_{};
};

std::string numbered(int i) {
  return fmt::format("message {:04d} ", i) + std::string(i % 50, 'x');
}

struct BurstCase {
  const char* name;
  // Messages sent before the client waits for their echoes and their storing; 0 sends all at
  // once.
  int group;
  // "", "takeover" or "alone" (permessage-deflate without context takeover).
  const char* deflate;
};

class ManyMessages : public WebSocketTest, public ::testing::WithParamInterface<BurstCase> {};

// A real client sends 1,000 messages and the server echoes each. Sent at once, more frames come
// than the frame store's queue holds, so some are not recorded: the stored ones are the real
// messages in order, the session's counters are its rows, and the stored and the logged
// unrecorded frames add up to every frame. Sent in groups of 25 (50 frames, fewer than the queue
// holds), each once the frames before it are stored, every frame is stored.
TEST_P(ManyMessages, AreRelayedWholeAndStoredOrCounted) {
  const BurstCase& c = GetParam();
  constexpr int kMessages = 1000;
  // Each message once each way, and a Close each way.
  constexpr std::uint64_t kFrames = 2 * kMessages + 2;
  auto log = std::make_shared<common::log::MemorySink>(common::log::Level::Warn);
  struct Restore {
    std::shared_ptr<common::log::Sink> previous;
    ~Restore() { common::log::set_sink(previous); }
  } restore{common::log::set_sink(log)};
  start_engine();
  std::vector<std::string> args{"/usr/bin/python3", TAMBERLOW_WS_PEER,
                                "--proxy-port",     std::to_string(port_),
                                "--messages",       std::to_string(kMessages)};
  if (*c.deflate) args.insert(args.end(), {"--deflate", c.deflate});
  // The paced client sends its next group once the frames so far are stored, which this
  // thread tells it through a file.
  const auto stored_file = root() / "stored";
  std::jthread telling;
  if (c.group > 0) {
    args.insert(args.end(),
                {"--group", std::to_string(c.group), "--stored-file", stored_file.string()});
    telling = std::jthread([this, stored_file](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto listed = traffic_storage::list_websocket_sessions(*storage_, std::nullopt);
        if (listed && listed->size() == 1) {
          const auto next = stored_file.string() + ".next";
          std::ofstream(next) << listed->front().frame_count;
          std::filesystem::rename(next, stored_file);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  const auto result = test_support::run_command(args, 90s);
  telling = {};
  ASSERT_EQ(result.exit_code, 0) << result.out;
  const auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report["client_received_all"], true) << result.out;
  EXPECT_EQ(report["server_received_all"], true) << result.out;
  EXPECT_EQ(report["close_code"], 1000);
  EXPECT_EQ(report["extensions"].size(), *c.deflate ? 1u : 0u) << result.out;

  const auto session = ended_session();
  ASSERT_TRUE(session);
  stop_engine();
  const auto stored = frames(session->id);
  ASSERT_EQ(stored.size(), session->frame_count);
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  Inflater inflaters[2];
  int next_index[2] = {0, 0};
  for (const auto& frame : stored) {
    const int d = frame.direction == FrameDirection::Incoming ? 1 : 0;
    (d == 1 ? bytes_in : bytes_out) += frame.payload_size;
    if (frame.kind == FrameKind::Close) continue;
    ASSERT_EQ(frame.kind, FrameKind::Text);
    // A frame that met an exhausted byte budget is marked truncated, but keeps up to 4096 bytes.
    EXPECT_EQ(frame.captured_bytes, frame.payload_size);
    std::optional<std::string> text = payload(frame);
    if (*c.deflate) text = inflaters[d].next(*text, std::string_view(c.deflate) == "takeover");
    ASSERT_TRUE(text) << "frame " << frame.id.to_string() << " does not inflate";
    // Each stored message is a later one than the last of its direction.
    int index = next_index[d];
    while (index < kMessages && numbered(index) != *text) ++index;
    ASSERT_LT(index, kMessages) << "not a message sent, or out of order: " << *text;
    next_index[d] = index + 1;
  }
  EXPECT_EQ(session->bytes_in, bytes_in);
  EXPECT_EQ(session->bytes_out, bytes_out);

  std::uint64_t not_recorded = 0;
  for (const auto& record : log->records()) {
    if (record.message == "failed to persist WebSocket frame") ADD_FAILURE() << record.message;
    if (record.message != "WebSocket frames not recorded") continue;
    for (const auto& [name, value] : record.fields) {
      if (name == "frames") not_recorded += std::stoull(value);
    }
  }
  EXPECT_EQ(stored.size() + not_recorded, kFrames);
  if (c.group > 0) {
    EXPECT_EQ(stored.size(), kFrames);
    EXPECT_EQ(session->close_code, 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Sends, ManyMessages,
                         ::testing::Values(BurstCase{"AtOnce", 0, ""},
                                           BurstCase{"AtOnceDeflated", 0, "alone"},
                                           BurstCase{"InGroups", 25, ""},
                                           BurstCase{"InGroupsDeflated", 25, "takeover"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
