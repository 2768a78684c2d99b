#include "tamberlow/android_bridge/bridge.hpp"

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tamberlow/android_bridge/sniff.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/one_shot.hpp"
#include "tamberlow/common/splice.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::android_bridge {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Failure = std::unexpected<std::string>;

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLog = "android_bridge";
constexpr std::size_t kReadChunk = 8192;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

struct ReadOutcome {
  boost::system::error_code error;
  std::size_t bytes = 0;
  bool timed_out = false;
};

// One read appended to `buffer`, bounded by `limit`.
asio::awaitable<ReadOutcome> timed_read(tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                        std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  const std::size_t used = buffer.size();
  buffer.resize(used + kReadChunk);
  auto into = asio::buffer(buffer.data() + used, kReadChunk);
  auto raced = co_await (socket.async_read_some(into, kToken) || timer.async_wait(kToken));
  if (raced.index() == 1) {
    buffer.resize(used);
    co_return ReadOutcome{.timed_out = true};
  }
  auto [error, bytes] = std::get<0>(raced);
  buffer.resize(used + bytes);
  co_return ReadOutcome{.error = error, .bytes = bytes};
}

// Where the head ends (just past its empty line), searched from the start once 4 bytes are there.
std::optional<std::size_t> head_end(const std::vector<std::uint8_t>& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  const auto at = text.find(kHeadEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kHeadEnd.size();
}

std::string decoded(const std::vector<std::uint8_t>& buffer, std::size_t length) {
  return common::json::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), length));
}

struct Destination {
  std::string host;
  std::uint16_t port = 0;
};

// Reads the client's first bytes until they name the destination.
asio::awaitable<std::expected<Destination, std::string>> sniff(tcp::socket& client,
                                                               std::vector<std::uint8_t>& buffer,
                                                               RelayMode mode,
                                                               const RelayLimits& limits) {
  const bool tls = mode == RelayMode::Tls;
  for (;;) {
    if (tls) {
      auto outcome = parse_client_hello_sni(buffer);
      if (auto* host = std::get_if<SniHost>(&outcome)) {
        co_return Destination{std::move(host->name), 443};
      }
      if (std::holds_alternative<NoUsableHost>(outcome)) {
        co_return Failure("TLS ClientHello has no usable SNI hostname");
      }
      if (buffer.size() >= limits.client_hello) {
        co_return Failure("TLS ClientHello exceeded relay limit");
      }
    }
    const auto read = co_await timed_read(client, buffer, limits.client_read);
    if (read.timed_out) {
      co_return Failure(tls ? "timed out waiting for TLS ClientHello"
                            : "timed out waiting for HTTP headers");
    }
    if (read.error == asio::error::eof || (!read.error && read.bytes == 0)) {
      co_return Failure(tls ? "connection closed before TLS ClientHello"
                            : "connection closed before HTTP headers");
    }
    if (read.error) {
      co_return Failure(
          (tls ? "could not read TLS ClientHello: " : "could not read HTTP headers: ") +
          read.error.message());
    }
    if (tls) continue;
    if (const auto end = head_end(buffer)) {
      auto host = parse_http_host(decoded(buffer, *end));
      if (!host) co_return Failure("HTTP request has no valid Host header");
      co_return Destination{std::move(host->host), host->port};
    }
    if (buffer.size() >= limits.http_head) {
      co_return Failure("HTTP request headers exceeded relay limit");
    }
  }
}

// Connects to the proxy listener and has it open a tunnel to the destination.
asio::awaitable<std::expected<void, std::string>> open_tunnel(
    tcp::socket& proxy, const platform::ProxyEndpoint& endpoint, const Destination& destination,
    const RelayLimits& limits) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(endpoint.host, error);
  if (error) co_return Failure("could not connect to Tamberlow listener: " + error.message());
  {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limits.proxy_wait);
    const tcp::endpoint target(address, endpoint.port);
    auto raced = co_await (proxy.async_connect(target, kToken) || timer.async_wait(kToken));
    if (raced.index() == 1) co_return Failure("proxy connect timed out");
    if (auto [connect_error] = std::get<0>(raced); connect_error) {
      co_return Failure("could not connect to Tamberlow listener: " + connect_error.message());
    }
  }

  const std::string authority = destination.host + ":" + std::to_string(destination.port);
  const std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (auto [write_error, written] =
          co_await asio::async_write(proxy, asio::buffer(request), kToken);
      write_error) {
    co_return Failure("could not write CONNECT to proxy: " + write_error.message());
  }

  std::vector<std::uint8_t> reply;
  reply.reserve(512);
  std::optional<std::size_t> end;
  while (!(end = head_end(reply))) {
    if (reply.size() >= limits.proxy_reply)
      co_return Failure("proxy CONNECT response exceeded relay limit");
    const auto read = co_await timed_read(proxy, reply, limits.proxy_wait);
    if (read.timed_out) co_return Failure("timed out waiting for proxy CONNECT response");
    if (read.error == asio::error::eof || (!read.error && read.bytes == 0)) {
      co_return Failure("proxy closed before CONNECT response");
    }
    if (read.error)
      co_return Failure("could not read proxy CONNECT response: " + read.error.message());
  }
  const std::string head = decoded(reply, *end);
  const std::string_view status_line = std::string_view(head).substr(0, head.find('\n'));
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < status_line.size();) {
    while (i < status_line.size() && std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    const std::size_t start = i;
    while (i < status_line.size() && !std::isspace(static_cast<unsigned char>(status_line[i]))) ++i;
    if (i > start) words.push_back(status_line.substr(start, i - start));
  }
  if (words.size() < 2 || words[1] != "200") {
    co_return Failure("proxy rejected transparent tunnel: " +
                      std::string(common::trim_unicode_whitespace(status_line)));
  }
  co_return std::expected<void, std::string>{};
}

