#pragma once

// The running engine: its shared state, the listener with its connection limit, and the start and
// shutdown of capture.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "tamberlow/breakpoints/broker.hpp"
#include "tamberlow/common/blocking_pool.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/interceptor/broker.hpp"
#include "tamberlow/proxy_core/capture.hpp"
#include "tamberlow/proxy_core/config.hpp"
#include "tamberlow/proxy_core/error.hpp"
#include "tamberlow/proxy_core/hangup.hpp"
#include "tamberlow/proxy_core/idle_connections.hpp"
#include "tamberlow/proxy_core/prefixed_stream.hpp"
#include "tamberlow/proxy_core/status.hpp"
#include "tamberlow/proxy_core/target.hpp"
#include "tamberlow/proxy_core/throttle.hpp"
#include "tamberlow/proxy_core/upstream.hpp"
#include "tamberlow/scripting/console.hpp"
#include "tamberlow/scripting/pool.hpp"
#include "tamberlow/scripting/script.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"
#include "tamberlow/traffic_rules/rules.hpp"
#include "tamberlow/traffic_storage/session_lock.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::proxy_core {

inline constexpr std::string_view kEngineLog = "proxy_core::engine";
// Live connections get this long to end at shutdown.
inline constexpr std::chrono::seconds kShutdownDrain{5};
// Recording tasks (pending and final saves, body captures) may take longer, behind a store that
// waits out its busy time-out once or twice; shutdown waits this long for them in all.
inline constexpr std::chrono::seconds kRecordingDrain{20};
inline constexpr std::chrono::seconds kWebSocketUpgradeWait{15};
// Threads at most for work that really blocks (body-file opens and writes, start and end of a
// session, rule files). Saves and syncs hold none: the store tells their outcome to the waiting
// coroutine's executor. The pool's threads end after a spell without work.
inline constexpr std::size_t kBlockingThreads = 16;
// Event loops serving connections: one per hardware thread up to this many. More loops than the
// proxy can keep busy only add wake-ups.
inline constexpr std::size_t kMaxWorkers = 8;
// Allocator arenas beyond one per event loop, shared by the store's, the pool's and other threads.
inline constexpr std::size_t kSpareArenas = 4;

// A value shared with the application and read by every request: readers copy it under the read
// lock and release the lock before anything else happens.
template <class T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(T value) : value_(std::move(value)) {}

  T snapshot() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  // Edits the value in place under the write lock, so two concurrent edits both survive (a
  // snapshot, change and replace would lose one of them). Returns what `edit` returns.
  template <class Edit>
  auto update(Edit&& edit) {
    std::unique_lock lock(mutex_);
    return std::forward<Edit>(edit)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Raised once, awaited by many on any executor.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(boost::asio::any_io_executor executor) : channel_(executor, 0) {}
  void raise();
  bool raised() const { return raised_.load(std::memory_order_acquire); }
  // Returns once raised; cancellable.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::atomic<bool> raised_{false};
};

