#include "tamberlow/proxy_core/engine.hpp"

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "listener/workers.hpp"
#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/common/live_trace.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/proxy_core/script_state.hpp"
#include "tamberlow/proxy_core/tunnel.hpp"
#include "tamberlow/tls_interceptor/server_config.hpp"
#include "tamberlow/traffic_storage/scripts.hpp"
#include "tamberlow/traffic_storage/session_lock.hpp"

namespace tamberlow::proxy_core {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// The error of an exchange a stop cut off, as the request pipeline records it.
constexpr std::string_view kStoppedExchangeError =
    "the proxy stopped before the exchange completed";

}  // namespace

void ShutdownSignal::raise() {
  raised_.store(true, std::memory_order_release);
  channel_.close();
}

Awaitable<void> ShutdownSignal::wait() {
  if (raised()) co_return;
  // Nothing is ever sent: the close at raise() wakes every waiter.
  co_await channel_.async_receive(kToken);
}

Awaitable<bool> ConnectionLimit::acquire() {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, kToken);
  co_return !ec;
}

Awaitable<bool> ConnectionLimit::acquire_within(std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this frame is gone.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(executor, timeout);
  timer.async_wait([cancel](boost::system::error_code ec) {
    if (!ec) cancel->emit(asio::cancellation_type::all);
  });
  // One operation whose result is seen either way, so a permit that came is never dropped.
  auto token = asio::bind_cancellation_slot(cancel->slot(), kToken);
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, token);
  timer.cancel();
  co_return !ec;
}

void ConnectionLimit::release() {
  channel_.try_receive([](boost::system::error_code) {});
}

void ExchangeBroadcast::Channel::push(const common::Uuid& id) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (ids_.size() >= capacity_) {
      ids_.pop_front();
      ++lost_;
    }
    ids_.push_back(id);
    wake = std::exchange(waiter_, nullptr);
  }
  if (wake) wake();
}

void ExchangeBroadcast::Channel::close() {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = std::exchange(waiter_, nullptr);
  }
  if (wake) wake();
}

std::optional<ExchangeBroadcast::Received> ExchangeBroadcast::Channel::take() {
  if (lost_ > 0) return Received{Received::Kind::Lagged, {}, std::exchange(lost_, 0)};
  if (!ids_.empty()) {
    Received next{Received::Kind::Id, ids_.front(), 0};
    ids_.pop_front();
    return next;
  }
  if (closed_) return Received{};
  return std::nullopt;
}

std::optional<ExchangeBroadcast::Received> ExchangeBroadcast::Channel::try_next() {
  std::lock_guard lock(mutex_);
  return take();
}

Awaitable<ExchangeBroadcast::Received> ExchangeBroadcast::Channel::receive() {
  for (;;) {
    if (auto next = try_next()) co_return *next;
    // Named: g++ 12 frees a capturing lambda built inside a co_await expression twice.
    auto enqueue = [this](std::move_only_function<void()> resume) {
      std::unique_lock lock(mutex_);
      if (lost_ > 0 || !ids_.empty() || closed_) {
        lock.unlock();
        resume();
        return;
      }
      waiter_ = std::move(resume);
    };
    co_await common::suspend_until(std::move(enqueue));
  }
}

ExchangeBroadcast::~ExchangeBroadcast() {
  for (const auto& weak : receivers_) {
    if (auto channel = weak.lock()) channel->close();
  }
}

std::shared_ptr<ExchangeBroadcast::Channel> ExchangeBroadcast::subscribe(std::size_t capacity) {
  auto channel = std::make_shared<Channel>(capacity);
  std::lock_guard lock(mutex_);
  receivers_.push_back(channel);
  return channel;
}

void ExchangeBroadcast::send(const common::Uuid& id) {
  // Sent from the store's callback, right after the commit.
  if (common::live_trace::enabled()) common::live_trace::mark("saved", id.to_string());
  std::vector<std::shared_ptr<Channel>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(receivers_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : receivers_) {
      if (auto channel = weak.lock()) live.push_back(std::move(channel));
    }
  }
  for (const auto& channel : live) channel->push(id);
}

