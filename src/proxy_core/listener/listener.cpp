#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "http1/session.hpp"
#include "listener/workers.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/proxy_core/h2_server.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// How long the listener waits for a permit before it looks for an idle connection again: one it
// closed may have become busy just before.
constexpr std::chrono::milliseconds kPermitWait{100};
// Idle connections closed at once when no permit is free. Each close is a round trip through the
// connection's loop before its permit is back; a crowd of new sockets waiting to be accepted
// would otherwise wait for those round trips one by one.
constexpr int kEvictBatch = 16;

Awaitable<void> serve_connection(ClientStream stream, tcp::endpoint peer,
                                 std::shared_ptr<EngineShared> shared,
                                 std::shared_ptr<ConnectionSlot> slot,
                                 std::shared_ptr<ClientHangupWatch> hangup) {
  RequestContext context{shared, slot, peer, std::nullopt, std::nullopt, RequestOrigin::Listener,
                         hangup};
  // Until its first bytes the connection is idle: the listener may close it for a new client.
  auto* lowest = &boost::beast::get_lowest_layer(stream);
  auto executor = co_await asio::this_coro::executor;
  auto idle = shared->idle_connections.enter(executor, [lowest] {
    boost::system::error_code ignored;
    lowest->close(ignored);
  });
  auto sniff = co_await sniff_http2_preface(stream, shared->idle_timeout);
  idle.reset();
  if (!sniff) co_return;
  if (sniff->http2) {
    co_await serve_http2(std::move(stream), std::move(context), std::move(sniff->bytes));
    co_return;
  }
  auto session =
      std::make_shared<Http1Session<ClientStream>>(std::move(stream), context, sniff->bytes);
  auto outcome = co_await session->run();
  if (!outcome.tunnel) co_return;
  TunnelRequest tunnel{
      PrefixedStream<ClientStream>(std::move(session->stream()), std::move(outcome.leftover)),
      std::move(outcome.tunnel->target),
      peer,
      shared,
      slot,
      outcome.tunnel->intercept,
      hangup};
  session.reset();
  co_await shared->tunnel(std::move(tunnel));
}

// One client connection; ends at the end of the connection or at shutdown, which drops it
// without a graceful close.
Awaitable<void> handle_connection(tcp::socket socket, tcp::endpoint peer,
                                  std::shared_ptr<EngineShared> shared,
                                  std::shared_ptr<ConnectionSlot> slot) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    common::log::debug(kEngineLog, "failed to set TCP_NODELAY",
                       {{"peer", display_socket(peer)}, {"error", ec.message()}});
  }
  auto hangup = std::make_shared<ClientHangupWatch>(socket.native_handle());
  ClientStream stream(std::move(socket), shared->throttle, *shared->clock,
                      throttle_seed(shared->clock->now()));
  co_await (serve_connection(std::move(stream), peer, shared, std::move(slot), hangup) ||
            shared->shutdown.wait());
  hangup->release();
}

// A permit for an accepted connection. While every permit is held, the connections idle the
// longest are closed to make room (each gives its permit back at once), so a new client waits
// only for connections that are busy. False at shutdown.
Awaitable<bool> take_permit(EngineShared& shared) {
  bool permitted = shared.connection_limit.try_acquire();
  while (!permitted) {
    if (shared.shutdown.raised()) co_return false;
    for (int i = 0; i < kEvictBatch && shared.idle_connections.evict_oldest(); ++i) {
    }
    // Named, not awaited inside a condition: g++ 12 mishandles that.
    const bool came = co_await shared.connection_limit.acquire_within(kPermitWait);
    permitted = came || shared.connection_limit.try_acquire();
  }
  co_return true;
}

}  // namespace

Awaitable<void> run_listener(tcp::acceptor acceptor, std::shared_ptr<EngineShared> shared) {
  for (;;) {
    // The socket belongs to its loop from the start: everything it does stays there.
    auto loop = shared->workers->next();
    auto accepted = co_await (acceptor.async_accept(loop, kToken) || shared->shutdown.wait());
    if (accepted.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(accepted));
    if (ec) {
      if (shared->shutdown.raised()) break;
      common::log::warn(kEngineLog, "proxy accept failed", {{"error", ec.message()}});
      asio::steady_timer pause(co_await asio::this_coro::executor);
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(kToken);
      continue;
    }
    // The accepted connection waits here for a permit; nothing more is accepted meanwhile.
    if (!co_await take_permit(*shared)) break;
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    auto slot = std::make_shared<ConnectionSlot>(shared);
    asio::co_spawn(loop, handle_connection(std::move(socket), peer, shared, std::move(slot)),
                   asio::detached);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace tamberlow::proxy_core
