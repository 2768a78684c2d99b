#include "tamberlow/commands/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <charconv>
#include <utility>

#include "tamberlow/commands/errors.hpp"
#include "tamberlow/common/live_trace.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/summary.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace log = common::log;
namespace code = shared_types::error_code;
using desktop::AppState;

std::string start_result_json(const proxy_core::ProxyStatus& status,
                              const StartIntegrations& added) {
  std::string text = R"({"proxy":)";
  text += proxy_core::to_json(status);
  text += R"(,"systemProxy":)";
  text += added.system_proxy_json.value_or("null");
  text += R"(,"deviceSetup":)";
  text += added.device_setup_json.value_or("null");
  text += R"(,"warnings":)";
  text += common::json::to_text(added.warnings);
  text += '}';
  return text;
}

std::atomic<std::size_t> forwarders{0};

CommandError invalid_listen_address() {
  return CommandError::with(code::kProxy, std::string(kInvalidListenAddress));
}

asio::awaitable<shared_types::AppSettings> settings_copy(AppState& state) {
  auto current = co_await state.settings.read();
  co_return *current;
}

asio::awaitable<ipc::Result<ipc::RawJson>> start_capture(
    ipc::Context& cx, AppState& state, std::shared_ptr<CaptureIntegrations> integrations) {
  // Held across the whole start, integrations included, so a stop cannot undo them before they
  // are made.
  auto capture = co_await state.capture_lock.acquire();
  std::optional<EngineSlot> slot(co_await state.proxy_engine.lock());
  if ((*slot)->has_value()) {
    co_return ipc::RawJson{start_result_json((**slot)->status(), {})};
  }
  const shared_types::AppSettings snapshot = co_await settings_copy(state);
  auto ca = state.certificate_authority();
  if (!ca) co_return std::unexpected(CommandError::with(code::kTls, ca.error()));

  // The engine holds the only reference to the broadcast, so a failed start closes it at once
  // and the forwarder ends.
  auto broadcast = std::make_shared<proxy_core::ExchangeBroadcast>();
  auto receiver = broadcast->subscribe();
  asio::co_spawn(cx.executor(),
                 forward_traffic_events(state.outbox(), state.storage, state.blocking_handle(),
                                        std::move(receiver)),
                 asio::detached);

  proxy_core::EngineStartArgs args;
  args.settings = snapshot;
  args.storage = state.storage;
  args.certificate_authority = std::move(*ca);
  args.rules = state.rules;
  args.scripts = state.scripts;
  args.script_shared_state = state.script_shared_state;
  args.script_pool = state.script_pool;
  args.script_console = state.script_console;
  args.breakpoints = state.breakpoints;
  args.interceptor = state.interceptor;
  args.throttle = state.network;
  args.exchange_events = std::move(broadcast);
  args.clock = state.clock_handle();
  const asio::any_io_executor executor = cx.executor();
  auto engine = co_await proxy_core::ProxyEngine::start(executor, std::move(args));
  if (!engine) {
    log::warn(kCaptureLog, "proxy engine start failed", {{"error", engine.error().to_string()}});
    co_return std::unexpected(map_proxy(engine.error()));
  }
  const auto status = engine->status();
  const std::string address = engine->shared()->listen_address;
  (*slot)->emplace(std::move(*engine));
  slot.reset();

  auto endpoint = endpoint_from_listen_address(address);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto added = co_await integrations->on_started(state, snapshot, *endpoint);
  if (!added) co_return std::unexpected(added.error());
  co_return ipc::RawJson{start_result_json(status, *added)};
}

asio::awaitable<ipc::Result<proxy_core::ProxyStatus>> stop_capture(
    AppState& state, std::shared_ptr<CaptureIntegrations> integrations) {
  co_return co_await stop_capture_core(state, *integrations);
}

}  // namespace

CaptureIntegrations::~CaptureIntegrations() = default;

asio::awaitable<std::expected<StartIntegrations, CommandError>> CaptureIntegrations::on_started(
    AppState&, const shared_types::AppSettings&, const platform::ProxyEndpoint&) {
  co_return StartIntegrations{};
}

asio::awaitable<std::expected<void, CommandError>> CaptureIntegrations::before_stop(AppState&) {
  co_return std::expected<void, CommandError>{};
}

std::expected<platform::ProxyEndpoint, CommandError> endpoint_from_listen_address(
    std::string_view address) {
  std::string_view host;
  std::string_view port;
  const bool bracketed = address.starts_with('[');
  if (bracketed) {
    const auto close = address.find("]:");
    if (close == std::string_view::npos) return std::unexpected(invalid_listen_address());
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.find(':');
    if (colon == std::string_view::npos) return std::unexpected(invalid_listen_address());
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  std::uint16_t number = 0;
  const bool digits_only =
      !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!digits_only || ec != std::errc{} || end != port.data() + port.size()) {
    return std::unexpected(invalid_listen_address());
  }
  // A scope id names an interface of this machine only; no listen address carries one.
  if (host.find('%') != std::string_view::npos) return std::unexpected(invalid_listen_address());
  boost::system::error_code error;
  std::string text;
  if (bracketed) {
    const auto v6 = asio::ip::make_address_v6(std::string(host), error);
    if (!error) text = v6.to_string();
  } else {
    const auto v4 = asio::ip::make_address_v4(std::string(host), error);
    if (!error) text = v4.to_string();
  }
  if (error) return std::unexpected(invalid_listen_address());
  return platform::ProxyEndpoint{std::move(text), number};
}

