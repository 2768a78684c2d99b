#pragma once

// HTTP/1 message parsers whose header fields fit the field store: a name or value of 64 KiB or
// more is a header-limit error of the read, where the store would throw out of the I/O thread
// and end the process.

#include <cstddef>
#include <cstdint>
#include <limits>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>

namespace tamberlow::proxy_core {

template <bool IsRequest>
class BoundedFieldParser final
    : public boost::beast::http::parser<IsRequest, boost::beast::http::buffer_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    constexpr std::size_t kMaxPart = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMaxPart || value.size() > kMaxPart) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

using RequestHeadParser = BoundedFieldParser<true>;
using ResponseHeadParser = BoundedFieldParser<false>;

}  // namespace tamberlow::proxy_core
