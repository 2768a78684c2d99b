// HTTP/2 clients (nghttp, or a small nghttp2 client of the test) through the engine on
// 127.0.0.1:0 to an HTTP/1.1 origin started by the test.

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tamberlow/breakpoints/broker.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/encoding.hpp"
#include "tamberlow/interceptor/broker.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/h2_server.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/paths.hpp"
#include "test_support/bodies.hpp"
#include "test_support/clock.hpp"
#include "test_support/command.hpp"
#include "test_support/engine_suite.hpp"
#include "test_support/exchanges.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace tamberlow;
using namespace std::chrono_literals;
using test_support::CommandResult;
using test_support::pattern;
using test_support::run_command;
using traffic_model::ExchangeState;
using traffic_model::TrafficExchange;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

std::string response_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " +
         std::to_string(length) + "\r\n\r\n";
}

// An HTTP/1.1 origin on 127.0.0.1:0 with its own threads. The handler writes the whole response
// itself and may take its time doing so.
class Origin {
 public:
  using Request = http::request<http::string_body>;
  using Handler = std::function<asio::awaitable<void>(const Request&, tcp::socket&)>;

  explicit Origin(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Origin() {
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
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
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, kToken);
      if (ec) co_return;
      auto request = parser.release();
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      co_await handler_(request, socket);
      if (!socket.is_open() || !request.keep_alive()) co_return;
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kToken);
  co_return !ec;
}

asio::awaitable<void> pause(tcp::socket& socket, std::chrono::milliseconds time) {
  asio::steady_timer timer(socket.get_executor(), time);
  co_await timer.async_wait(kToken);
}

// Opens once `count` arrivals are in; tracks how many were in at once. Waiters poll, so the
// origin's threads are never blocked.
class Gate {
 public:
  explicit Gate(int count) : count_(count) {}
  void arrive() {
    const int in = ++arrived_ - left_.load();
    for (int peak = peak_.load(); in > peak && !peak_.compare_exchange_weak(peak, in);) {
    }
  }
  void leave() { ++left_; }
  bool open() const { return arrived_.load() >= count_; }
  int peak() const { return peak_.load(); }
  // Until open or `deadline` passes; true when opened by the count.
  asio::awaitable<bool> wait(tcp::socket& socket, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!open() && std::chrono::steady_clock::now() < until) co_await pause(socket, 5ms);
    co_return open();
  }

 private:
  int count_;
  std::atomic<int> arrived_{0};
  std::atomic<int> left_{0};
  std::atomic<int> peak_{0};
};

// A minimal HTTP/2 client on a blocking socket, for what nghttp cannot send: a real CONNECT,
// requests without an authority, and stream resets.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;
  };

  explicit H2Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
          auto* self = static_cast<H2Client*>(user);
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
            self->streams_[frame->hd.stream_id].status =
                std::stoi(std::string(reinterpret_cast<const char*>(value), value_length));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                      const std::uint8_t* data, std::size_t length, void* user) {
          static_cast<H2Client*>(user)->streams_[stream_id].body.append(
              reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          if (frame->hd.type == NGHTTP2_GOAWAY) {
            static_cast<H2Client*>(user)->went_away_ = true;
            static_cast<H2Client*>(user)->goaway_code_ = frame->goaway.error_code;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error, void* user) {
          auto& stream = static_cast<H2Client*>(user)->streams_[stream_id];
          stream.closed = true;
          stream.error = error;
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Oversized header lists are sent on purpose.
    nghttp2_option_set_max_send_header_block_length(option, 64 * 1024 * 1024);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  std::int32_t request(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    const auto id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, this);
    streams_[id];
    return id;
  }
  // A plain-http GET for `path` at `authority`.
  std::int32_t get(const std::string& authority, const std::string& path) {
    return request(
        {{":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", path}});
  }
  // A request whose body waits for release_body().
  std::int32_t request_with_body(const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string body) {
    pending_body_ = std::move(body);
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : headers) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                     value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                                std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                                void* user) -> ssize_t {
      auto* self = static_cast<H2Client*>(user);
      if (!self->body_released_) return NGHTTP2_ERR_DEFERRED;
      auto& rest = self->pending_body_;
      const std::size_t n = std::min(length, rest.size());
      std::memcpy(buffer, rest.data(), n);
      rest.erase(0, n);
      if (rest.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const auto id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, this);
    streams_[id];
    return id;
  }
  void release_body(std::int32_t id) {
    body_released_ = true;
    nghttp2_session_resume_data(session_, id);
  }
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Exchanges frames until `done` holds, the connection ends or 30 seconds pass.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!send_queued()) return false;
      pollfd fd{socket_.native_handle(), POLLIN, 0};
      if (poll(&fd, 1, 20) <= 0) continue;
      std::uint8_t buffer[65536];
      boost::system::error_code ec;
      const auto n = socket_.read_some(asio::buffer(buffer), ec);
      if (ec) {
        ended_ = true;
        return done();
      }
      if (nghttp2_session_mem_recv(session_, buffer, n) < 0) return false;
    }
    return true;
  }

  // Writes every frame queued so far; false once the socket failed.
  bool send_queued() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return true;
      boost::system::error_code ec;
      asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(n)), ec);
      if (ec) return false;
    }
  }

  const Stream& stream(std::int32_t id) { return streams_[id]; }
  // The server closed the connection.
  bool ended() const { return ended_; }
  // The server sent GOAWAY.
  bool went_away() const { return went_away_; }
  std::uint32_t goaway_code() const { return goaway_code_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::string pending_body_;
  bool body_released_ = false;
  bool went_away_ = false;
  std::uint32_t goaway_code_ = NGHTTP2_NO_ERROR;
  bool ended_ = false;
};

