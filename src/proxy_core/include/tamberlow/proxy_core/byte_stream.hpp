#pragma once

// A connection's bytes after HTTP has ended on it: both ends of a WebSocket relay, whatever
// stream each end is (the listener's socket, a tunnel's prefixed stream, TLS on either side).

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include "tamberlow/proxy_core/prefixed_stream.hpp"

namespace tamberlow::proxy_core {

// Every operation runs on the stream's own executor (a strand or a one-thread loop), whichever
// executor awaits it; one read and one write may be in flight at once.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Bytes read into `into`; 0 with an error (eof included) when nothing more comes.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<char> into) = 0;
  // Writes all of `bytes` or fails.
  virtual boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const char> bytes) = 0;
  // Ends the sending direction (a TCP half-close); reading goes on.
  virtual boost::asio::awaitable<void> shutdown_send() = 0;
  // Closes the connection; a pending read or write ends with an error.
  virtual boost::asio::awaitable<void> close() = 0;
};

namespace byte_stream_detail {

// The socket at the bottom of a stream: Beast's tcp_stream names it, plain layers are it.
template <typename Stream>
auto& bottom_socket(Stream& stream) {
  auto& lowest = boost::beast::get_lowest_layer(stream);
  if constexpr (requires { lowest.socket(); }) {
    return lowest.socket();
  } else {
    return lowest;
  }
}

template <typename Stream>
class AsioByteStream final : public ByteStream {
 public:
  AsioByteStream(Stream stream, std::string already_read)
      : stream_(std::move(stream), std::move(already_read)), executor_(stream_.get_executor()) {}

  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      std::span<char> into) override {
    auto op =
        [this,
         into]() -> boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
      auto [ec, n] =
          co_await stream_.async_read_some(boost::asio::buffer(into.data(), into.size()), kToken);
      co_return std::pair{ec, n};
    };
    if (co_await on_own_executor()) co_return co_await op();
    co_return co_await boost::asio::co_spawn(executor_, op, boost::asio::use_awaitable);
  }

  boost::asio::awaitable<boost::system::error_code> write_all(
      std::span<const char> bytes) override {
    auto op = [this, bytes]() -> boost::asio::awaitable<boost::system::error_code> {
      auto [ec, n] = co_await boost::asio::async_write(
          stream_, boost::asio::buffer(bytes.data(), bytes.size()), kToken);
      if (!ec && n != bytes.size()) ec = boost::asio::error::connection_aborted;
      co_return ec;
    };
    if (co_await on_own_executor()) co_return co_await op();
    co_return co_await boost::asio::co_spawn(executor_, op, boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> shutdown_send() override {
    auto op = [this]() -> boost::asio::awaitable<void> {
      boost::system::error_code ignored;
      bottom_socket(stream_).shutdown(boost::asio::socket_base::shutdown_send, ignored);
      co_return;
    };
    co_await boost::asio::co_spawn(executor_, op, boost::asio::use_awaitable);
  }

  boost::asio::awaitable<void> close() override {
    auto op = [this]() -> boost::asio::awaitable<void> {
      boost::system::error_code ignored;
      bottom_socket(stream_).close(ignored);
      co_return;
    };
    co_await boost::asio::co_spawn(executor_, op, boost::asio::use_awaitable);
  }

 private:
  static constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);

  // A caller already on the stream's executor (a relay on its connection's loop) runs the
  // operation itself: a spawn would cost two hops through the loop's queue per read and write.
  boost::asio::awaitable<bool> on_own_executor() const {
    co_return (co_await boost::asio::this_coro::executor) == executor_;
  }

  PrefixedStream<Stream> stream_;
  boost::asio::any_io_executor executor_;
};

}  // namespace byte_stream_detail

// Takes over `stream`; `already_read` are bytes read from it past the last HTTP head, returned
// by the first reads.
template <typename Stream>
std::unique_ptr<ByteStream> make_byte_stream(Stream stream, std::string already_read) {
  return std::make_unique<byte_stream_detail::AsioByteStream<Stream>>(std::move(stream),
                                                                      std::move(already_read));
}

}  // namespace tamberlow::proxy_core
