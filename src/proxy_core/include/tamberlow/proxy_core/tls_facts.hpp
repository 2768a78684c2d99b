#pragma once

// The TLS facts of an intercepted connection in the texts the records use, which differ from the
// TLS library's own names. Every such text is made here.

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/traffic_model/connection.hpp"

namespace tamberlow::proxy_core {

// "TLSv1_2" or "TLSv1_3" for the library's protocol version number; absent for any other.
std::optional<std::string> tls_version_text(int version);

// A suite by its two-byte registry id and its standard name ("TLS_AES_128_GCM_SHA256"): TLS 1.3
// suites as "TLS13_" and the rest of the name, all others by the standard name unchanged.
std::string tls_cipher_suite_text(std::uint16_t id, std::string_view standard_name);

// The facts of the server side of a finished handshake. `sni` is the tunnel's target host, not
// the name in the client's hello; the upstream side is not known here.
traffic_model::TlsInfo summarize_tls_handshake(const SSL* ssl, std::string_view target_host);

}  // namespace tamberlow::proxy_core