// A counting semaphore: a permit is a slot of a bounded channel.
class ConnectionLimit {
 public:
  ConnectionLimit(boost::asio::any_io_executor executor, std::uint32_t permits)
      : channel_(executor, permits) {}
  // Waits for a free permit; cancellable. False when the limit was closed.
  boost::asio::awaitable<bool> acquire();
  bool try_acquire() { return channel_.try_send(boost::system::error_code{}); }
  // Waits at most `timeout` for a permit; false when none came or the limit was closed.
  boost::asio::awaitable<bool> acquire_within(std::chrono::milliseconds timeout);
  void release();
  void close() { channel_.close(); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The broadcast of saved exchange ids: every receiver gets every id, in send order, and a send
// never waits. A receiver holds at most kCapacity untaken ids: a newer one pushes out the oldest,
// and its next receive reports how many it lost. When the broadcast goes away (with the engine's
// shared state, which holds the only one) each receiver still gets the ids it holds, then
// "closed", so a reader never waits for ids that can no longer come.
class ExchangeBroadcast {
 public:
  static constexpr std::size_t kCapacity = 1024;

  struct Received {
    enum class Kind { Id, Lagged, Closed };
    Kind kind = Kind::Closed;
    common::Uuid id;            // Kind::Id
    std::uint64_t skipped = 0;  // Kind::Lagged: the ids lost since the previous receive
  };

  // One receiver's end. Thread-safe; one task receives at a time.
  class Channel {
   public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits while nothing is held and the broadcast is still there.
    boost::asio::awaitable<Received> receive();
    // Nothing when there is nothing to report yet.
    std::optional<Received> try_next();
    // Hands the next held id to `handler(error_code{}, id)`, passing over a loss report; false
    // when no id is held.
    template <class Handler>
    bool try_receive(Handler&& handler) {
      for (;;) {
        auto next = try_next();
        if (!next || next->kind == Received::Kind::Closed) return false;
        if (next->kind == Received::Kind::Id) {
          std::forward<Handler>(handler)(boost::system::error_code{}, next->id);
          return true;
        }
      }
    }

   private:
    friend class ExchangeBroadcast;
    void push(const common::Uuid& id);
    void close();
    // With mutex_ held.
    std::optional<Received> take();

    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<common::Uuid> ids_;
    std::uint64_t lost_ = 0;
    bool closed_ = false;
    std::move_only_function<void()> waiter_;
  };

  ExchangeBroadcast() = default;
  ~ExchangeBroadcast();
  ExchangeBroadcast(const ExchangeBroadcast&) = delete;
  ExchangeBroadcast& operator=(const ExchangeBroadcast&) = delete;

  // `capacity` is for tests that need a small one.
  std::shared_ptr<Channel> subscribe(std::size_t capacity = kCapacity);
  // Sends to every receiver; a send without receivers is ignored.
  void send(const common::Uuid& id);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Channel>> receivers_;
};

struct EngineShared;
class EngineWorkers;
class ScriptStateWriter;

// A client connection's hold on a permit and on the active-connection count. The last holder
// gives both back.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<EngineShared> shared);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

 private:
  std::shared_ptr<EngineShared> shared_;
};

// The client stream of a listener connection.
using ClientStream = ThrottledStream<boost::asio::ip::tcp::socket>;

// An accepted CONNECT, handed to the tunnel code after the established response. The stream
// replays the bytes the client sent past the CONNECT head.
struct TunnelRequest {
  PrefixedStream<ClientStream> stream;
  ConnectTarget target;
  boost::asio::ip::tcp::endpoint peer;
  std::shared_ptr<EngineShared> shared;
  // Held until the tunnel ends, so the connection keeps its permit.
  std::shared_ptr<ConnectionSlot> slot;
  bool intercept = false;
  // The client connection's, for the requests served inside the tunnel.
  std::shared_ptr<ClientHangupWatch> hangup;
};

// Serves an accepted CONNECT tunnel: serve_connect_tunnel unless the start arguments name
// another.
using TunnelHandler = std::function<boost::asio::awaitable<void>(TunnelRequest)>;

// The one shared state of a running engine, held by every engine task.
struct EngineShared {
  EngineShared(boost::asio::any_io_executor engine_executor,
               traffic_storage::Storage storage_handle, std::uint32_t max_connections)
      : executor(engine_executor),
        storage(std::move(storage_handle)),
        shutdown(engine_executor),
        connection_limit(engine_executor, max_connections) {}

  // The executor the engine was started on: control tasks only (start, the drain, status).
  boost::asio::any_io_executor executor;
  std::shared_ptr<EngineWorkers> workers;
  std::shared_ptr<common::BlockingPool> blocking;
  std::shared_ptr<common::Clock> clock;
  // The client of code that runs outside the event loops; each loop has its own.
  std::optional<UpstreamClient> upstream;
  ProxyEngineConfig config;
  traffic_storage::Storage storage;
  // Held while the engine records into its session, so that a later start knows this session
  // still has a recorder; let go once the session has ended.
  std::shared_ptr<traffic_storage::SessionLock> session_lock;
  std::shared_ptr<BodyStore> bodies;
  std::string listen_address;
  std::chrono::seconds request_timeout{0};
  std::chrono::seconds upstream_connect_timeout{0};
  std::chrono::seconds idle_timeout{0};
  std::optional<tls_interceptor::CertificateAuthority> certificate_authority;
  // The interception server configuration, held for the engine's life: its session-ticket keys
  // must outlive each connection, or no client could resume a session on its next connection.
  std::shared_ptr<const tls_interceptor::TlsServerConfig> tls_server;
  ShutdownSignal shutdown;
  ConnectionLimit connection_limit;
  IdleConnections idle_connections;
  std::shared_ptr<traffic_rules::SharedRules> rules;
  std::shared_ptr<SharedValue<std::vector<scripting::UserScript>>> scripts;
  std::shared_ptr<SharedValue<nlohmann::json>> script_shared_state;
  // Replaces the shared state when a chain changed it and has it stored, one write at a time.
  std::shared_ptr<ScriptStateWriter> script_state_writer;
  // The application's pool, else one made for the engine on the first script run (a pool
  // starts a JavaScript engine per thread, which most engines never need).
  std::shared_ptr<scripting::ScriptPool> script_pool;
  std::once_flag script_pool_made;
  std::shared_ptr<scripting::ScriptConsole> script_console;
  std::shared_ptr<breakpoints::BreakpointBroker> breakpoints;
  std::shared_ptr<interceptor::InterceptorBroker> interceptor;
  std::shared_ptr<SharedThrottle> throttle;
  common::Uuid session_id;
  std::shared_ptr<ExchangeBroadcast> exchange_events;
  common::Timestamp started_at{};
  std::atomic<std::uint32_t> active_connections{0};
  // Capture workers and finalizers still running; shutdown waits for them as for connections.
  std::shared_ptr<std::atomic<std::uint32_t>> capture_tasks =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // What of the recording waits for the store; requests wait for room in it.
  std::shared_ptr<RecordingBacklog> recording_backlog =
      std::make_shared<RecordingBacklog>(kRecordingBacklog);
  std::atomic<std::uint64_t> sequence{0};
  DestinationPolicy policy;
  std::atomic<ProxyState> state{ProxyState::Running};
  TunnelHandler tunnel;
  // How long a WebSocket relay waits for the client's side of an upgrade, on `clock`.
  std::chrono::nanoseconds websocket_upgrade_wait{kWebSocketUpgradeWait};
  // Runs on the blocking pool before each WebSocket frame is stored; unset in the product.
  std::function<void()> websocket_frame_seam;