// HTTP/2 frames written by hand, for what a conforming client library never sends.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  frame += static_cast<char>(stream >> 24);
  frame += static_cast<char>(stream >> 16);
  frame += static_cast<char>(stream >> 8);
  frame += static_cast<char>(stream);
  frame.append(payload);
  return frame;
}

// A GET for `/` at `authority`, its header block in HPACK's static-table and literal forms.
std::string h2_get(std::uint32_t stream, std::string_view authority, bool end_stream) {
  std::string block = "\x82\x86\x84";  // :method GET, :scheme http, :path /
  block += '\x01';                     // :authority, a literal not indexed
  block += static_cast<char>(authority.size());
  block.append(authority);
  return h2_frame(NGHTTP2_HEADERS,
                  NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0), stream,
                  block);
}

// Sends the preface and `frames` from a thread of its own, and reads frames until a GOAWAY
// (its error code) or the end of the connection (nothing).
std::optional<std::uint32_t> goaway_after(std::uint16_t port, const std::string& frames) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  const std::string preface =
      std::string(proxy_core::kHttp2Preface) + h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
  std::thread sender([&] {
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(preface + frames), ec);
  });
  std::optional<std::uint32_t> code;
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!code && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[16384];
    boost::system::error_code ec;
    const auto n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    in.append(buffer, n);
    while (in.size() >= 9) {
      const std::size_t length = (static_cast<std::uint8_t>(in[0]) << 16) |
                                 (static_cast<std::uint8_t>(in[1]) << 8) |
                                 static_cast<std::uint8_t>(in[2]);
      if (in.size() < 9 + length) break;
      if (in[3] == NGHTTP2_GOAWAY && length >= 8) {
        code = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[13])) << 24) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[14])) << 16) |
               (static_cast<std::uint32_t>(static_cast<std::uint8_t>(in[15])) << 8) |
               static_cast<std::uint8_t>(in[16]);
      }
      in.erase(0, 9 + length);
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  sender.join();
  return code;
}

class Http2Test : public test_support::EngineSuite {
 protected:
  Http2Test() : EngineSuite("http2") {}

  void start_engine() { launch(); }

  // nghttp to the listener, asking for `origin` in :authority.
  CommandResult nghttp(const Origin& origin, std::vector<std::string> extra,
                       const std::vector<std::string>& paths) {
    std::vector<std::string> args{"nghttp", "-H", ":authority: " + origin.authority()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const auto& path : paths) args.push_back(listener_url(path));
    return run_command(args);
  }
  std::string listener_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
};

