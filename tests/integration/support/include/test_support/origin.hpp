#pragma once

// An HTTP/1.1 origin for integration tests: it records every request it reads and answers with
// the raw bytes its handler gives, at once or after the handler's delay.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tamberlow::test_support {

// Listens on 127.0.0.1:0 with a thread of its own; bodies of any size are read whole.
class RecordingOrigin {
 public:
  struct Reply {
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Handler = std::function<std::string(const Request&)>;
  using DelayingHandler = std::function<Reply(const Request&)>;

  explicit RecordingOrigin(Handler handler)
      : RecordingOrigin(DelayingHandler(
            [handler = std::move(handler)](const Request& r) { return Reply{handler(r)}; })) {}
  explicit RecordingOrigin(DelayingHandler handler) : handler_(std::move(handler)), acceptor_(io_) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RecordingOrigin() {
    io_.stop();
    thread_.join();
  }
  RecordingOrigin(const RecordingOrigin&) = delete;
  RecordingOrigin& operator=(const RecordingOrigin&) = delete;

  std::uint16_t port() const { return port_; }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const {
    return "http://" + authority() + std::string(path);
  }
  int connections() const { return connections_.load(); }
  std::size_t served() const {
    std::lock_guard lock(mutex_);
    return served_;
  }
  // Every request read so far.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests read since the last call.
  std::vector<Request> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  static constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kToken);
      if (ec) co_return;
      ++connections_;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::beast::http::request_parser<boost::beast::http::string_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(1024 * 1024);
      auto [ec, n] = co_await boost::beast::http::async_read(socket, buffer, parser, kToken);
      if (ec) co_return;
      auto request = parser.release();
      const Reply reply = handler_(request);
      const bool keep_alive = request.keep_alive();
      {
        std::lock_guard lock(mutex_);
        ++served_;
        requests_.push_back(std::move(request));
      }
      if (reply.delay.count() > 0) {
        boost::asio::steady_timer timer(io_, reply.delay);
        co_await timer.async_wait(kToken);
      }
      auto [wec, wn] =
          co_await boost::asio::async_write(socket, boost::asio::buffer(reply.bytes), kToken);
      if (wec || !keep_alive) co_return;
    }
  }

  DelayingHandler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::size_t served_ = 0;
  std::vector<Request> requests_;
};

// A 200 response with a text/plain body and its length.
inline std::string plain_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace tamberlow::test_support
