// The first bytes of a connection on arbitrary input: the tunnel sniff (a TLS ClientHello, plain
// HTTP or anything else) and the HTTP/2 preface check. Each reads its bytes one at a time and
// decides as soon as they leave no doubt, so a verdict for a prefix must hold for every longer
// text. The entry point is libFuzzer's; tests/fuzz/fuzz_driver.cpp runs it in the sanitizer build.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_check.hpp"
#include "tamberlow/proxy_core/h2_server.hpp"
#include "tamberlow/proxy_core/tunnel.hpp"

namespace {

namespace core = tamberlow::proxy_core;

using tamberlow::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<core::TunnelProtocol> tunnel;
  for (std::size_t n = 1; n <= input.size() && n <= 16; ++n) {
    const auto verdict = core::classify_tunnel_prefix(input.substr(0, n));
    if (tunnel) {
      require(verdict == tunnel);
      continue;
    }
    if (!verdict) {
      // The sniff keeps at most eight bytes before it must decide.
      require(n < 8);
      continue;
    }
    tunnel = verdict;
    if (*tunnel == core::TunnelProtocol::TlsHandshake) require(input.starts_with("\x16\x03"));
    if (*tunnel == core::TunnelProtocol::PlainHttp) require(input.substr(0, n).ends_with(' '));
  }

  std::optional<bool> http2;
  for (std::size_t n = 1; n <= input.size() && n <= core::kHttp2Preface.size() + 4; ++n) {
    const auto verdict = core::detail::classify_preface(input.substr(0, n));
    if (http2) {
      require(verdict == http2);
      continue;
    }
    if (!verdict) {
      require(core::kHttp2Preface.starts_with(input.substr(0, n)));
      continue;
    }
    http2 = verdict;
    require(*http2 == input.substr(0, n).starts_with(core::kHttp2Preface));
  }
  return 0;
}
