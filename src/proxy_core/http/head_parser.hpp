#pragma once

// HTTP/1 message parsers whose header fields fit the field store: a name or value of 64 KiB or
// more is a header-limit error of the read, where the store would throw out of the I/O thread
// and end the process. The field count is bounded too, so that a peer's many tiny fields cost
// bounded work. A chunked body is never given to them: ChunkedDecoder reads it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace tamberlow::proxy_core {

// Request heads may carry many cookies. The limits hold for HTTP/2 header lists as well.
inline constexpr std::size_t kMaxRequestHeadBytes = 400 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 10000;
// Extensions carry nothing the proxy uses; they are only checked for size and syntax.
inline constexpr std::size_t kMaxChunkExtensionBytes = 4096;
inline constexpr std::string_view kHeadTooLarge =
    "the request head is too large or has too many header fields";

template <bool IsRequest>
class BoundedFieldParser final
    : public boost::beast::http::parser<IsRequest, boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    constexpr std::size_t kMaxPart = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMaxPart || value.size() > kMaxPart || ++fields_ > kMaxHeaderFields) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
  std::size_t fields_ = 0;
};

using RequestHeadParser = BoundedFieldParser<true>;
using ResponseHeadParser = BoundedFieldParser<false>;

}  // namespace tamberlow::proxy_core
