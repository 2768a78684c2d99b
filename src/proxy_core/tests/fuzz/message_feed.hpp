#pragma once

// An HTTP/1 message read as the proxy reads one, from input fed in pieces: the head by the
// bounded parser, a chunked body by the chunked decoder, any other body by the parser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "fuzz_feed.hpp"
#include "http/chunked_body.hpp"
#include "http/head_parser.hpp"

namespace tamberlow::fuzz {

struct FedMessage {
  // Why the head or the body failed; none when it ended or wants more.
  boost::system::error_code ec;
  std::uint64_t body_bytes = 0;
  // The message was read to its end.
  bool complete = false;
  // What the reader left unused.
  std::string pending;
};

template <bool IsRequest>
FedMessage read_message(proxy_core::BoundedFieldParser<IsRequest>& parser, std::string_view input,
                        std::size_t piece) {
  namespace http = boost::beast::http;
  FedMessage message;
  std::optional<proxy_core::ChunkedDecoder> chunked;
  char chunk[256];
  message.pending = feed_in_pieces(input, piece, [&](std::string_view pending) -> Taken {
    if (chunked) {
      auto step = chunked->read(pending);
      if (!step) {
        message.ec = step.error();
        return {0, true};
      }
      message.body_bytes += step->data.size();
      message.complete = chunked->done();
      return {step->used, message.complete};
    }
    if (pending.empty()) return {};
    const bool reading_body = parser.is_header_done();
    if (reading_body) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
    }
    boost::system::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    if (reading_body) message.body_bytes += sizeof chunk - parser.get().body().size;
    if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
    if (ec) {
      message.ec = ec;
      return {used, true};
    }
    if (!reading_body && parser.is_header_done() && parser.chunked()) chunked.emplace();
    message.complete = parser.is_done();
    return {used, message.complete};
  });
  return message;
}

}  // namespace tamberlow::fuzz
