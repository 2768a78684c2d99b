#pragma once

// The capture-device commands (the status of simulators and emulators, pointing them at the
// running proxy, putting them back) and the same device work as the MCP action executor runs it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/platform/proxy_model.hpp"
#include "tamberlow/shared_types/error.hpp"

namespace tamberlow::commands {

inline constexpr std::string_view kCaptureDevicesLog =
    "tamberlow_desktop_lib::commands::capture_devices";
inline constexpr std::string_view kStartCaptureForDevices =
    "Start capture before configuring simulators or emulators.";
inline constexpr std::string_view kRelayWarning = "Android transparent routing could not start: ";

// What a set-up did, and the status after it: the answer of configure_capture_devices.
struct CaptureDeviceConfigureResult {
  capture_devices::CaptureDeviceSetupResult report;
  capture_devices::CaptureDeviceStatus devices;
};

inline constexpr auto json_record(common::json::Tag<CaptureDeviceConfigureResult>) {
  namespace j = common::json;
  using R = CaptureDeviceConfigureResult;
  return j::record<R>("CaptureDeviceConfigureResult", j::required("report", &R::report),
                      j::required("devices", &R::devices));
}

// Blocking (run them on the blocking pool). The simulators when `ios`, then the emulators when
// `android`; warnings in that order with `extra_warning` last; then the status.
CaptureDeviceConfigureResult configure_devices(
    capture_devices::DeviceManager& manager, const capture_devices::LocalCa& ca,
    const platform::ProxyEndpoint& endpoint,
    std::optional<capture_devices::AndroidRelayPorts> relay_ports, bool ios, bool android,
    std::optional<std::string> extra_warning);
// The simulators' and the emulators' restores, then the status with their warnings after its
// own. The relays are not touched.
capture_devices::CaptureDeviceStatus restore_devices(capture_devices::DeviceManager& manager,
                                                     const std::string& ca_fingerprint);

// The same work answered as generic JSON, every object's members sorted by name:
// {"devices", "report", "requested": {"android", "ios"}}, and the status. On failure the JSON
// writer's error text.
std::expected<nlohmann::json, std::string> configure_devices_value(
    capture_devices::DeviceManager& manager, const capture_devices::LocalCa& ca,
    const platform::ProxyEndpoint& endpoint,
    std::optional<capture_devices::AndroidRelayPorts> relay_ports, bool ios, bool android,
    std::optional<std::string> extra_warning);
std::expected<nlohmann::json, std::string> restore_devices_value(
    capture_devices::DeviceManager& manager, const std::string& ca_fingerprint);

// The MCP executor's two device actions over the application's state: the set-up of the
// running capture's devices (`android` starts the relays first) and the restore that stops the
// relays after it. Failures are the command errors' messages ("Start capture before ...", the
// CA's, "device setup task failed: ...", "device restore task failed: ...").
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> configure_devices_action(
    desktop::AppState& state, bool ios, bool android);
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> restore_devices_action(
    desktop::AppState& state);

// get_capture_devices, configure_capture_devices and restore_capture_devices.
void register_capture_device_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
