#pragma once

// What the MCP server tells an agent for setting up devices.

#include <optional>
#include <string>
#include <string_view>

namespace tamberlow::mcp_server::mobile {

// The SHA-256 of the certificate in a PEM text as 64 lower-case hex digits: every line that is
// not a "-----" marker, trimmed and joined, decoded as canonical standard base64. None when
// nothing is left or it does not decode.
std::optional<std::string> parse_certificate_fingerprint(std::string_view pem);

}  // namespace tamberlow::mcp_server::mobile