TEST_F(Http2Test, GetIsRelayedToTheAuthorityAndRecordedAsH2) {
  const std::string body = "hello over two\n";
  Origin origin([&](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    co_await write_all(socket, response_head(body.size()) + body);
  });
  start_engine();

  auto result = nghttp(origin, {}, {"/greeting?lang=en"});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, body);

  const auto requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target(), "/greeting?lang=en");
  EXPECT_EQ(requests[0].version(), 11u);
  EXPECT_EQ(requests[0][http::field::host], origin.authority());

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  const auto& exchange = exchanges[0];
  EXPECT_EQ(exchange.state, ExchangeState::Completed);
  EXPECT_EQ(exchange.protocol, traffic_model::ExchangeProtocol::Http2);
  EXPECT_EQ(exchange.request.http_version, "HTTP/2.0");
  EXPECT_EQ(exchange.request.method, "GET");
  EXPECT_EQ(exchange.request.scheme, "http");
  EXPECT_EQ(exchange.request.host, "127.0.0.1");
  EXPECT_EQ(exchange.request.port, origin.port());
  EXPECT_EQ(exchange.request.path, "/greeting");
  EXPECT_EQ(exchange.request.query_string, "lang=en");
  ASSERT_TRUE(exchange.response);
  EXPECT_EQ(exchange.response->status, 200);
  EXPECT_EQ(stored_body(exchange.response->body), body);
}

TEST_F(Http2Test, AnnouncesTheServerSettings) {
  Origin origin([](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    co_await write_all(socket, response_head(2) + "ok");
  });
  start_engine();

  auto result = nghttp(origin, {"-v"}, {"/"});
  ASSERT_EQ(result.exit_code, 0);
  for (const std::string expected :
       {"[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):200]",
        "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]", "[SETTINGS_MAX_FRAME_SIZE(0x05):16384]",
        "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):409600]",
        // The connection window grows from the protocol's 65,535 bytes to 1 MiB.
        "(window_size_increment=983041)"}) {
    EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
  }
  EXPECT_EQ(result.out.find("ENABLE_CONNECT_PROTOCOL"), std::string::npos);
  EXPECT_EQ(result.out.find("recv PING"), std::string::npos);
}

// A response without a body on the wire still ends its exchange.
TEST_F(Http2Test, HeadResponseCompletesItsExchange) {
  Origin origin([](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    co_await write_all(socket, response_head(1000));
  });
  start_engine();

  auto result = nghttp(origin, {"-H", ":method: HEAD", "-s"}, {"/head"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].method(), http::verb::head);

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Completed);
  EXPECT_EQ(exchanges[0].request.method, "HEAD");
  ASSERT_TRUE(exchanges[0].response);
  EXPECT_EQ(exchanges[0].response->status, 200);
}

// A body larger than the stream and connection windows only gets through when the windows are
// given back as the upstream takes the data.
TEST_F(Http2Test, RequestBodyBeyondTheWindowsStreamsUpstream) {
  const std::string payload = pattern(3 * 1024 * 1024 + 17);
  const auto file = root() / "payload.bin";
  std::ofstream(file, std::ios::binary) << payload;
  Origin origin([](const Origin::Request& request, tcp::socket& socket) -> asio::awaitable<void> {
    const std::string digest = common::sha256_hex(request.body());
    co_await write_all(socket, response_head(digest.size()) + digest);
  });
  start_engine();

  auto result = nghttp(origin, {"-d", file.string()}, {"/upload"});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, common::sha256_hex(payload));

  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Completed);
  EXPECT_EQ(exchanges[0].request.method, "POST");
  EXPECT_EQ(exchanges[0].sizes.upload_bytes, payload.size());
  ASSERT_TRUE(exchanges[0].request.body);
  EXPECT_EQ(exchanges[0].request.body->sha256, common::sha256_hex(payload));
}

TEST_F(Http2Test, ResponseBodiesArriveWholeAcrossFramesAndWindows) {
  // Bodies around one DATA frame (16 KiB), and one past the client's window and the writer's
  // batch, each sent by the origin in uneven pieces so that chunks and frames never line up.
  const std::vector<std::size_t> sizes{1, 16384, 16385, 3 * 1024 * 1024 + 17};
  Origin origin([](const Origin::Request& request, tcp::socket& socket) -> asio::awaitable<void> {
    const std::string body = pattern(std::stoul(std::string(request.target()).substr(1)));
    if (!co_await write_all(socket, response_head(body.size()))) co_return;
    for (std::size_t at = 0; at < body.size(); at += 7001) {
      if (!co_await write_all(socket, body.substr(at, 7001))) co_return;
    }
  });
  start_engine();

  for (const std::size_t size : sizes) {
    auto result = nghttp(origin, {}, {"/" + std::to_string(size)});
    ASSERT_EQ(result.exit_code, 0) << size;
    EXPECT_EQ(result.out.size(), size);
    EXPECT_EQ(common::sha256_hex(result.out), common::sha256_hex(pattern(size))) << size;
  }
  const auto exchanges = finished_exchanges(sizes.size());
  ASSERT_EQ(exchanges.size(), sizes.size());
  for (const auto& exchange : exchanges) {
    EXPECT_EQ(exchange.state, ExchangeState::Completed) << exchange.request.path;
    EXPECT_EQ(exchange.sizes.download_bytes, std::stoul(exchange.request.path.substr(1)));
  }
}

