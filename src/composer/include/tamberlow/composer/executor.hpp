#pragma once

// One execution of a composed request, from the request to the response record, and the record's
// JSON form.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/composer/error.hpp"
#include "tamberlow/composer/prepared_request.hpp"
#include "tamberlow/http_client/client.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::composer {

struct ComposerResponse {
  std::uint16_t status = 0;
  // The code's standard reason phrase; empty for a code without one.
  std::string status_text;
  std::string http_version;
  // Lower-case names grouped in order of first arrival, values made valid UTF-8.
  std::vector<traffic_model::HeaderEntry> headers;
  // Null when absent or not visible ASCII and tab.
  std::optional<std::string> content_type;
  std::string body_base64;
  std::optional<std::string> body_text;
  std::uint64_t body_bytes = 0;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  std::string final_url;

  friend bool operator==(const ComposerResponse&, const ComposerResponse&) = default;
};

inline constexpr auto json_record(common::json::Tag<ComposerResponse>) {
  namespace j = common::json;
  using R = ComposerResponse;
  return j::record<R>(
      "ComposerResponse", j::required("status", &R::status),
      j::required("statusText", &R::status_text), j::required("httpVersion", &R::http_version),
      j::required("headers", &R::headers), j::optional("contentType", &R::content_type),
      j::required("bodyBase64", &R::body_base64), j::optional("bodyText", &R::body_text),
      j::required("bodyBytes", &R::body_bytes), j::required("truncated", &R::truncated),
      j::required("durationMs", &R::duration_ms), j::required("finalUrl", &R::final_url));
}

// The record as the IPC result and the MCP replay action show it.
nlohmann::ordered_json composer_response_to_value(const ComposerResponse& response);

// What execute needs of the HTTP layer, so that its own rules are tested against a script.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual boost::asio::awaitable<std::expected<http_client::Response, http_client::SendError>> send(
      http_client::Request request) = 0;
  // Ends the sends in flight and refuses later ones; a transport with no thread of its own has
  // nothing to end.
  virtual void stop() {}
};

// A send error's description: Tls when it names TLS, a certificate or a handshake (in any letter
// case), otherwise Upstream; the text unchanged.
ComposerError classify_client_error(std::string message);

// The response headers grouped by lower-case name, in order of first arrival.
std::vector<traffic_model::HeaderEntry> capture_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tamberlow::composer
