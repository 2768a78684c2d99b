#pragma once

// An accepted CONNECT after its established response: the first bytes decide whether the tunnel
// carries TLS (intercepted, or relayed when interception is off for it), plain HTTP (served and
// recorded) or anything else (relayed untouched).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/pipeline.hpp"

namespace tamberlow::proxy_core {

// The whole sniff, not each byte, gets this long.
inline constexpr std::chrono::seconds kTunnelSniffWindow{2};
// For a client's TLS handshake inside a tunnel.
inline constexpr std::chrono::seconds kTunnelHandshakeLimit{15};
// Each direction of a raw relay copies through one buffer of this size: a bulk download moves in
// a few large reads and writes, not in thousands of system calls per megabyte.
inline constexpr std::size_t kRelayBufferBytes = 64 * 1024;

enum class TunnelProtocol { TlsHandshake, PlainHttp, Opaque };

// The verdict on the bytes read so far, or none while more are needed. A TLS handshake record
// is 0x16 0x03 and a minor version below 5; plain HTTP is one of the nine methods and a space.
std::optional<TunnelProtocol> classify_tunnel_prefix(std::string_view kept);

struct SniffResult {
  TunnelProtocol protocol = TunnelProtocol::Opaque;
  // Every byte read, the deciding one included; replayed to whatever serves the tunnel.
  std::string kept;
};

// Reads one byte at a time until the verdict. Silence until the window ends, a read error and the
// end of the stream are all `Opaque`. A read cut by the window consumes nothing.
template <typename Stream>
boost::asio::awaitable<SniffResult> sniff_tunnel_protocol(
    Stream& stream, std::chrono::steady_clock::duration window = kTunnelSniffWindow) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor);
  deadline.expires_after(window);
  SniffResult result;
  result.kept.reserve(12);
  for (;;) {
    if (deadline.expiry() <= std::chrono::steady_clock::now()) co_return result;
    char byte = 0;
    auto read = co_await (stream.async_read_some(boost::asio::buffer(&byte, 1), token) ||
                          deadline.async_wait(token));
    if (read.index() == 1) co_return result;
    auto [ec, n] = std::get<0>(read);
    if (ec || n == 0) co_return result;
    result.kept.push_back(byte);
    if (auto verdict = classify_tunnel_prefix(result.kept)) {
      result.protocol = *verdict;
      co_return result;
    }
  }
}

// The answer to a CONNECT whose target resolves only to addresses the destination guard refuses
// (the proxy's own listener, blocked ranges), given before the tunnel is established; nothing
// when one address is allowed or the name does not resolve, which the tunnel itself reports.
boost::asio::awaitable<std::optional<OutgoingResponse>> refuse_connect_destination(
    const ConnectTarget& target, const RequestContext& context);

// Serves an accepted CONNECT until it ends; the engine's tunnel handler.
boost::asio::awaitable<void> serve_connect_tunnel(TunnelRequest request);

// One request read inside a tunnel: a nested CONNECT is refused, everything else goes through the
// pipeline. Errors become error responses.
boost::asio::awaitable<OutgoingResponse> handle_intercepted_request(IncomingRequest request,
                                                                    RequestContext context);

}  // namespace tamberlow::proxy_core
