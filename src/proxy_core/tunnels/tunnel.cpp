#include "tamberlow/proxy_core/tunnel.hpp"

#include <openssl/ssl.h>

#include <array>
#include <memory>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "http1/session.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/splice.hpp"
#include "tamberlow/proxy_core/deadline.hpp"
#include "tamberlow/proxy_core/h2_server.hpp"
#include "tamberlow/proxy_core/interceptor_gate.hpp"
#include "tamberlow/proxy_core/tls_facts.hpp"
#include "tamberlow/tls_interceptor/server_config.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

}  // namespace

// A named namespace: the TLS stream over this transport instantiates header templates (the
// throttle's coroutines), whose frames may not hold a type of this file alone.
namespace tunnel_tls {

// The client side after the sniff: its kept bytes in front of the accepted stream, which itself
// replays what the client sent past the CONNECT head.
using TunnelStream = PrefixedStream<PrefixedStream<ClientStream>>;

// The TLS stream wants its transport to name the socket at the bottom of it.
class TlsTransport {
 public:
  using executor_type = TunnelStream::executor_type;
  using next_layer_type = TunnelStream;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TlsTransport(TunnelStream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() { return stream_.get_executor(); }
  TunnelStream& next_layer() { return stream_; }
  lowest_layer_type& lowest_layer() { return boost::beast::get_lowest_layer(stream_); }
  const lowest_layer_type& lowest_layer() const { return boost::beast::get_lowest_layer(stream_); }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  TunnelStream stream_;
};

}  // namespace tunnel_tls

namespace {

using tunnel_tls::TlsTransport;
using tunnel_tls::TunnelStream;

template <typename Stream>
void close_lowest(Stream& stream) {
  boost::system::error_code ignored;
  boost::beast::get_lowest_layer(stream).close(ignored);
}

// Until the client's first request inside the tunnel (its first bytes, its TLS handshake) the
// connection waits on the client alone, as between requests: the listener may close it to make
// room for a new client.
template <typename Stream>
Awaitable<std::unique_ptr<IdleConnections::Mark>> mark_idle(Stream& stream, EngineShared& shared) {
  auto executor = co_await asio::this_coro::executor;
  auto* lowest = &boost::beast::get_lowest_layer(stream);
  co_return shared.idle_connections.enter(executor, [lowest] {
    boost::system::error_code ignored;
    lowest->close(ignored);
  });
}

// HTTP/2 by its preface, whatever ALPN said; HTTP/1.x otherwise.
template <typename Stream>
Awaitable<void> serve_intercepted_http(Stream stream, RequestContext context) {
  auto idle = co_await mark_idle(stream, *context.shared);
  auto sniff = co_await sniff_http2_preface(stream, context.shared->idle_timeout);
  idle.reset();
  if (!sniff) co_return;
  if (sniff->http2) {
    co_await serve_http2(std::move(stream), std::move(context), std::move(sniff->bytes));
    co_return;
  }
  auto session =
      std::make_shared<Http1Session<Stream>>(std::move(stream), std::move(context), sniff->bytes);
  co_await session->run();
}

RequestContext tunnel_context(const TunnelRequest& request,
                              std::optional<traffic_model::TlsInfo> tls, RequestOrigin origin) {
  return RequestContext{request.shared, request.slot, request.peer,  request.target,
                        std::move(tls), origin,       request.hangup};
}

Awaitable<void> intercept_tls(TunnelStream stream, const TunnelRequest& request) {
  const auto& host = request.target.host;
  auto prepare_failed = [&](std::string_view error) {
    common::log::warn(kEngineLog, "failed to prepare TLS interception",
                      {{"host", host}, {"error", error}});
  };
  if (!request.shared->certificate_authority) {
    prepare_failed("no certificate authority");
    co_return;
  }
  auto config = request.shared->certificate_authority->server_config();
  if (!config) {
    prepare_failed(config.error().message());
    co_return;
  }
  // The Asio context takes a reference of its own; the SSL made from it holds the shared one.
  SSL_CTX_up_ref((*config)->native_handle());
  asio::ssl::context context((*config)->native_handle());
  asio::ssl::stream<TlsTransport> tls(TlsTransport(std::move(stream)), context);
  if (auto fallback = tls_interceptor::set_fallback_host(tls.native_handle(), host); !fallback) {
    prepare_failed(fallback.error().message());
    co_return;
  }

  // A deadline that closes the socket bounds the handshake through every layer under it.
  auto executor = co_await asio::this_coro::executor;
  auto* lowest = &boost::beast::get_lowest_layer(tls);
  ScopedDeadline limit(executor, kTunnelHandshakeLimit, [lowest] {
    boost::system::error_code ignored;
    lowest->close(ignored);
  });
  auto idle = co_await mark_idle(tls, *request.shared);
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kToken);
  idle.reset();
  limit.disarm();
  if (limit.expired()) {
    common::log::warn(kEngineLog, "downstream TLS handshake timed out", {{"host", host}});
    co_return;
  }
  if (ec) {
    // A handshake cut by shutdown ends quietly.
    if (!request.shared->shutdown.raised()) {
      common::log::warn(kEngineLog, "downstream TLS handshake failed",
                        {{"host", host}, {"error", ec.message()}});
    }
    co_return;
  }
  auto facts = summarize_tls_handshake(tls.native_handle(), host);
  auto served = tunnel_context(request, std::move(facts), RequestOrigin::InterceptedTls);
  co_await serve_intercepted_http(std::move(tls), std::move(served));
}

}  // namespace

