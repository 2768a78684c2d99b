#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tamberlow::proxy_core {

// A stream with bytes already read from it put back in front: reads return the kept bytes first
// and only then go to the stream. Used for the client side of a tunnel, whose first bytes were
// read past a request head or by a sniff.
template <typename Stream>
class PrefixedStream {
 public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;

  PrefixedStream(Stream stream, std::string kept)
      : stream_(std::move(stream)), kept_(std::move(kept)) {}

  executor_type get_executor() { return stream_.get_executor(); }
  Stream& next_layer() { return stream_; }
  const Stream& next_layer() const { return stream_; }

  // Kept bytes not yet returned by a read.
  std::size_t buffered() const { return kept_.size() - position_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    if (position_ < kept_.size()) {
      const std::size_t copied = boost::asio::buffer_copy(
          buffers, boost::asio::buffer(kept_.data() + position_, kept_.size() - position_));
      position_ += copied;
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this](auto handler, std::size_t n) {
            boost::asio::post(stream_.get_executor(), [h = std::move(handler), n]() mutable {
              std::move(h)(boost::system::error_code{}, n);
            });
          },
          token, copied);
    }
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Stream stream_;
  std::string kept_;
  std::size_t position_ = 0;
};

}  // namespace tamberlow::proxy_core
