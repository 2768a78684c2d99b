#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "pipeline/store_wait.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/one_shot.hpp"
#include "tamberlow/proxy_core/capture.hpp"
#include "tamberlow/proxy_core/config.hpp"
#include "tamberlow/proxy_core/headers.hpp"
#include "tamberlow/proxy_core/websocket.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
namespace ws = websocket_inspector;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kRefusalTooLong =
    "WebSocket handshake response exceeded the 50 MiB limit";

using ClientUpgrade = common::OneShotReceiver<std::unique_ptr<ByteStream>>;

// Keeps a running relay counted, so that the engine's shutdown waits for its last frames and
// the session's close.
class RelayHold {
 public:
  explicit RelayHold(std::shared_ptr<std::atomic<std::uint32_t>> tasks) : tasks_(std::move(tasks)) {
    if (tasks_) tasks_->fetch_add(1, std::memory_order_acq_rel);
  }
  RelayHold(RelayHold&& other) noexcept : tasks_(std::move(other.tasks_)) {}
  RelayHold& operator=(RelayHold&&) = delete;
  ~RelayHold() {
    if (tasks_) tasks_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<std::uint32_t>> tasks_;
};

struct RelaySetup {
  std::shared_ptr<EngineShared> shared;
  ClientUpgrade client;
  std::unique_ptr<ByteStream> server;
  std::uint64_t capture_limit = 0;
  // The row to insert, for a captured upgrade.
  std::optional<traffic_storage::WebSocketSession> session;
  // Told whether the row was inserted (for a captured upgrade).
  std::optional<common::OneShotSender<bool>> session_row_made;
  // The client connection's: relays count as its connection until they end.
  std::shared_ptr<ConnectionSlot> slot;
};

// One direction: every byte read goes to the other side first, then a copy to the parser. The
// end of the source half-closes the destination and lets the other direction run to its own
// end, so a Close answered after a half-close still arrives; an error closes both sides.
Awaitable<void> relay_websocket_frames(ByteStream& source, ByteStream& destination,
                                       ws::FrameDirection direction, FrameQueue* queue) {
  std::optional<ws::FrameParser> parser;
  if (queue) parser.emplace(direction, queue->capture_limit());
  std::vector<char> buffer(kWebSocketReadBytes);
  for (;;) {
    auto [rec, n] = co_await source.read_some(buffer);
    if (rec == asio::error::eof && n == 0) {
      co_await destination.shutdown_send();
      co_return;
    }
    if (rec || n == 0) break;
    const auto bytes = std::span<const char>(buffer.data(), n);
    if (auto wec = co_await destination.write_all(bytes); wec) break;
    if (!parser) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (auto& frame : parser->push({data, n})) queue_captured_frame(*queue, std::move(frame));
  }
  co_await source.close();
  co_await destination.close();
}

Awaitable<void> relay_both(ByteStream& client, ByteStream& server, FrameQueue* queue,
                           common::OneShot<bool>& done) {
  auto outgoing = relay_websocket_frames(client, server, ws::FrameDirection::Outgoing, queue);
  auto incoming = relay_websocket_frames(server, client, ws::FrameDirection::Incoming, queue);
  co_await (std::move(outgoing) && std::move(incoming));
  done.send(true);
  if (queue) queue->close();
}

// The engine's shutdown ends the relay by closing both connections.
Awaitable<void> watch_shutdown(EngineShared& shared, ByteStream& client, ByteStream& server,
                               common::OneShot<bool>& done) {
  co_await (shared.shutdown.wait() || done.wait());
  if (done.sent()) co_return;
  co_await client.close();
  co_await server.close();
}

Awaitable<void> relay_and_watch(EngineShared& shared, ByteStream& client, ByteStream& server,
                                FrameQueue* queue) {
  common::OneShot<bool> done;
  auto relay = relay_both(client, server, queue, done);
  auto watch = watch_shutdown(shared, client, server, done);
  co_await (std::move(relay) && std::move(watch));
}

void close_session(const EngineShared& shared, const common::Uuid& id, std::string_view status,
                   const ws::CloseDetails& details) {
  auto closed = traffic_storage::close_websocket_session(shared.storage, id, status, details.code,
                                                         details.reason);
  if (!closed) {
    common::log::debug(kEngineLog, "failed to close WebSocket session",
                       {{"error", closed.error().to_string()}, {"session_id", id.to_string()}});
  }
}

Awaitable<void> close_session_async(std::shared_ptr<EngineShared> shared, common::Uuid id,
                                    std::string status, ws::CloseDetails details) {
  auto task = [shared, id, status = std::move(status), details = std::move(details)] {
    close_session(*shared, id, status, details);
  };
  try {
    co_await shared->blocking->run(std::move(task));
  } catch (const std::exception& e) {
    common::log::debug(kEngineLog, "failed to close WebSocket session",
                       {{"error", e.what()}, {"session_id", id.to_string()}});
  }
}

template <typename Save>
Awaitable<bool> run_blocking(EngineShared& shared, Save save, std::string_view failure,
                             const common::Uuid& exchange_id, bool announce) {
  std::string error;
  try {
    auto saved = co_await shared.blocking->run(std::move(save));
    if (saved) {
      if (announce && shared.exchange_events) shared.exchange_events->send(exchange_id);
      co_return true;
    }
    error = saved.error().to_string();
  } catch (const std::exception& e) {
    error = e.what();
  }
  common::log::warn(kEngineLog, failure,
                    {{"exchange_id", exchange_id.to_string()}, {"error", error}});
  co_return false;
}

// The relay inserts the session row itself, so that the row has one owner from its insert to its
// close: whatever ends the upgrade's request meanwhile (its client gone, a stop), the relay
// still closes the row, "failed" when the client's side never came.
Awaitable<void> run_websocket_relay(RelaySetup setup) {
  auto shared = setup.shared;
  bool session_row = false;
  common::Uuid session_id;
  if (setup.session) {
    session_id = setup.session->id;
    const common::Uuid exchange_id = setup.session->exchange_id;
    auto insert = [storage = shared->storage, session = std::move(*setup.session)] {
      return traffic_storage::insert_websocket_session(storage, session);
    };
    session_row = co_await run_blocking(*shared, std::move(insert),
                                        "failed to create WebSocket session", exchange_id, false);
  }
  if (setup.session_row_made) setup.session_row_made->send(session_row);
  // Bound before the race: the clock's sleep is not a temporary inside the co_await.
  auto upgrade_wait = shared->clock->sleep_for(shared->websocket_upgrade_wait);
  auto client_upgrade = setup.client.receive();
  auto shutdown = shared->shutdown.wait();
  auto waited =
      co_await (std::move(client_upgrade) || std::move(upgrade_wait) || std::move(shutdown));
  std::unique_ptr<ByteStream> client;
  if (waited.index() == 0) {
    if (auto received = std::move(std::get<0>(waited))) client = std::move(*received);
  }
  if (!client || !setup.server) {
    if (waited.index() == 1) {
      common::log::debug(kEngineLog, "WebSocket upgrade timed out");
    } else {
      common::log::debug(kEngineLog, "WebSocket upgrade did not complete",
                         {{"error", !setup.server ? "the server's connection was not handed over"
                                                  : "the client's connection ended first"}});
    }
    if (session_row) co_await close_session_async(shared, session_id, "failed", {});
    co_return;
  }

  ws::CloseDetails details;
  if (!session_row) {
    co_await relay_and_watch(*shared, *client, *setup.server, nullptr);
  } else {
    auto executor = co_await asio::this_coro::executor;
    FrameQueue queue(executor, setup.capture_limit);
    FrameStoreContext store{shared->storage, shared->blocking, session_id,
                            shared->websocket_frame_seam};
    auto relay = relay_and_watch(*shared, *client, *setup.server, &queue);
    auto frames = capture_websocket_frames(std::move(store), queue);
    details = co_await (std::move(relay) && std::move(frames));
  }
  client.reset();
  setup.server.reset();
  if (session_row) co_await close_session_async(shared, session_id, "closed", std::move(details));
}

// Awaited without a thread: the store tells the outcome to this executor.
// An upgrade's pending row that its coroutine did not finish, because the coroutine was dropped
// (its connection closed at a stop, its client gone), ends failed with the reason, as an
// ordinary request's does; nothing is left pending.
class PendingUpgradeRow {
 public:
  PendingUpgradeRow(std::shared_ptr<EngineShared> shared, asio::any_io_executor executor,
                    traffic_model::TrafficExchange& exchange,
                    std::shared_ptr<const std::string> cancel_reason)
      : shared_(std::move(shared)),
        executor_(std::move(executor)),
        exchange_(exchange),
        cancel_reason_(std::move(cancel_reason)) {}
  PendingUpgradeRow(const PendingUpgradeRow&) = delete;
  PendingUpgradeRow& operator=(const PendingUpgradeRow&) = delete;
  ~PendingUpgradeRow() {
    if (!armed_) return;
    std::string reason;
    if (cancel_reason_ && !cancel_reason_->empty()) {
      reason = *cancel_reason_;
    } else if (shared_->shutdown.raised()) {
      reason = "the proxy stopped before the exchange completed";
    } else {
      reason = "the request was cancelled before the exchange completed";
    }
    persist_failed_exchange(capture_context(shared_, executor_), std::move(exchange_),
                            std::move(reason), std::nullopt);
  }

