#pragma once

// Synthetic ClientHellos for the sniffing and relay tests.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tamberlow::android_bridge::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(b, v);
}

inline Bytes server_name_extension(std::string_view name) {
  Bytes e;
  put16(e, 0);
  put16(e, name.size() + 5);
  put16(e, name.size() + 3);
  e.push_back(0);
  put16(e, name.size());
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

// A ClientHello in one record, with these extensions (none: no extensions block at all).
inline Bytes client_hello(const std::vector<Bytes>& extensions, bool with_block = true,
                          std::size_t session = 32) {
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0xab);
  body.push_back(static_cast<std::uint8_t>(session));
  body.insert(body.end(), session, 0x11);
  put16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x00, 0xff});
  body.insert(body.end(), {1, 0});
  if (with_block) {
    Bytes all;
    for (const auto& e : extensions) all.insert(all.end(), e.begin(), e.end());
    put16(body, all.size());
    body.insert(body.end(), all.begin(), all.end());
  }
  Bytes hello = {1};
  put24(hello, body.size());
  hello.insert(hello.end(), body.begin(), body.end());
  Bytes record = {22, 3, 1};
  put16(record, hello.size());
  record.insert(record.end(), hello.begin(), hello.end());
  return record;
}

}  // namespace tamberlow::android_bridge::testing
