#pragma once

// A composed request turned into one ready to send: placeholders filled, every part checked, the
// destination guard passed, default headers and credentials added. It is the only road from a
// composed request to the network, and it does no I/O.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/composer/error.hpp"
#include "tamberlow/composer/variables.hpp"
#include "tamberlow/traffic_model/composer.hpp"

namespace tamberlow::composer {

inline constexpr std::size_t kRequestBodyLimit = 10 * 1024 * 1024;
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kDefaultUserAgent = "Tamberlow/0.6.0";

// Lower-case names, several values per name in insertion order.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // `name` must already be lower case.
  void append(std::string name, std::string value);
  // Replaces every earlier value of the name.
  void insert(std::string name, std::string value);
  bool contains(std::string_view name) const;
  // The first value of the name.
  std::optional<std::string_view> first(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

struct PreparedRequest {
  // A valid token, spelled as written (standard names in upper case only as written).
  std::string method;
  // The absolute URI as sent, query applied; also the response's final URL.
  std::string uri;
  HeaderMap headers;
  std::string body;

  // The first failing step's error, in the order method, URL (substitution, query, syntax,
  // scheme, authority, destination guard), headers, body, content type, credentials.
  static std::expected<PreparedRequest, ComposerError> build(
      const traffic_model::ComposerRequest& request, const VariableMap& variables);
};

// Names the client sets itself or that describe the connection: te, host, trailer, upgrade,
// connection, content-length, proxy-connection, transfer-encoding, proxy-authorization. Any case.
bool is_client_managed_header(std::string_view name);

}  // namespace tamberlow::composer