  // From the pending save on, until a final save of the row has been issued.
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<EngineShared> shared_;
  asio::any_io_executor executor_;
  traffic_model::TrafficExchange& exchange_;
  std::shared_ptr<const std::string> cancel_reason_;
  bool armed_ = false;
};

// Counted until the store has written it, so that a stop waits for the row before the session
// ends, and `settles` is disarmed once the save is issued: a coroutine that its connection's end
// at a stop cancels throws at its next wait, even the wait for this call, and its row must then
// end failed rather than pending.
Awaitable<bool> save_exchange(EngineShared& shared, const traffic_model::TrafficExchange& exchange,
                              std::string_view failure, PendingUpgradeRow* settles = nullptr) {
  using Saved = std::expected<void, traffic_storage::StorageError>;
  auto outcome = std::make_shared<common::OneShot<Saved>>();
  shared.storage.save_exchange_async(
      exchange, [outcome, hold = std::make_shared<RelayHold>(shared.capture_tasks)](Saved saved) {
        outcome->send(std::move(saved));
      });
  if (settles) settles->disarm();
  auto saved = co_await outcome->receive();
  if (saved && *saved) {
    if (shared.exchange_events) shared.exchange_events->send(exchange.id);
    co_return true;
  }
  common::log::warn(kEngineLog, failure,
                    {{"exchange_id", exchange.id.to_string()},
                     {"error", saved ? saved->error().to_string() : "the save was dropped"}});
  co_return false;
}

// The refusal's body, whole, up to 50 MiB.
Awaitable<std::optional<std::string>> collect_refusal(UpstreamResponseBody& body) {
  std::string bytes;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return std::nullopt;
    if (!*chunk) co_return bytes;
    if (bytes.size() + (*chunk)->size() > kCollectLimit) co_return std::nullopt;
    bytes.append(**chunk);
  }
}