Awaitable<std::optional<OutgoingResponse>> refuse_connect_destination(
    const ConnectTarget& target, const RequestContext& context) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  ScopedDeadline limit(executor, context.shared->upstream_connect_timeout,
                       [&resolver] { resolver.cancel(); });
  auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                       tcp::resolver::numeric_service, kToken);
  limit.disarm();
  if (ec || results.empty()) co_return std::nullopt;
  std::optional<ProxyError> refusal;
  for (const auto& entry : results) {
    auto allowed = context.shared->policy.validate_resolved(entry.endpoint().address(),
                                                            entry.endpoint().port());
    if (allowed) co_return std::nullopt;
    if (!refusal) refusal = std::move(allowed.error());
  }
  common::log::warn(kEngineLog, "refused CONNECT destination",
                    {{"peer", display_socket(context.peer)},
                     {"host", target.host},
                     {"error", refusal->to_string()}});
  co_return to_outgoing(error_response(*refusal));
}

namespace {

// Resolves the target and connects to its addresses in order, each checked by the destination
// guard first; the last failure is the one reported.
Awaitable<std::expected<tcp::socket, std::string>> connect_upstream(const TunnelRequest& request,
                                                                    bool& timed_out) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  ScopedDeadline limit(executor, request.shared->upstream_connect_timeout, [&resolver, &socket] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  std::string last_error = "no address";
  auto [rec, results] =
      co_await resolver.async_resolve(request.target.host, std::to_string(request.target.port),
                                      tcp::resolver::numeric_service, kToken);
  if (rec) last_error = rec.message();
  if (!rec) {
    for (const auto& entry : results) {
      if (limit.expired()) break;
      const auto endpoint = entry.endpoint();
      if (auto allowed =
              request.shared->policy.validate_resolved(endpoint.address(), endpoint.port());
          !allowed) {
        last_error = allowed.error().to_string();
        continue;
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      auto [cec] = co_await socket.async_connect(endpoint, kToken);
      if (!cec && !limit.expired()) {
        limit.disarm();
        co_return std::move(socket);
      }
      last_error = cec ? cec.message() : "timed out";
    }
  }
  limit.disarm();
  timed_out = limit.expired();
  co_return std::unexpected(std::move(last_error));
}

// An error on either side of a relay ends both directions.
boost::system::error_code close_both(tcp::socket& upstream, TunnelStream& client,
                                     boost::system::error_code ec) {
  boost::system::error_code ignored;
  upstream.close(ignored);
  close_lowest(client);
  return ec;
}

// One direction of the relay. At the end of its source it shuts down the sending side of its
// destination so the peer sees the half-close; an error closes both sides, which ends the other
// direction too.
template <typename Source, typename Destination, typename HalfClose>
Awaitable<boost::system::error_code> copy_direction(Source& source, Destination& destination,
                                                    HalfClose& half_close, tcp::socket& upstream,
                                                    TunnelStream& client) {
  std::vector<char> buffer(kRelayBufferBytes);
  auto fail = [&](boost::system::error_code ec) { return close_both(upstream, client, ec); };
  for (;;) {
    auto [rec, n] = co_await source.async_read_some(asio::buffer(buffer), kToken);
    if (rec == asio::error::eof) {
      co_await half_close();
      co_return boost::system::error_code{};
    }
    if (rec) co_return fail(rec);
    auto [wec, written] =
        co_await asio::async_write(destination, asio::buffer(buffer.data(), n), kToken);
    if (wec) co_return fail(wec);
  }
}

// One direction between plain sockets: spliced while the client's stream is unthrottled, copied
// otherwise or where the system refuses to splice. Bytes the client's stream holds in front of its
// socket (the CONNECT leftover, the sniffed bytes) are copied first.
template <typename Source, typename Destination, typename HalfClose>
Awaitable<boost::system::error_code> relay_direction(Source& source, tcp::socket& from,
                                                     Destination& destination, tcp::socket& to,
                                                     HalfClose& half_close, tcp::socket& upstream,
                                                     TunnelStream& client) {
  auto fail = [&](boost::system::error_code ec) { return close_both(upstream, client, ec); };
  if constexpr (std::is_same_v<Source, TunnelStream>) {
    std::vector<char> buffer(kRelayBufferBytes);
    while (client.buffered() > 0 || client.next_layer().buffered() > 0) {
      auto [rec, n] = co_await client.async_read_some(asio::buffer(buffer), kToken);
      if (rec) co_return fail(rec);
      auto [wec, written] =
          co_await asio::async_write(destination, asio::buffer(buffer.data(), n), kToken);
      if (wec) co_return fail(wec);
    }
  }
  auto straight = [&client] { return client.next_layer().next_layer().unthrottled(); };
  auto [end, ec] = co_await common::splice_direction(from, to, straight);
  if (end == common::SpliceEnd::SourceEnded) {
    co_await half_close();
    co_return boost::system::error_code{};
  }
  if (end == common::SpliceEnd::Failed) co_return fail(ec);
  // Throttled from now on, or no splice for these sockets.
  co_return co_await copy_direction(source, destination, half_close, upstream, client);
}

// Whether the client's socket became readable (bytes or its end) before `deadline`. The wait is
// idle, as the sniff is: the listener may close the connection to make room for a new client.
Awaitable<bool> client_spoke_before(TunnelStream& client, EngineShared& shared,
                                    std::chrono::steady_clock::time_point deadline) {
  auto idle = co_await mark_idle(client, shared);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  auto waited =
      co_await (boost::beast::get_lowest_layer(client).async_wait(tcp::socket::wait_read, kToken) ||
                timer.async_wait(kToken));
  co_return waited.index() == 0;
}

// `silent_until`: the client has sent nothing yet, and is closed if it still has not by then.
// The other direction runs meanwhile, for servers that speak first.
Awaitable<void> relay_raw_tunnel(
    TunnelStream client, const TunnelRequest& request,
    std::optional<std::chrono::steady_clock::time_point> silent_until = std::nullopt) {
  bool timed_out = false;
  auto connected = co_await connect_upstream(request, timed_out);
  if (!connected) {
    if (timed_out) {
      common::log::debug(kEngineLog, "CONNECT tunnel timed out", {{"host", request.target.host}});
    } else {
      common::log::debug(kEngineLog,
                         fmt::format("CONNECT tunnel to {} failed: {}", request.target.authority(),
                                     connected.error()),
                         {{"host", request.target.host}, {"error", connected.error()}});
    }
    co_return;
  }
  tcp::socket upstream = std::move(*connected);
  boost::system::error_code nodelay;
  upstream.set_option(tcp::no_delay(true), nodelay);
  if (nodelay) {
    common::log::debug(kEngineLog, "failed to set tunnel TCP_NODELAY",
                       {{"error", nodelay.message()}});
  }

  auto shut_upstream = [&upstream]() -> Awaitable<void> {
    boost::system::error_code ignored;
    upstream.shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  };
  auto shut_client = [&client]() -> Awaitable<void> {
    co_await client.next_layer().next_layer().async_shutdown();
  };
  tcp::socket& client_socket = boost::beast::get_lowest_layer(client);
  auto from_client = [&]() -> Awaitable<boost::system::error_code> {
    if (silent_until && !co_await client_spoke_before(client, *request.shared, *silent_until)) {
      common::log::debug(kEngineLog, "CONNECT tunnel closed: the client sent nothing",
                         {{"host", request.target.host}});
      co_return close_both(upstream, client, boost::system::error_code{});
    }
    co_return co_await relay_direction(client, client_socket, upstream, upstream, shut_upstream,
                                       upstream, client);
  };
  auto outcome =
      co_await (from_client() && relay_direction(upstream, upstream, client, client_socket,
                                                 shut_client, upstream, client));
  // Shutdown cuts both directions; that end is not logged.
  if (request.shared->shutdown.raised()) co_return;
  for (const auto& ec : {std::get<0>(outcome), std::get<1>(outcome)}) {
    if (ec) {
      common::log::debug(kEngineLog, "CONNECT tunnel copy ended", {{"error", ec.message()}});
      break;
    }
  }
}

}  // namespace

std::optional<TunnelProtocol> classify_tunnel_prefix(std::string_view kept) {
  if (kept.empty()) return std::nullopt;
  const auto first = static_cast<unsigned char>(kept[0]);
  if (first == 0x16) {
    if (kept.size() < 2) return std::nullopt;
    if (static_cast<unsigned char>(kept[1]) != 0x03) return TunnelProtocol::Opaque;
    if (kept.size() < 3) return std::nullopt;
    return static_cast<unsigned char>(kept[2]) < 0x05 ? TunnelProtocol::TlsHandshake
                                                      : TunnelProtocol::Opaque;
  }
  constexpr std::array<std::string_view, 9> kMethods{
      "GET", "PUT", "POST", "HEAD", "PATCH", "TRACE", "DELETE", "OPTIONS", "CONNECT"};
  constexpr std::size_t kLongestMethod = 7;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const char c = kept[i];
    if (c == ' ' && i > 0) {
      const auto token = kept.substr(0, i);
      for (const auto method : kMethods) {
        if (token == method) return TunnelProtocol::PlainHttp;
      }
      return TunnelProtocol::Opaque;
    }
    if (c < 'A' || c > 'Z' || i == kLongestMethod) return TunnelProtocol::Opaque;
  }
  return std::nullopt;
}