TEST_F(Http2Test, HundredConcurrentStreamsAreEachRecordedOnce) {
  constexpr int kStreams = 100;
  // The origin holds its answers until a good share of the streams is in flight at once, so a
  // connection that served its streams one by one would show a peak of one.
  Gate gate(20);
  std::atomic<bool> late{false};
  Origin origin([&](const Origin::Request& request, tcp::socket& socket) -> asio::awaitable<void> {
    gate.arrive();
    if (!co_await gate.wait(socket, 5000ms)) late = true;
    gate.leave();
    const std::string body = std::string(request.target());
    co_await write_all(socket, response_head(body.size()) + body);
  });
  start_engine();

  auto result = nghttp(origin, {"-n", "-s", "-m", std::to_string(kStreams)}, {"/same"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_FALSE(late.load());
  EXPECT_GE(gate.peak(), 20);
  EXPECT_EQ(origin.requests().size(), static_cast<std::size_t>(kStreams));

  auto exchanges = finished_exchanges(kStreams);
  ASSERT_EQ(exchanges.size(), static_cast<std::size_t>(kStreams));
  std::set<std::string> ids;
  std::set<std::uint64_t> sequences;
  for (const auto& exchange : exchanges) {
    ids.insert(exchange.id.to_string());
    sequences.insert(exchange.sequence);
    EXPECT_EQ(exchange.state, ExchangeState::Completed);
    EXPECT_EQ(exchange.protocol, traffic_model::ExchangeProtocol::Http2);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(sequences.size(), static_cast<std::size_t>(kStreams));
  // Nothing more than the hundred was recorded.
  auto stored = storage_->list_sessions(10);
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored->empty());
  EXPECT_EQ(stored->front().exchange_count, static_cast<std::uint64_t>(kStreams));
}

// nghttp --stat lines: stream id, responseEnd as "+1.23ms" / "+1.2s", ..., path last.
std::map<std::string, double> response_end_ms(const std::string& stats) {
  std::map<std::string, double> out;
  std::istringstream lines(stats);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, end, request_start, process, code, size, path;
    if (!(fields >> id >> end >> request_start >> process >> code >> size >> path)) continue;
    if (end.empty() || end.front() != '+') continue;
    double value = std::stod(end.substr(1));
    if (end.ends_with("ms")) {
    } else if (end.ends_with("us")) {
      value /= 1000;
    } else if (end.ends_with("s")) {
      value *= 1000;
    }
    out[path] = value;
  }
  return out;
}

TEST_F(Http2Test, LargeResponseLeavesOtherStreamsPrompt) {
  constexpr std::size_t kBig = 100 * 1024 * 1024;
  constexpr std::size_t kPiece = 1024 * 1024;
  constexpr int kSmall = 5;
  const std::string piece = pattern(kPiece);
  // Half of the big body goes out, then the rest waits until every small request was answered:
  // a connection that let the big stream hold up the others would answer them only after it.
  Gate small_done(kSmall);
  Origin origin([&](const Origin::Request& request, tcp::socket& socket) -> asio::awaitable<void> {
    if (request.target() != "/big") {
      const std::string body = "small";
      co_await write_all(socket, response_head(body.size()) + body);
      small_done.arrive();
      co_return;
    }
    if (!co_await write_all(socket, response_head(kBig))) co_return;
    for (std::size_t sent = 0; sent < kBig; sent += kPiece) {
      if (sent == kBig / 2) co_await small_done.wait(socket, 30000ms);
      if (!co_await write_all(socket, piece)) co_return;
    }
  });
  start_engine();

  std::vector<std::string> paths{"/big"};
  for (int i = 0; i < kSmall; ++i) paths.push_back("/small" + std::to_string(i));
  auto result = nghttp(origin, {"-n", "-s", "-w", "24", "-W", "24"}, paths);
  ASSERT_EQ(result.exit_code, 0) << result.out;
  const auto ends = response_end_ms(result.out);
  ASSERT_TRUE(ends.contains("/big")) << result.out;
  for (int i = 0; i < kSmall; ++i) {
    const auto path = "/small" + std::to_string(i);
    ASSERT_TRUE(ends.contains(path)) << result.out;
    EXPECT_LT(ends.at(path), ends.at("/big")) << path;
  }

  auto exchanges = finished_exchanges(1 + kSmall);
  ASSERT_EQ(exchanges.size(), static_cast<std::size_t>(1 + kSmall));
  for (const auto& exchange : exchanges) {
    EXPECT_EQ(exchange.state, ExchangeState::Completed) << exchange.request.path;
    if (exchange.request.path == "/big") {
      EXPECT_EQ(exchange.sizes.download_bytes, kBig);
    }
  }
}

// Requests that the engine refuses are answered on their own stream; the connection serves the
// next request as usual.
struct RefusalCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 400;
};