// One direction copied through user space, where the system refuses to splice the sockets.
// At the end of `from` the other side's sending half is shut down; an error ends both directions.
asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
  std::vector<std::uint8_t> buffer(common::kSpliceChunkBytes);
  boost::system::error_code ignored;
  for (;;) {
    auto [read_error, bytes] = co_await from.async_read_some(asio::buffer(buffer), kToken);
    if (read_error == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) break;
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), bytes), kToken);
    if (write_error) break;
  }
  from.close(ignored);
  to.close(ignored);
}

// One direction of the relay, spliced from socket to socket, so that an idle relay holds no
// buffer; copied where splicing is refused. Ends as `copy` does.
asio::awaitable<void> relay_direction(tcp::socket& from, tcp::socket& to) {
  const auto spliced = co_await common::splice_direction(from, to);
  boost::system::error_code ignored;
  switch (spliced.end) {
    case common::SpliceEnd::SourceEnded:
      to.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    case common::SpliceEnd::Refused:
    case common::SpliceEnd::Stopped:
      co_await copy(from, to);
      break;
    case common::SpliceEnd::Failed:
      from.close(ignored);
      to.close(ignored);
      break;
  }
}

asio::awaitable<void> relay_one(tcp::socket client, platform::ProxyEndpoint endpoint,
                                RelayMode mode, RelayLimits limits, std::string peer) {
  auto relayed = co_await handle_connection(std::move(client), std::move(endpoint), mode, limits);
  if (!relayed) {
    common::log::debug(
        kLog, "Android transparent relay connection ended",
        {{"peer", peer}, {"kind", std::string(to_string(mode))}, {"error", relayed.error()}});
  }
}

}  // namespace

std::string_view to_string(RelayMode mode) {
  return mode == RelayMode::Tls ? "tls" : "http";
}

asio::awaitable<std::expected<void, std::string>> handle_connection(
    tcp::socket client, platform::ProxyEndpoint endpoint, RelayMode mode, RelayLimits limits) {
  std::vector<std::uint8_t> payload;
  payload.reserve(2048);
  auto destination = co_await sniff(client, payload, mode, limits);
  if (!destination) co_return Failure(std::move(destination.error()));
  common::log::debug(kLog, "Android transparent relay opening proxy tunnel",
                     {{"kind", std::string(to_string(mode))},
                      {"host", destination->host},
                      {"port", std::to_string(destination->port)}});

  tcp::socket proxy(co_await asio::this_coro::executor);
  auto tunnel = co_await open_tunnel(proxy, endpoint, *destination, limits);
  if (!tunnel) co_return Failure(std::move(tunnel.error()));
  if (auto [error, written] = co_await asio::async_write(proxy, asio::buffer(payload), kToken);
      error) {
    co_return Failure("could not forward initial payload: " + error.message());
  }
  // The replayed bytes are not kept for the rest of the connection.
  std::vector<std::uint8_t>().swap(payload);
  co_await (relay_direction(client, proxy) && relay_direction(proxy, client));
  co_return std::expected<void, std::string>{};
}

struct AndroidBridge::Loop {
  common::OneShot<bool> abort;
  common::OneShot<bool> ended;
};

struct AndroidBridge::Running {
  platform::ProxyEndpoint endpoint;
  std::shared_ptr<Loop> tls;
  std::shared_ptr<Loop> http;
  AndroidRelayPorts ports;
};