Awaitable<void> serve_connect_tunnel(TunnelRequest request) {
  // A client that never sends is closed after the idle time-out, as between requests.
  const auto silent_until = std::chrono::steady_clock::now() + request.shared->idle_timeout;
  auto idle = co_await mark_idle(request.stream, *request.shared);
  auto sniffed = co_await sniff_tunnel_protocol(request.stream);
  idle.reset();
  const bool silent = sniffed.kept.empty();
  TunnelStream stream(std::move(request.stream), std::move(sniffed.kept));
  switch (sniffed.protocol) {
    case TunnelProtocol::TlsHandshake:
      if (request.intercept) {
        co_await intercept_tls(std::move(stream), request);
      } else {
        co_await relay_raw_tunnel(std::move(stream), request);
      }
      break;
    case TunnelProtocol::PlainHttp: {
      auto context = tunnel_context(request, std::nullopt, RequestOrigin::PlainTunnel);
      co_await serve_intercepted_http(std::move(stream), std::move(context));
      break;
    }
    case TunnelProtocol::Opaque:
      // Its requests would have met the gate one by one; bytes that are no requests meet it once.
      // A refusal ends the task, which closes the client's connection.
      if (request.intercept && !co_await gate_opaque_tunnel(request)) break;
      co_await relay_raw_tunnel(std::move(stream), request,
                                silent ? std::optional(silent_until) : std::nullopt);
      break;
  }
}

Awaitable<OutgoingResponse> handle_intercepted_request(IncomingRequest request,
                                                       RequestContext context) {
  if (request.verb == boost::beast::http::verb::connect) {
    co_return to_outgoing(
        error_response(ProxyError::invalid_request("nested CONNECT is not supported")));
  }
  const auto peer = context.peer;
  auto result = co_await forward_http(std::move(request), std::move(context));
  if (result) co_return std::move(*result);
  common::log::warn(kEngineLog, "intercepted request failed",
                    {{"peer", display_socket(peer)}, {"error", result.error().to_string()}});
  co_return to_outgoing(error_response(result.error()));
}

}  // namespace tamberlow::proxy_core
