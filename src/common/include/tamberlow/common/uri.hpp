#pragma once

// The request-target grammar of HTTP. The engine, the request composer, the HAR import and the AI
// provider settings split URLs with it, so a URL means the same thing wherever it is read.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace tamberlow::common {

// The parts of a request target: origin form (/p?q), absolute form (s://a/p?q), authority form
// (host:port) or "*". Views into the split text; a fragment is dropped.
struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

std::optional<UriParts> split_uri(std::string_view uri);

struct AuthorityParts {
  // As written, brackets of an IPv6 literal included.
  std::string_view host;
  std::optional<uint16_t> port;
};

// The host part (a bracketed literal up to and including the first ']', otherwise the text before
// the first ':') and the port after it. Nothing when a bracket is left open, the port is not a
// decimal u16 or other text follows the host part.
std::optional<AuthorityParts> split_authority(std::string_view authority);

// Valid authority characters (with user info allowed) and a well-formed port.
bool is_valid_authority(std::string_view authority);

// A whole text as an IPv4 address, else an IPv6 address; no zone index.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view text);

// A letter, then letters, digits, "+", "-" or ".".
bool is_uri_scheme(std::string_view text);

}  // namespace tamberlow::common