// A GET of the origin with `count` copies of one field: after the first, each costs the HPACK
// block one byte, so a small block decodes to a large list.
std::vector<std::pair<std::string, std::string>> repeated_fields(std::size_t count,
                                                                 std::size_t value_size) {
  std::vector<std::pair<std::string, std::string>> headers{
      {":method", "GET"}, {":scheme", "http"}, {":authority", "ORIGIN"}, {":path", "/x"}};
  headers.insert(headers.end(), count, {"x-f", std::string(value_size, 'v')});
  return headers;
}

class Http2RefusalTest : public Http2Test, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Http2RefusalTest, IsAnsweredOnItsStreamAndTheConnectionServesOn) {
  const std::string body = "after\n";
  Origin origin([&](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    co_await write_all(socket, response_head(body.size()) + body);
  });
  start_engine();

  H2Client client(port_);
  auto headers = GetParam().headers;
  for (auto& [name, value] : headers) {
    if (value == "ORIGIN") value = origin.authority();
  }
  const auto refused = client.request(headers);
  ASSERT_TRUE(client.run_until([&] { return client.stream(refused).closed; }));
  EXPECT_EQ(client.stream(refused).status, GetParam().status);
  EXPECT_EQ(client.stream(refused).body, "Tamberlow: " + GetParam().body + "\n");

