#pragma once

// Serves HTTP/2 (prior knowledge, no h2c upgrade) on any Asio stream: the listener's client sockets
// and decrypted tunnel streams. Every stream runs the pipeline on its own; a stream reset by the
// client cancels only its own exchange.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include "tamberlow/proxy_core/deadline.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"

namespace tamberlow::proxy_core {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The first bytes of a connection, read far enough to tell HTTP/2 from HTTP/1.x.
struct PrefaceSniff {
  bool http2 = false;
  // Everything read; the service that takes the stream must see these first.
  std::string bytes;
};

namespace detail {

// The stream under an HTTP/2 session, behind a small interface so that the session itself is
// compiled once for every stream type.
class H2Transport {
 public:
  virtual ~H2Transport() = default;
  // A strand: every session operation runs on it.
  virtual boost::asio::any_io_executor executor() = 0;
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> write(
      boost::asio::const_buffer buffer) = 0;
  // Ends pending and later operations at once.
  virtual void close() = 0;
};

template <typename Stream>
class StreamH2Transport final : public H2Transport {
 public:
  explicit StreamH2Transport(Stream stream) : stream_(std::move(stream)) {}

  boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
  boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
      boost::asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_.async_read_some(buffer, kToken);
    co_return std::pair{ec, n};
  }
  boost::asio::awaitable<boost::system::error_code> write(
      boost::asio::const_buffer buffer) override {
    auto [ec, n] = co_await boost::asio::async_write(stream_, buffer, kToken);
    co_return ec;
  }
  void close() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream_).close(ignored);
  }

 private:
  static constexpr auto kToken = boost::asio::as_tuple(boost::asio::use_awaitable);
  Stream stream_;
};

boost::asio::awaitable<void> serve_http2_transport(std::shared_ptr<H2Transport> transport,
                                                   RequestContext context,
                                                   std::string already_read);

// Where the bytes read so far leave no doubt: true for HTTP/2, false for anything else, nothing
// while they are a proper prefix of the preface.
std::optional<bool> classify_preface(std::string_view bytes);

}  // namespace detail

// Reads until the first bytes are the HTTP/2 client preface or plainly something else. The wait
// is bounded by `timeout`, after which the stream is closed. Nothing when the client closed or
// timed out first.
template <typename Stream>
boost::asio::awaitable<std::optional<PrefaceSniff>> sniff_http2_preface(
    Stream& stream, std::chrono::steady_clock::duration timeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto* lowest = &boost::beast::get_lowest_layer(stream);
  ScopedDeadline deadline(executor, timeout, [lowest] {
    boost::system::error_code ignored;
    lowest->close(ignored);
  });
  PrefaceSniff sniff;
  char buffer[kHttp2Preface.size()];
  for (;;) {
    // Never past the preface: whatever follows is left to the service.
    auto [ec, n] = co_await stream.async_read_some(
        boost::asio::buffer(buffer, kHttp2Preface.size() - sniff.bytes.size()),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    sniff.bytes.append(buffer, n);
    if (auto verdict = detail::classify_preface(sniff.bytes)) {
      sniff.http2 = *verdict;
      co_return sniff;
    }
  }
}

// Serves HTTP/2 on `stream` until the client or the context's shutdown ends it. `already_read`
// holds bytes the caller read from the stream (the preface, or a part of it); the rest of the
// preface must arrive within the engine's idle time-out. The stream's executor must be a strand.
template <typename Stream>
boost::asio::awaitable<void> serve_http2(Stream stream, RequestContext context,
                                         std::string already_read) {
  auto transport = std::make_shared<detail::StreamH2Transport<Stream>>(std::move(stream));
  co_await detail::serve_http2_transport(std::move(transport), std::move(context),
                                         std::move(already_read));
}

}  // namespace tamberlow::proxy_core
