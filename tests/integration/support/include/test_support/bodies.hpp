#pragma once

// Body generators for tests: text that never repeats within a short window, and gzip of it.

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tamberlow::test_support {

// Letters in an order that does not repeat every few bytes, so a shifted or dropped chunk shows.
inline std::string pattern(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return body;
}

// Strongest compression, so highly repetitive input stays small on the wire.
inline std::string gzip(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace tamberlow::test_support