ConnectionSlot::ConnectionSlot(std::shared_ptr<EngineShared> shared) : shared_(std::move(shared)) {
  shared_->active_connections.fetch_add(1, std::memory_order_acq_rel);
}

ConnectionSlot::~ConnectionSlot() {
  shared_->active_connections.fetch_sub(1, std::memory_order_acq_rel);
  shared_->connection_limit.release();
}

std::string display_socket(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    v6.scope_id(0);
    return fmt::format("[{}]:{}", v6.to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Awaitable<std::expected<ProxyEngine, ProxyError>> ProxyEngine::start(asio::any_io_executor executor,
                                                                     EngineStartArgs args) {
  auto config = ProxyEngineConfig::try_from(args.settings);
  if (!config) co_return std::unexpected(ProxyError::internal(config.error().display()));
  if (args.listen_port) config->listen_port = *args.listen_port;
  if (!args.storage) co_return std::unexpected(ProxyError::internal("no store was given"));

  boost::system::error_code ec;
  const auto address = asio::ip::make_address(config->listen_host, ec);
  if (ec) co_return std::unexpected(ProxyError::bind("listen host is not an IP address"));
  const tcp::endpoint wanted(address, config->listen_port);
  auto workers = std::make_shared<EngineWorkers>(args.workers.value_or(default_worker_count()));
  // The accept loop runs on the first event loop; accepted sockets go to each loop in turn.
  tcp::acceptor acceptor(workers->executor(0));
  auto fail_bind = [&](const boost::system::error_code& error) {
    return std::unexpected(
        ProxyError::bind(fmt::format("{}: {}", display_socket(wanted), error.message())));
  };
  if (acceptor.open(wanted.protocol(), ec); ec) co_return fail_bind(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) co_return fail_bind(ec);
  if (acceptor.bind(wanted, ec); ec) co_return fail_bind(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) co_return fail_bind(ec);
  const auto bound = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected(ProxyError::bind(ec.message()));

  auto blocking =
      args.blocking ? args.blocking : std::make_shared<common::BlockingPool>(kBlockingThreads);
  UpstreamClientOptions options;
  options.trust.bundle_path = args.trust_bundle;
  options.trust.additional_roots = args.extra_roots;
  options.connect_timeout = std::chrono::seconds(config->upstream_connect_timeout_secs);
  const std::uint16_t bound_port = bound.port();
  options.resolved_guard = [policy = DestinationPolicy{bound_port}](
                               const asio::ip::address& resolved, std::uint16_t port) {
    return policy.validate_resolved(resolved, port);
  };
  std::expected<UpstreamClient, ProxyError> upstream =
      std::unexpected(ProxyError::internal("upstream client task failed: not run"));
  try {
    auto build = [executor, options] { return UpstreamClient::build(executor, options); };
    upstream = co_await blocking->run(std::move(build));
  } catch (const std::exception& error) {
    co_return std::unexpected(
        ProxyError::internal(std::string("upstream client task failed: ") + error.what()));
  }
  if (!upstream) co_return std::unexpected(upstream.error());

  auto storage = *args.storage;
  const auto clock = args.clock ? args.clock : std::make_shared<common::SystemClock>();
  const auto name = args.session_name ? *args.session_name
                                      : "Capture " + common::format_utc_seconds(clock->now());
  // Sessions left by an engine that died (its lock is free) get their pending exchanges failed
  // and an end; a session whose engine still runs is never touched.
  auto recover = [storage] { return traffic_storage::recover_abandoned_sessions(storage); };
  auto recovered = co_await blocking->run(std::move(recover));
  if (!recovered) {
    common::log::warn(kEngineLog, "could not recover abandoned capture sessions",
                      {{"error", recovered.error().to_string()}});
  } else {
    for (const auto& r : *recovered) {
      common::log::info(
          kEngineLog, "ended a capture session left by a stopped engine",
          {{"session_id", r.id.to_string()}, {"failed_exchanges", r.failed_exchanges}});
    }
  }
  auto create = [storage, name] { return traffic_storage::create_locked_session(storage, name); };
  auto created = co_await blocking->run(std::move(create));
  if (!created) co_return std::unexpected(ProxyError::storage(created.error().to_string()));
  auto session = std::optional<traffic_storage::Session>(std::move(created->first));
  auto session_lock = std::make_shared<traffic_storage::SessionLock>(std::move(created->second));
  storage.set_body_limit(config->body_limit_bytes);

  auto shared = std::make_shared<EngineShared>(executor, storage, config->max_connections);
  shared->workers = workers;
  shared->blocking = blocking;
  shared->clock = clock;
  shared->upstream = std::move(*upstream);
  shared->config = *config;
  shared->bodies = args.bodies ? args.bodies : make_storage_body_store(storage);
  shared->listen_address = display_socket(bound);
  shared->request_timeout = std::chrono::seconds(config->request_timeout_secs);
  shared->upstream_connect_timeout = std::chrono::seconds(config->upstream_connect_timeout_secs);
  shared->idle_timeout = std::chrono::seconds(config->idle_timeout_secs);
  shared->certificate_authority = args.certificate_authority;
  if (shared->certificate_authority) {
    // A failure here shows again, logged, at each tunnel that needs the configuration.
    if (auto server = shared->certificate_authority->server_config()) shared->tls_server = *server;
  }
  shared->rules = args.rules ? args.rules : std::make_shared<traffic_rules::SharedRules>();
  shared->scripts = args.scripts
                        ? args.scripts
                        : std::make_shared<SharedValue<std::vector<scripting::UserScript>>>();
  shared->script_shared_state = args.script_shared_state
                                    ? args.script_shared_state
                                    : std::make_shared<SharedValue<nlohmann::json>>();
  auto save_state = args.save_script_shared_state;
  if (!save_state) {
    save_state = [storage](const nlohmann::json& value) -> std::expected<void, std::string> {
      auto saved = traffic_storage::save_script_shared_state(storage, value);
      if (!saved) return std::unexpected(saved.error().to_string());
      return {};
    };
  }
  shared->script_state_writer =
      std::make_shared<ScriptStateWriter>(shared->script_shared_state, std::move(save_state),
                                          executor, blocking, shared->capture_tasks);
  shared->script_pool = args.script_pool;
  shared->script_console = args.script_console;
  shared->breakpoints =
      args.breakpoints ? args.breakpoints : std::make_shared<breakpoints::BreakpointBroker>();
  // Without the application's broker the interceptor is off and has no rules.
  shared->interceptor =
      args.interceptor ? args.interceptor
                       : interceptor::InterceptorBroker::with_default_timeout(false, {}, clock);
  shared->throttle = args.throttle ? args.throttle : std::make_shared<SharedThrottle>();
  shared->session_id = session->id;
  shared->session_lock = std::move(session_lock);
  shared->exchange_events = args.exchange_events;
  shared->started_at = clock->now();
  shared->policy = DestinationPolicy{bound_port};
  shared->tunnel = args.tunnel ? std::move(args.tunnel) : TunnelHandler(serve_connect_tunnel);
  if (args.websocket_upgrade_wait) shared->websocket_upgrade_wait = *args.websocket_upgrade_wait;
  if (args.recording_backlog) {
    shared->recording_backlog = std::make_shared<RecordingBacklog>(*args.recording_backlog);
  }
  shared->websocket_frame_seam = std::move(args.websocket_frame_seam);

  workers->start(*shared->upstream);
  auto done = std::make_shared<DoneChannel>(executor, 1);
  asio::co_spawn(workers->executor(0), run_listener(std::move(acceptor), shared),
                 [done](std::exception_ptr error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       common::log::warn(kEngineLog, "proxy listener task ended unexpectedly",
                                         {{"error", e.what()}});
                     }
                   }
                   done->try_send(boost::system::error_code{});
                 });
  common::log::info(kEngineLog, "proxy engine started",
                    {{"address", shared->listen_address},
                     {"workers", workers->size()},
                     {"session_id", shared->session_id.to_string()},
                     {"intercept_https", config->intercept_https}});
  co_return ProxyEngine(shared, done);
}