  // The upstream client of the calling event loop, else `upstream`.
  const UpstreamClient& upstream_here() const;
};

// What the capture-start command hands to the engine. Shared values are the application's own,
// so later edits reach the running engine.
struct EngineStartArgs {
  shared_types::AppSettings settings;
  std::optional<traffic_storage::Storage> storage;
  std::vector<DerCertificate> extra_roots;
  // Unset: $SSL_CERT_FILE, else the system bundle.
  std::optional<std::filesystem::path> trust_bundle;
  std::optional<std::string> session_name;
  // Replaces the checked settings' port; 0 lets the system choose. Only test and benchmark
  // drivers set it, so that parallel runs never collide on a fixed port.
  std::optional<std::uint16_t> listen_port;
  std::optional<tls_interceptor::CertificateAuthority> certificate_authority;
  std::shared_ptr<traffic_rules::SharedRules> rules;
  std::shared_ptr<SharedValue<std::vector<scripting::UserScript>>> scripts;
  std::shared_ptr<SharedValue<nlohmann::json>> script_shared_state;
  // Unset: the engine makes its own pool the first time a script runs.
  std::shared_ptr<scripting::ScriptPool> script_pool;
  std::shared_ptr<scripting::ScriptConsole> script_console;
  // Stores the shared state; unset: the store's save_script_shared_state. A test seam.
  std::function<std::expected<void, std::string>(const nlohmann::json&)> save_script_shared_state;
  std::shared_ptr<breakpoints::BreakpointBroker> breakpoints;
  std::shared_ptr<interceptor::InterceptorBroker> interceptor;
  std::shared_ptr<SharedThrottle> throttle;
  std::shared_ptr<ExchangeBroadcast> exchange_events;
  // Unset ones are made by the engine: a blocking pool of kBlockingThreads, the system clock, the
  // store's body files.
  std::shared_ptr<common::BlockingPool> blocking;
  std::shared_ptr<common::Clock> clock;
  std::shared_ptr<BodyStore> bodies;
  TunnelHandler tunnel;
  // Event loops serving connections; unset: default_worker_count(). Tests set a small number.
  std::optional<std::size_t> workers;
  // Tests and benchmarks only: a shorter wait for a WebSocket upgrade, and a seam that runs
  // before each WebSocket frame is stored (to stall the frame store).
  std::optional<std::chrono::nanoseconds> websocket_upgrade_wait;
  std::function<void()> websocket_frame_seam;
  // Tests only: a smaller bound of the recording's backlog than kRecordingBacklog.
  std::optional<std::uint32_t> recording_backlog;
};

// "a.b.c.d:port", or "[v6]:port" without scope id.
std::string display_socket(const boost::asio::ip::tcp::endpoint& endpoint);

// The handle the application keeps while capture runs.
class ProxyEngine {
 public:
  // Runs on the engine's executor (the async runtime), which keeps only the engine's control
  // tasks: connections are served on event loops the engine starts and joins itself. Every
  // failure releases what the earlier steps made.
  static boost::asio::awaitable<std::expected<ProxyEngine, ProxyError>> start(
      boost::asio::any_io_executor executor, EngineStartArgs args);

  ProxyEngine(ProxyEngine&&) noexcept = default;
  ProxyEngine& operator=(ProxyEngine&&) noexcept = default;
  // An engine never shut down stops its event loops here, cutting what they still serve.
  ~ProxyEngine();

  ProxyStatus status() const;
  // Never fails; the engine is not usable afterwards. The event loops have ended on return.
  boost::asio::awaitable<void> shutdown();

  const common::Uuid& session_id() const { return shared_->session_id; }
  const std::shared_ptr<EngineShared>& shared() const { return shared_; }

 private:
  using DoneChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  ProxyEngine(std::shared_ptr<EngineShared> shared, std::shared_ptr<DoneChannel> listener_done)
      : shared_(std::move(shared)), listener_done_(std::move(listener_done)) {}

  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<DoneChannel> listener_done_;
};

// Threads from the hardware, at least one and at most kMaxWorkers.
std::size_t default_worker_count();

// The accept loop: each accepted connection goes to the next event loop.
boost::asio::awaitable<void> run_listener(boost::asio::ip::tcp::acceptor acceptor,
                                          std::shared_ptr<EngineShared> shared);

}  // namespace tamberlow::proxy_core