namespace {

// Accepts until aborted; each connection runs detached on a strand of its own, so aborting the
// loop closes only the listener.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, platform::ProxyEndpoint endpoint,
                                  RelayMode mode, RelayLimits limits,
                                  std::shared_ptr<common::OneShot<bool>> abort,
                                  std::shared_ptr<common::OneShot<bool>> ended) {
  struct EndGuard {
    common::OneShot<bool>& ended;
    ~EndGuard() { ended.send(true); }
  } guard{*ended};
  // The loop runs on a strand of its own (the race of the accept against the abort completes
  // and cancels from one thread at a time); each relay gets a strand of the pool the listener is
  // on, so relays do not queue behind one another.
  const auto executor = co_await asio::this_coro::executor;
  const auto pool = acceptor.get_executor();
  for (;;) {
    asio::any_io_executor strand = asio::make_strand(pool);
    auto raced = co_await (acceptor.async_accept(strand, kToken) || abort->wait());
    if (raced.index() == 1) break;
    auto [error, socket] = std::move(std::get<0>(raced));
    if (error) {
      common::log::debug(kLog, "Android transparent relay accept failed",
                         {{"kind", std::string(to_string(mode))}, {"error", error.message()}});
      asio::steady_timer pause(executor);
      pause.expires_after(std::chrono::milliseconds(50));
      auto paused = co_await (pause.async_wait(kToken) || abort->wait());
      if (paused.index() == 1) break;
      continue;
    }
    boost::system::error_code peer_error;
    const auto peer = socket.remote_endpoint(peer_error);
    std::string peer_text = peer_error
                                ? std::string("unknown")
                                : peer.address().to_string() + ":" + std::to_string(peer.port());
    auto relay_executor = socket.get_executor();
    asio::co_spawn(relay_executor,
                   relay_one(std::move(socket), endpoint, mode, limits, std::move(peer_text)),
                   asio::detached);
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

AndroidBridge::AndroidBridge(asio::any_io_executor executor, RelayLimits limits)
    : executor_(std::move(executor)), limits_(limits) {}

AndroidBridge::AndroidBridge() = default;

AndroidBridge::~AndroidBridge() {
  if (running_) {
    running_->tls->abort.send(true);
    running_->http->abort.send(true);
  }
}

asio::awaitable<void> AndroidBridge::stop_running(std::unique_ptr<Running> running) {
  running->tls->abort.send(true);
  running->http->abort.send(true);
  co_await running->tls->ended.wait();
  co_await running->http->ended.wait();
}

asio::awaitable<std::expected<AndroidRelayPorts, std::string>> AndroidBridge::start(
    platform::ProxyEndpoint endpoint) {
  common::AsyncMutex::Lock held = co_await lock_.acquire();
  if (running_ && running_->endpoint == endpoint && !running_->tls->ended.sent() &&
      !running_->http->ended.sent()) {
    co_return running_->ports;
  }
  if (running_) {
    auto previous = std::move(running_);
    co_await stop_running(std::move(previous));
  }
  if (!executor_) co_return Failure("the Android relays have no runtime");

  tcp::acceptor tls_listener(*executor_);
  tcp::acceptor http_listener(*executor_);
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  for (auto [listener, text] : {std::pair{&tls_listener, "could not bind Android TLS relay: "},
                                std::pair{&http_listener, "could not bind Android HTTP relay: "}}) {
    boost::system::error_code error;
    listener->open(loopback.protocol(), error);
    if (!error) listener->bind(loopback, error);
    if (!error) listener->listen(asio::socket_base::max_listen_connections, error);
    if (error) co_return Failure(text + error.message());
  }
  AndroidRelayPorts ports;
  for (auto [listener, port, text] :
       {std::tuple{&tls_listener, &ports.tls_port, "could not read Android TLS relay port: "},
        std::tuple{&http_listener, &ports.http_port, "could not read Android HTTP relay port: "}}) {
    boost::system::error_code error;
    const auto local = listener->local_endpoint(error);
    if (error) co_return Failure(text + error.message());
    *port = local.port();
  }

  auto running = std::make_unique<Running>();
  running->endpoint = endpoint;
  running->ports = ports;
  running->tls = std::make_shared<Loop>();
  running->http = std::make_shared<Loop>();
  for (auto [listener, loop, mode] : {std::tuple{&tls_listener, running->tls, RelayMode::Tls},
                                      std::tuple{&http_listener, running->http, RelayMode::Http}}) {
    // The loop's one-shot channels outlive the loop through these handles.
    auto abort = std::shared_ptr<common::OneShot<bool>>(loop, &loop->abort);
    auto ended = std::shared_ptr<common::OneShot<bool>>(loop, &loop->ended);
    auto body = accept_loop(std::move(*listener), endpoint, mode, limits_, std::move(abort),
                            std::move(ended));
    asio::co_spawn(asio::make_strand(*executor_), std::move(body), asio::detached);
  }
  running_ = std::move(running);
  co_return ports;
}

asio::awaitable<void> AndroidBridge::stop() {
  common::AsyncMutex::Lock held = co_await lock_.acquire();
  if (!running_) co_return;
  auto previous = std::move(running_);
  co_await stop_running(std::move(previous));
}

}  // namespace tamberlow::android_bridge