asio::awaitable<bool> capture_running(AppState& state) {
  auto slot = co_await state.proxy_engine.lock();
  co_return slot->has_value();
}

asio::awaitable<std::expected<EngineSlot, CommandError>> hold_capture_stopped(AppState& state,
                                                                              std::string refusal) {
  auto slot = co_await state.proxy_engine.lock();
  if (slot->has_value()) {
    co_return std::unexpected(CommandError::with(code::kConfiguration, std::move(refusal)));
  }
  co_return std::move(slot);
}

asio::awaitable<std::expected<proxy_core::ProxyStatus, CommandError>> stop_capture_core(
    AppState& state, CaptureIntegrations& integrations) {
  auto capture = co_await state.capture_lock.acquire();
  auto restored = co_await integrations.before_stop(state);
  if (!restored) co_return std::unexpected(restored.error());
  std::optional<proxy_core::ProxyEngine> engine;
  {
    auto slot = co_await state.proxy_engine.lock();
    engine = std::exchange(*slot, std::nullopt);
  }
  if (engine) co_await engine->shutdown();
  engine.reset();
  const auto current = co_await settings_copy(state);
  co_return proxy_core::ProxyStatus::stopped(current);
}

namespace {

// `running` is released with the coroutine's frame, when the loop ends or is never run.
asio::awaitable<void> forward_loop(std::shared_ptr<ipc::EventOutbox> outbox,
                                   traffic_storage::Storage storage,
                                   std::shared_ptr<common::BlockingPool> blocking,
                                   std::shared_ptr<proxy_core::ExchangeBroadcast::Channel> receiver,
                                   [[maybe_unused]] std::shared_ptr<void> running) {
  using Kind = proxy_core::ExchangeBroadcast::Received::Kind;
  const ipc::FailureReport report = std::make_shared<
      const std::function<void(std::string_view)>>([](std::string_view error) {
    log::debug(kTrafficEventsLog, "could not emit incremental traffic event", {{"error", error}});
  });
  for (;;) {
    const auto next = co_await receiver->receive();
    if (next.kind == Kind::Closed) co_return;
    if (next.kind == Kind::Lagged) {
      log::debug(kTrafficEventsLog, "traffic event listener lagged", {{"skipped", next.skipped}});
      continue;
    }
    const bool traced = common::live_trace::enabled();
    const std::string traced_id = traced ? next.id.to_string() : std::string();
    if (traced) common::live_trace::mark("received", traced_id);
    auto load = [storage, id = next.id] {
      return traffic_storage::get_exchange_summary(storage, id);
    };
    std::optional<std::expected<traffic_storage::ExchangeSummary, traffic_storage::StorageError>>
        row;
    std::string failure;
    try {
      row = co_await blocking->run(std::move(load));
      if (!*row) failure = row->error().to_string();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log::debug(kTrafficEventsLog, "could not load incremental traffic row",
                 {{"error", failure}, {"exchange_id", next.id.to_string()}});
      continue;
    }
    if (traced) common::live_trace::mark("loaded", traced_id);
    std::string name(kTrafficExchangeEvent);
    std::string payload = traffic_storage::serialize_exchange_summary(**row);
    co_await outbox->emit_when_room(std::move(name), std::move(payload), report);
    if (traced) common::live_trace::mark("queued", traced_id);
  }
}

}  // namespace

asio::awaitable<void> forward_traffic_events(
    std::shared_ptr<ipc::EventOutbox> outbox, traffic_storage::Storage storage,
    std::shared_ptr<common::BlockingPool> blocking,
    std::shared_ptr<proxy_core::ExchangeBroadcast::Channel> receiver) {
  // Counted from here, not from the loop's first step: the task may not have run yet.
  forwarders.fetch_add(1);
  std::shared_ptr<void> running(nullptr, [](void*) { forwarders.fetch_sub(1); });
  return forward_loop(std::move(outbox), std::move(storage), std::move(blocking),
                      std::move(receiver), std::move(running));
}

std::size_t running_traffic_forwarders() {
  return forwarders.load();
}

void register_capture_commands(ipc::CommandRegistry& registry,
                               std::shared_ptr<CaptureIntegrations> integrations) {
  registry.add_async("start_capture", ipc::arguments(),
                     [integrations](ipc::Context& cx, AppState& state) {
                       return start_capture(cx, state, integrations);
                     });
  registry.add_async(
      "stop_capture", ipc::arguments(),
      [integrations](ipc::Context&, AppState& state) { return stop_capture(state, integrations); });
}

}  // namespace tamberlow::commands