ProxyEngine::~ProxyEngine() {
  if (!shared_) return;
  shared_->shutdown.raise();
  shared_->workers->stop();
}

ProxyStatus ProxyEngine::status() const {
  ProxyStatus status;
  status.state = shared_->state.load();
  status.implemented = true;
  status.listen_address = shared_->listen_address;
  status.active_connections = shared_->active_connections.load();
  status.started_at = shared_->started_at;
  status.note = std::string(shared_->config.intercept_https ? kNoteIntercepting : kNoteTunneling);
  return status;
}

Awaitable<void> ProxyEngine::shutdown() {
  auto shared = std::move(shared_);
  if (!shared) co_return;
  shared->state.store(ProxyState::Stopping);
  shared->shutdown.raise();
  shared->interceptor->release_all(interceptor::InterceptorDecision::Block);
  co_await listener_done_->async_receive(kToken);

  // Polled rather than signalled: a slot released between a check and a wait is never missed.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  const auto began = std::chrono::steady_clock::now();
  bool connections_waited = false;
  // Capture work outlives its connection: its last save must not race the session's end. It
  // runs on the loops and hears back from the store's threads, so the loops stay until it ends.
  for (;;) {
    const bool connections = shared->active_connections.load() != 0;
    const bool recording = shared->capture_tasks->load() != 0;
    if (!connections && !recording) break;
    const auto waited = std::chrono::steady_clock::now() - began;
    if (!connections_waited && waited >= kShutdownDrain) {
      connections_waited = true;
      if (connections) {
        common::log::warn(kEngineLog, "timed out waiting for active proxy connections to close");
      }
    }
    if (connections_waited && !recording) break;
    if (waited >= kRecordingDrain) {
      common::log::warn(kEngineLog, "timed out waiting for recording tasks to end",
                        {{"tasks", shared->capture_tasks->load()}});
      break;
    }
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(kToken);
  }

  // A store that held the drain's saves past its end leaves their rows pending and their
  // WebSocket sessions open, with no task left to end them; they end here as a request in flight
  // ends at a stop. Queued behind every save already issued, so none of those undoes it.
  auto finish = [storage = shared->storage, id = shared->session_id] {
    return traffic_storage::fail_unfinished_rows(storage, id, kStoppedExchangeError, storage.now());
  };
  if (auto finished = co_await shared->blocking->run(std::move(finish)); !finished) {
    common::log::warn(kEngineLog, "failed to end the rows left unfinished at stop",
                      {{"error", finished.error().to_string()}});
  } else if (finished->exchanges != 0 || finished->websocket_sessions != 0) {
    common::log::warn(
        kEngineLog, "ended rows left unfinished at stop",
        {{"exchanges", finished->exchanges}, {"websocket_sessions", finished->websocket_sessions}});
  }

  auto end = [storage = shared->storage, id = shared->session_id] {
    return storage.end_session(id);
  };
  auto ended = co_await shared->blocking->run(std::move(end));
  if (!ended) {
    common::log::warn(
        kEngineLog, "failed to end capture session",
        {{"session_id", shared->session_id.to_string()}, {"error", ended.error().to_string()}});
  } else {
    shared->session_lock.reset();
  }
  // What the loops still hold (connections cut by the drain's end, idle upstream connections)
  // goes with them, unless recording tasks are still out: the store may still hand those a
  // completion, which must find their loop in place.
  const bool recording = shared->capture_tasks->load() != 0;
  auto stop = [workers = shared->workers, recording] {
    if (recording) {
      workers->abandon();
    } else {
      workers->stop();
    }
  };
  co_await shared->blocking->run(std::move(stop));
  shared->state.store(ProxyState::Stopped);
  common::log::info(kEngineLog, "proxy engine stopped",
                    {{"session_id", shared->session_id.to_string()}});
}

}  // namespace tamberlow::proxy_core
