#pragma once

// Where a redirected connection was going, from the first bytes the app sent: the server name of
// a TLS ClientHello, or the Host header of an HTTP request head. Pure functions over bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tamberlow::android_bridge {

struct NeedMoreData {
  friend bool operator==(const NeedMoreData&, const NeedMoreData&) = default;
};
struct NoUsableHost {
  friend bool operator==(const NoUsableHost&, const NoUsableHost&) = default;
};
// Trimmed, ASCII letters lower-cased, passed the host test.
struct SniHost {
  std::string name;
  friend bool operator==(const SniHost&, const SniHost&) = default;
};
using SniOutcome = std::variant<NeedMoreData, NoUsableHost, SniHost>;

struct HttpHost {
  // ASCII letters lower-cased.
  std::string host;
  std::uint16_t port = 80;
  friend bool operator==(const HttpHost&, const HttpHost&) = default;
};

// Letters, digits, "-", "." and "_", 1 to 253 bytes once trailing dots are removed.
bool is_valid_relay_host(std::string_view text);

// The server name of the ClientHello in the first TLS record of `bytes` (everything received so
// far); NeedMoreData while that record is incomplete.
SniOutcome parse_client_hello_sni(std::span<const std::uint8_t> bytes);

// The host and port of the first Host header of a request head (request line and header lines);
// none when it is missing or unusable.
std::optional<HttpHost> parse_http_host(std::string_view head);

}  // namespace tamberlow::android_bridge