  const auto next = client.get(origin.authority(), "/next");
  ASSERT_TRUE(client.run_until([&] { return client.stream(next).closed; }));
  EXPECT_EQ(client.stream(next).status, 200);
  EXPECT_EQ(client.stream(next).body, body);
  EXPECT_EQ(origin.requests().size(), 1u);
  // Only the served request is recorded; its finalizer is done before the engine stops.
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].request.path, "/next");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http2RefusalTest,
    ::testing::Values(
        RefusalCase{"Connect",
                    {{":method", "CONNECT"}, {":authority", "ORIGIN"}},
                    "HTTP/2 CONNECT tunneling is not supported; extended CONNECT is a later "
                    "milestone"},
        RefusalCase{"NoAuthority",
                    {{":method", "GET"}, {":scheme", "http"}, {":path", "/x"}, {"host", "ORIGIN"}},
                    "forward proxy requests must use an absolute URL"},
        RefusalCase{
            "HttpsOnTheListener",
            {{":method", "GET"}, {":scheme", "https"}, {":authority", "ORIGIN"}, {":path", "/x"}},
            "request scheme https does not match the connection scheme http"},
        RefusalCase{"FieldsOverTheCount", repeated_fields(50001, 1),
                    "the request head is too large or has too many header fields", 431},
        // Values small enough for the sender to index: a block of a few kilobytes that decodes
        // to 36 MB.
        RefusalCase{"HpackBomb", repeated_fields(12000, 3000),
                    "the request head is too large or has too many header fields", 431}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(Http2Test, ClientResetCancelsOnlyThatExchange) {
  std::atomic<bool> slow_cut{false};
  const std::string piece = pattern(64 * 1024);
  Origin origin([&](const Origin::Request& request, tcp::socket& socket) -> asio::awaitable<void> {
    if (request.target() != "/slow") {
      co_await write_all(socket, response_head(4) + "fast");
      co_return;
    }
    // A body that would take minutes: it only ends when the proxy lets go of it.
    if (!co_await write_all(socket, response_head(1024 * piece.size()))) co_return;
    for (int i = 0; i < 1024; ++i) {
      if (!co_await write_all(socket, piece)) {
        slow_cut = true;
        co_return;
      }
      co_await pause(socket, 100ms);
    }
  });
  start_engine();

  H2Client client(port_);
  const auto slow = client.get(origin.authority(), "/slow");
  ASSERT_TRUE(client.run_until([&] { return !client.stream(slow).body.empty(); }));
  client.reset(slow);
  const auto fast = client.get(origin.authority(), "/fast");
  ASSERT_TRUE(client.run_until([&] { return client.stream(fast).closed; }));
  EXPECT_EQ(client.stream(fast).status, 200);
  EXPECT_EQ(client.stream(fast).body, "fast");
  // The slow exchange's upstream connection is dropped, long before its body could end.
  ASSERT_TRUE(client.run_until([&] { return slow_cut.load(); }));

  auto exchanges = finished_exchanges(2);
  ASSERT_EQ(exchanges.size(), 2u);
  for (const auto& exchange : exchanges) {
    if (exchange.request.path == "/fast") {
      EXPECT_EQ(exchange.state, ExchangeState::Completed);
    } else {
      EXPECT_EQ(exchange.state, ExchangeState::Failed);
    }
  }
}

// Streams opened and reset at once, over and over: past the reset rate the connection is told to
// go away, the origin sees no more requests than that allows, and no exchange is left pending,
// also after shutdown.
TEST_F(Http2Test, RapidResetIsCutOffAndLeavesNothingPending) {
  Origin origin([&](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    co_await write_all(socket, response_head(2) + "ok");
  });
  start_engine();

  H2Client client(port_);
  constexpr int kPairs = 5000;
  // Each HEADERS goes out before its RST_STREAM, as a client racing its own cancel sends them.
  for (int i = 0; i < kPairs; ++i) {
    const auto id = client.get(origin.authority(), "/r");
    if (!client.send_queued()) break;
    client.reset(id);
    if (!client.send_queued()) break;
  }
  EXPECT_TRUE(client.run_until([&] { return client.went_away(); }));
  // The client is the one at fault.
  EXPECT_EQ(client.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(client.run_until([&] { return client.ended(); }));
  EXPECT_LE(origin.requests().size(), 200u);
  test_support::shutdown_blocking(executor(), *engine_);
  engine_.reset();
  EXPECT_EQ(test_support::count_rows(*storage_, std::string(test_support::kCountPending)), 0);
}

// A client that breaks the protocol's rules or floods the proxy with frames that ask for work and
// carry nothing is sent GOAWAY with the code that blames it, and its connection ends.
struct FrameAbuse {
  const char* name;
  // The frames after the preface, given the origin's authority.
  std::function<std::string(std::string_view authority)> frames;
  std::uint32_t code;
};

class Http2FrameAbuseTest : public Http2Test, public ::testing::WithParamInterface<FrameAbuse> {};

TEST_P(Http2FrameAbuseTest, EndsTheConnectionWithItsCode) {
  Origin origin([&](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    co_await write_all(socket, response_head(2) + "ok");
  });
  start_engine();
  const auto code = goaway_after(port_, GetParam().frames(origin.authority()));
  ASSERT_TRUE(code) << "no GOAWAY";
  EXPECT_EQ(*code, GetParam().code);
  test_support::shutdown_blocking(executor(), *engine_);
  engine_.reset();
  EXPECT_EQ(test_support::count_rows(*storage_, std::string(test_support::kCountPending)), 0);
}

std::string repeated(const std::string& frame, int times) {
  std::string frames;
  for (int i = 0; i < times; ++i) frames += frame;
  return frames;
}

INSTANTIATE_TEST_SUITE_P(
    Clients, Http2FrameAbuseTest,
    ::testing::Values(FrameAbuse{"HeadersOnALowerStream",
                                 [](std::string_view authority) {
                                   return h2_get(5, authority, true) + h2_get(3, authority, true);
                                 },
                                 NGHTTP2_PROTOCOL_ERROR},
                      FrameAbuse{"EmptyDataFlood",
                                 [](std::string_view authority) {
                                   return h2_get(1, authority, false) +
                                          repeated(h2_frame(NGHTTP2_DATA, 0, 1, ""), 20000);
                                 },
                                 NGHTTP2_ENHANCE_YOUR_CALM},
                      FrameAbuse{"PriorityFlood",
                                 [](std::string_view) {
                                   std::string frames;
                                   // Each stream depends on stream 0 with weight 16: no stream is
                                   // opened.
                                   for (std::uint32_t id = 1; id < 40000; id += 2) {
                                     frames += h2_frame(NGHTTP2_PRIORITY, 0, id,
                                                        std::string("\0\0\0\0\x0f", 5));
                                   }
                                   return frames;
                                 },
                                 NGHTTP2_ENHANCE_YOUR_CALM}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A stream reset while its request waits for the origin's answer, by the client or by the proxy
// for a body that breaks its own length, ends its exchange failed with the reason.
struct MidwayReset {
  const char* name;
  bool client_resets;
  const char* reason;
};

class Http2MidwayResetTest : public Http2Test, public ::testing::WithParamInterface<MidwayReset> {};

TEST_P(Http2MidwayResetTest, EndsTheExchangeWithTheReason) {
  std::atomic<int> arrived{0};
  Origin origin([&](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    ++arrived;
    co_await pause(socket, 3000ms);
    co_await write_all(socket, response_head(4) + "late");
  });
  start_engine();

  H2Client client(port_);
  std::int32_t id = 0;
  if (GetParam().client_resets) {
    id = client.get(origin.authority(), "/wait");
    ASSERT_TRUE(client.run_until([&] { return arrived.load() == 1; }));
    client.reset(id);
  } else {
    // Fewer bytes than the declared length end the stream: nghttp2 resets it, once the
    // exchange is under way.
    id = client.request_with_body({{":method", "POST"},
                                   {":scheme", "http"},
                                   {":authority", origin.authority()},
                                   {":path", "/wait"},
                                   {"content-length", "10"}},
                                  "short");
    ASSERT_TRUE(client.run_until([&] {
      return test_support::count_rows(*storage_, std::string(test_support::kCountPending)) == 1;
    }));
    client.release_body(id);
  }
  ASSERT_TRUE(client.run_until([&] { return client.stream(id).closed; }));
  auto exchanges = finished_exchanges(1);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].state, ExchangeState::Failed);
  ASSERT_TRUE(exchanges[0].error);
  EXPECT_NE(exchanges[0].error->find(GetParam().reason), std::string::npos) << *exchanges[0].error;
}

INSTANTIATE_TEST_SUITE_P(Cases, Http2MidwayResetTest,
                         ::testing::Values(MidwayReset{"ByTheClient", true, "client reset"},
                                           MidwayReset{"ByTheProxy", false, "PROTOCOL_ERROR"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A stream the client resets while it waits for a person: at a request or a response
// breakpoint, or held by the interceptor. The wait ends with the stream and leaves no row pending:
// a request stopped before it went upstream is not recorded (as when its client disconnects), a
// response stopped on its way back ends its exchange as failed. The connection's other streams,
// before and after the reset, are answered.
enum class Wait { RequestBreakpoint, ResponseBreakpoint, Interceptor };

struct WaitingReset {
  const char* name;
  Wait wait;
};

class Http2WaitingResetTest : public Http2Test, public ::testing::WithParamInterface<WaitingReset> {
 protected:
  void TearDown() override {
    interceptor_->release_all(interceptor::InterceptorDecision::Block);
    Http2Test::TearDown();
  }

  bool at_breakpoint() const { return GetParam().wait != Wait::Interceptor; }

  // Only /held waits; every other path goes straight through.
  void start_waiting() {
    proxy_core::EngineStartArgs args;
    if (at_breakpoint()) {
      breakpoints::BreakpointRule rule;
      rule.id = common::Uuid::v7();
      rule.name = "held";
      rule.phase = GetParam().wait == Wait::RequestBreakpoint
                       ? breakpoints::BreakpointPhase::Request
                       : breakpoints::BreakpointPhase::Response;
      rule.url_contains = "/held";
      breakpoints_->set_rules({rule});
      args.breakpoints = breakpoints_;
    } else {
      interceptor::InterceptorRule rule;
      rule.id = common::Uuid::v7();
      rule.name = "free";
      rule.action = interceptor::InterceptorAction::Allow;
      rule.host_pattern = "*";
      rule.path_prefix = "/free";
      interceptor_->set_rules({rule});
      args.interceptor = interceptor_;
    }
    launch(std::move(args));
  }

  std::vector<common::Uuid> waiting() const {
    std::vector<common::Uuid> ids;
    if (at_breakpoint()) {
      for (const auto& paused : breakpoints_->list_paused()) ids.push_back(paused.id);
    } else {
      for (const auto& held : interceptor_->list_paused()) ids.push_back(held.id);
    }
    return ids;
  }

  // A decision that comes after the reset finds nothing to decide.
  bool decision_refused(const common::Uuid& id) const {
    return at_breakpoint()
               ? !breakpoints_->resolve(id, breakpoints::BreakpointDecision{}).has_value()
               : !interceptor_->resolve(id, interceptor::InterceptorDecision::Allow).has_value();
  }

  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::shared_ptr<breakpoints::BreakpointBroker> breakpoints_ =
      breakpoints::BreakpointBroker::with_default_timeout({}, clock_);
  std::shared_ptr<interceptor::InterceptorBroker> interceptor_ =
      interceptor::InterceptorBroker::with_default_timeout(true, {}, clock_);
};

TEST_P(Http2WaitingResetTest, EndsTheWaitAndTheOtherStreamsAreServed) {
  Origin origin([&](const Origin::Request& request, tcp::socket& socket) -> asio::awaitable<void> {
    const std::string body(request.target());
    co_await write_all(socket, response_head(body.size()) + body);
  });
  start_waiting();

  H2Client client(port_);
  const auto held = client.get(origin.authority(), "/held");
  const auto before = client.get(origin.authority(), "/free/before");
  ASSERT_TRUE(
      client.run_until([&] { return waiting().size() == 1 && client.stream(before).closed; }));
  EXPECT_EQ(client.stream(before).body, "/free/before");
  const auto id = waiting().front();

  client.reset(held);
  const auto after = client.get(origin.authority(), "/free/after");
  ASSERT_TRUE(client.run_until([&] { return waiting().empty() && client.stream(after).closed; }));
  EXPECT_EQ(client.stream(after).status, 200);
  EXPECT_EQ(client.stream(after).body, "/free/after");
  EXPECT_TRUE(decision_refused(id));

  const bool recorded = GetParam().wait == Wait::ResponseBreakpoint;
  auto exchanges = finished_exchanges(recorded ? 3 : 2);
  ASSERT_EQ(exchanges.size(), recorded ? 3u : 2u);
  for (const auto& exchange : exchanges) {
    EXPECT_EQ(exchange.state,
              exchange.request.path == "/held" ? ExchangeState::Failed : ExchangeState::Completed)
        << exchange.request.path;
  }
  // The connection still serves new streams, and nothing is pending once they are recorded.
  const auto last = client.get(origin.authority(), "/free/last");
  ASSERT_TRUE(client.run_until([&] { return client.stream(last).closed; }));
  EXPECT_EQ(client.stream(last).status, 200);
  const std::uint64_t rows = recorded ? 4 : 3;
  const auto pending = [&] {
    return test_support::count_rows(*storage_, std::string(test_support::kCountPending));
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((session_exchange_count() != rows || pending() != 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(session_exchange_count(), rows);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(origin.requests().size(), recorded ? 4u : 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Http2WaitingResetTest,
    ::testing::Values(WaitingReset{"AtARequestBreakpoint", Wait::RequestBreakpoint},
                      WaitingReset{"AtAResponseBreakpoint", Wait::ResponseBreakpoint},
                      WaitingReset{"HeldByTheInterceptor", Wait::Interceptor}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Http2Test, ShutdownDropsOpenStreamsAndTheirConnection) {
  std::atomic<int> arrived{0};
  Origin origin([&](const Origin::Request&, tcp::socket& socket) -> asio::awaitable<void> {
    ++arrived;
    co_await pause(socket, 60000ms);
  });
  start_engine();

  H2Client client(port_);
  for (const std::string path : {"/a", "/b"}) {
    client.get(origin.authority(), path);
  }
  ASSERT_TRUE(client.run_until([&] { return arrived.load() == 2; }));
  ASSERT_EQ(engine_->status().active_connections, 1u);
  const auto shared = engine_->shared();
  test_support::shutdown_blocking(executor(), *engine_);
  // The streams' work let go of the connection's slot within the drain.
  EXPECT_EQ(shared->active_connections.load(), 0u);
  EXPECT_TRUE(client.run_until([&] { return client.ended(); }));
  engine_.reset();
}

TEST_F(Http2Test, IncompletePrefaceIsClosedAfterTheIdleTimeout) {
  settings_.proxy.idle_timeout_secs = 1;
  start_engine();
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(socket, asio::buffer(std::string("PRI * HTTP/2.0\r\n")));
  // Read blocks until the engine closes; the test's own bound is the runner's time-out.
  char byte = 0;
  boost::system::error_code ec;
  asio::read(socket, asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

}  // namespace
