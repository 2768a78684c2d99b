#pragma once

// Starting and stopping capture, the traffic event forwarder, and the capture-running guards the
// commands of other areas use.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/async_mutex.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/event_outbox.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/platform/proxy_model.hpp"
#include "tamberlow/proxy_core/engine.hpp"
#include "tamberlow/shared_types/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::commands {

using shared_types::CommandError;

inline constexpr std::string_view kCaptureLog = "tamberlow_desktop_lib::commands::capture";
inline constexpr std::string_view kTrafficEventsLog =
    "tamberlow_desktop_lib::commands::traffic_events";
inline constexpr std::string_view kTrafficExchangeEvent = "traffic://exchange";
inline constexpr std::string_view kInvalidListenAddress = "the proxy listen address is invalid";

// What the start integrations add to a start's answer.
struct StartIntegrations {
  // Already written JSON, or none (answered as null).
  std::optional<std::string> system_proxy_json;
  std::optional<std::string> device_setup_json;
  std::vector<std::string> warnings;
};

// The steps of a start and a stop that point the system and the devices at the proxy and put
// them back. The default does nothing.
class CaptureIntegrations {
 public:
  virtual ~CaptureIntegrations();
  // After the engine is in the slot. A failure fails the start; the engine keeps running.
  virtual boost::asio::awaitable<std::expected<StartIntegrations, CommandError>> on_started(
      desktop::AppState& state, const shared_types::AppSettings& snapshot,
      const platform::ProxyEndpoint& endpoint);
  // First in a stop. A failure aborts the stop and capture keeps running.
  virtual boost::asio::awaitable<std::expected<void, CommandError>> before_stop(
      desktop::AppState& state);
};

// "a.b.c.d:port" or "[v6]:port" (never a host name) as an endpoint, the IPv6 host in its
// shortest form; else {proxy, "the proxy listen address is invalid"}.
std::expected<platform::ProxyEndpoint, CommandError> endpoint_from_listen_address(
    std::string_view address);

// Capture runs exactly while the engine slot holds an engine: a look, the slot released again.
boost::asio::awaitable<bool> capture_running(desktop::AppState& state);

using EngineSlot = common::AsyncLocked<std::optional<proxy_core::ProxyEngine>>::Guard;

// The engine slot, kept locked by the holder so that capture cannot start while it works; or,
// when capture runs, {configuration, `refusal`} with the slot released.
boost::asio::awaitable<std::expected<EngineSlot, CommandError>> hold_capture_stopped(
    desktop::AppState& state, std::string refusal);

// The stop sequence: the integrations' restores, then the engine out of the slot and shut
// down; answers the stopped status of the current settings.
boost::asio::awaitable<std::expected<proxy_core::ProxyStatus, CommandError>> stop_capture_core(
    desktop::AppState& state, CaptureIntegrations& integrations);

// Turns every id on `receiver` into a "traffic://exchange" event carrying the exchange's list
// row, one after the other in send order; ends when the broadcast closes.
boost::asio::awaitable<void> forward_traffic_events(
    std::shared_ptr<ipc::EventOutbox> outbox, traffic_storage::Storage storage,
    std::shared_ptr<common::BlockingPool> blocking,
    std::shared_ptr<proxy_core::ExchangeBroadcast::Channel> receiver);

// Forwarders whose loop has not ended yet, in this process.
std::size_t running_traffic_forwarders();

// start_capture and stop_capture.
void register_capture_commands(ipc::CommandRegistry& registry,
                               std::shared_ptr<CaptureIntegrations> integrations);

}  // namespace tamberlow::commands
