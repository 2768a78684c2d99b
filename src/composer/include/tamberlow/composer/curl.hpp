#pragma once

// cURL command lines and captured exchanges turned into composed requests, and composed requests
// rendered as a command line. Pure functions: no I/O, placeholders passed through untouched, and
// nothing checked that request preparation checks before sending.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/composer/error.hpp"
#include "tamberlow/traffic_model/composer.hpp"
#include "tamberlow/traffic_model/exchange.hpp"

namespace tamberlow::composer::curl {

// The words of a command line as a POSIX shell splits them, in the subset users paste: single
// and double quotes, backslash escapes; white space is Unicode White_Space. Fails with
// InvalidRequest "unterminated quote in cURL command".
std::expected<std::vector<std::string>, ComposerError> tokenize(std::string_view text);

// The request a pasted command line sends: method, URL, headers (-H, -A, -b in their order),
// data parts joined by "&", basic credentials. Options it does not know are skipped without
// their value. Fails with InvalidRequest.
std::expected<traffic_model::ComposerRequest, ComposerError> parse_curl(std::string_view text);

// The text between single quotes, each inner single quote written as '\''.
std::string shell_quote(std::string_view text);

// One command line that a POSIX shell runs to send the request as it is: every argument quoted,
// the query entries merged into the URL, the connection-level headers left out, credentials as
// headers or -u, the body as --data-raw. The URL is sent unrewritten (no globbing, dot segments
// kept), a HEAD is sent as a HEAD and a GET with a body stays a GET.
std::string to_curl(const traffic_model::ComposerRequest& request);

// The request that replays a captured exchange: its URL, method and every captured header; the
// stored body when it is text of a textual (or unknown) content type. Never fails.
traffic_model::ComposerRequest request_from_exchange(
    const traffic_model::TrafficExchange& exchange,
    const std::optional<std::vector<std::uint8_t>>& body);

}  // namespace tamberlow::composer::curl