HeaderMap from_fields(const boost::beast::http::fields& fields) {
  HeaderMap headers;
  for (const auto& field : fields) headers.append(field.name_string(), field.value());
  return headers;
}

bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

}  // namespace

Awaitable<std::expected<OutgoingResponse, ProxyError>> forward_websocket(
    IncomingRequest request, const RequestContext& context, const RequestTarget& target) {
  using Result = std::expected<OutgoingResponse, ProxyError>;
  const auto& shared = context.shared;
  auto executor = co_await asio::this_coro::executor;
  auto upgrade_channel = common::make_one_shot<std::unique_ptr<ByteStream>>();
  auto client_side = std::move(upgrade_channel.first);
  auto client_upgrade = std::move(upgrade_channel.second);

  request.headers.remove("proxy-authorization");
  request.headers.remove("proxy-connection");
  if (!target.authority.empty() && is_header_value(target.authority)) {
    request.headers.set("host", target.authority);
  }
  auto body = co_await collect_body_limited(std::exchange(request.body, nullptr), std::nullopt,
                                            std::nullopt);
  if (!body) co_return Result(std::unexpect, std::move(body.error()));

  auto record = build_request_record(request.method, target.uri, request.version, target.host,
                                     target.port, target.scheme, capture_headers(request.headers));
  const auto sequence = shared->sequence.fetch_add(1, std::memory_order_relaxed) + 1;
  auto exchange = traffic_model::TrafficExchange::create(shared->session_id, sequence,
                                                         std::move(record), shared->clock->now());
  exchange.client_address = display_socket(context.peer);
  exchange.tls = context.tls;
  const std::string url = websocket_display_url(target.scheme, target.uri);
  const bool captured = !host_is_excluded(target.host, shared->config.excluded_hosts);
  const std::uint64_t capture_limit =
      captured && shared->config.capture_bodies
          ? std::min(shared->config.body_limit_bytes, kMaxFrameCaptureBytes)
          : 0;
  PendingUpgradeRow pending(shared, executor, exchange, request.cancel_reason);
  if (captured) {
    pending.arm();
    co_await save_exchange(*shared, exchange, "failed to persist pending WebSocket exchange");
  }
  auto record_failure = [&](const ProxyError& error) {
    if (!captured) return;
    pending.disarm();
    persist_failed_exchange(capture_context(shared, executor), std::move(exchange),
                            error.to_string(), std::nullopt);
  };

  UpstreamRequest upstream_request;
  upstream_request.method = request.method;
  upstream_request.uri = target.uri;
  for (const auto& entry : request.headers.entries()) {
    for (const auto& value : entry.values) upstream_request.headers.insert(entry.name, value);
  }
  if (!body->empty()) upstream_request.body = std::make_shared<BufferedRequestBody>(*body);
  auto sent = co_await shared->upstream_here().http1().send(std::move(upstream_request));
  if (!sent) {
    auto error = classify_upstream_error(std::move(sent.error()));
    record_failure(error);
    co_return Result(std::unexpect, std::move(error));
  }
  UpstreamResponse& response = *sent;
  HeaderMap headers = from_fields(response.headers);
  const auto content_type = header_string(headers, "content-type");

  if (response.status != 101) {
    auto refusal = co_await collect_refusal(*response.body);
    if (!refusal) {
      auto error = ProxyError::invalid_request(std::string(kRefusalTooLong));
      record_failure(error);
      co_return Result(std::unexpect, std::move(error));
    }
    strip_hop_by_hop(headers);
    exchange.response = build_response_record(static_cast<std::uint16_t>(response.status),
                                              recorded_version(response.protocol),
                                              capture_headers(headers), content_type);
    exchange.state = traffic_model::ExchangeState::Completed;
    stamp_completion(exchange, shared->clock->now());
    if (captured) {
      co_await save_exchange(*shared, exchange, "failed to persist rejected WebSocket handshake",
                             &pending);
    }
    OutgoingResponse out;
    out.status = response.status;
    out.reason = response.reason;
    out.headers = std::move(headers);
    out.body = std::move(*refusal);
    co_return out;
  }

  const auto subprotocol = header_string(headers, "sec-websocket-protocol");
  exchange.response =
      build_response_record(101, HttpVersion::Http11, capture_headers(headers), content_type);
  exchange.websocket = traffic_model::WebSocketUpgrade{true, true, subprotocol};
  exchange.state = traffic_model::ExchangeState::Completed;
  const auto opened_at = shared->clock->now();
  stamp_completion(exchange, opened_at);

  RelaySetup setup{shared,
                   std::move(client_upgrade),
                   std::move(response.upgraded),
                   capture_limit,
                   std::nullopt,
                   std::nullopt,
                   context.slot};
  std::optional<common::OneShotReceiver<bool>> row_made;
  if (captured) {
    traffic_storage::WebSocketSession session;
    session.id = common::Uuid::v7();
    session.exchange_id = exchange.id;
    session.url = url;
    session.protocol = subprotocol;
    session.status = "open";
    session.opened_at = opened_at;
    setup.session = std::move(session);
    auto [sender, receiver] = common::make_one_shot<bool>();
    setup.session_row_made.emplace(std::move(sender));
    row_made.emplace(std::move(receiver));
  }
  asio::co_spawn(executor, run_websocket_relay(std::move(setup)),
                 [hold = RelayHold(shared->capture_tasks)](std::exception_ptr) {});
  // Both rows are written before the client gets its 101: the session's, then the handshake's.
  if (row_made) {
    co_await row_made->wait();
    co_await save_exchange(*shared, exchange, "failed to persist WebSocket handshake", &pending);
  }

  headers.remove("connection");
  headers.remove("transfer-encoding");
  headers.set("connection", "Upgrade");
  headers.set("upgrade", "websocket");
  OutgoingResponse out;
  out.status = 101;
  out.reason = response.reason.empty() ? "Switching Protocols" : response.reason;
  out.headers = std::move(headers);
  out.upgrade = [sender = std::move(client_side)](std::unique_ptr<ByteStream> stream) mutable {
    sender.send(std::move(stream));
  };
  co_return out;
}

}  // namespace tamberlow::proxy_core
