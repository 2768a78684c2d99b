#include "tamberlow/commands/capture_devices.hpp"

#include <fmt/format.h>

#include "tamberlow/commands/system_proxy.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/log.hpp"

namespace tamberlow::commands {
namespace {

namespace asio = boost::asio;
namespace code = shared_types::error_code;
namespace log = common::log;
using capture_devices::CaptureDeviceStatus;
using capture_devices::DeviceManager;
using desktop::AppState;
using shared_types::CommandError;

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A record as generic JSON: its members sorted by name.
template <class T>
std::expected<nlohmann::json, std::string> sorted_value(const T& record) {
  auto parsed = common::json::parse_dynamic(common::json::to_text(record));
  if (!parsed) return std::unexpected(parsed.error().message());
  return nlohmann::json(*parsed);
}

std::expected<capture_devices::LocalCa, CommandError> local_ca(AppState& state) {
  auto ca = state.certificate_authority();
  if (!ca) return std::unexpected(CommandError::with(code::kTls, std::move(ca.error())));
  return capture_devices::LocalCa::of(*ca);
}

// The text of what a blocking task threw.
std::string failure_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Runs `task` on the blocking pool; what it throws becomes "{prefix}{what}".
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_device_task(
    AppState& state, F task, std::string_view prefix) {
  std::exception_ptr failure;
  std::optional<std::invoke_result_t<F>> result;
  try {
    result.emplace(co_await state.blocking().run(std::move(task)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return std::unexpected(std::string(prefix) + failure_of(failure));
  co_return std::move(*result);
}

ipc::Result<ipc::RawJson> device_error(std::string message) {
  return std::unexpected(CommandError::with(code::kDevice, std::move(message)));
}

// What a set-up of the running capture's devices starts from: the listener's endpoint, the CA,
// and the relays (started when asked for; a relay failure is the extra warning).
struct DeviceSetupInputs {
  platform::ProxyEndpoint endpoint;
  capture_devices::LocalCa ca;
  std::optional<capture_devices::AndroidRelayPorts> relay_ports;
  std::optional<std::string> relay_warning;
};

// The engine slot is held only while the listen address is read.
asio::awaitable<std::expected<DeviceSetupInputs, CommandError>> prepare_device_setup(
    AppState& state, bool android) {
  auto endpoint = co_await running_endpoint(state);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  if (!*endpoint) {
    co_return std::unexpected(
        CommandError::with(code::kConfiguration, std::string(kStartCaptureForDevices)));
  }
  auto ca = local_ca(state);
  if (!ca) co_return std::unexpected(std::move(ca.error()));
  DeviceSetupInputs inputs{.endpoint = **endpoint, .ca = std::move(*ca)};
  if (android) {
    platform::ProxyEndpoint target = inputs.endpoint;
    auto relays = co_await state.android_bridge->start(std::move(target));
    if (relays) {
      inputs.relay_ports = *relays;
    } else {
      inputs.relay_warning = std::string(kRelayWarning) + relays.error();
    }
  }
  co_return inputs;
}

// After a set-up: a stop that ran meanwhile found nothing to restore yet and left the devices
// pointed at a closed listener. When capture no longer runs on `endpoint`, the devices are
// restored and the relays stopped, and the answer is false.
asio::awaitable<bool> keep_device_setup(AppState& state, const platform::ProxyEndpoint& endpoint) {
  auto now = co_await running_endpoint(state);
  if (now && *now && **now == endpoint) co_return true;
  auto restore = [devices = state.devices] {
    return capture_devices::restore_capture_devices(*devices);
  };
  auto restored =
      co_await run_device_task(state, std::move(restore), "device restore task failed: ");
  if (!restored) {
    log::warn(kCaptureDevicesLog, "device restore after a stopped capture failed",
              {{"error", restored.error()}});
  } else {
    for (const auto& warning : *restored) {
      log::warn(kCaptureDevicesLog, "device restore after a stopped capture",
                {{"warning", warning}});
    }
  }
  co_await state.android_bridge->stop();
  co_return false;
}

asio::awaitable<ipc::Result<ipc::RawJson>> get_capture_devices(AppState& state) {
  auto ca = local_ca(state);
  if (!ca) co_return std::unexpected(std::move(ca.error()));
  auto inspect = [devices = state.devices, fingerprint = ca->fingerprint_sha256] {
    return devices->inspect(fingerprint);
  };
  auto status = co_await run_device_task(state, std::move(inspect), "device scan task failed: ");
  if (!status) co_return device_error(std::move(status.error()));
  co_return ipc::RawJson{common::json::to_text(*status)};
}

asio::awaitable<ipc::Result<ipc::RawJson>> configure_capture_devices(AppState& state) {
  auto inputs = co_await prepare_device_setup(state, true);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  auto set_up = [devices = state.devices, inputs = *inputs] {
    return configure_devices(*devices, inputs.ca, inputs.endpoint, inputs.relay_ports, true, true,
                             inputs.relay_warning);
  };
  auto setup = co_await run_device_task(state, std::move(set_up), "device setup task failed: ");
  if (!setup) co_return device_error(std::move(setup.error()));
  if (!co_await keep_device_setup(state, inputs->endpoint)) {
    co_return std::unexpected(
        CommandError::with(code::kConfiguration, std::string(kStartCaptureForDevices)));
  }
  co_return ipc::RawJson{common::json::to_text(*setup)};
}

asio::awaitable<ipc::Result<ipc::RawJson>> restore_capture_devices(AppState& state) {
  auto ca = local_ca(state);
  if (!ca) co_return std::unexpected(std::move(ca.error()));
  auto restore = [devices = state.devices, fingerprint = ca->fingerprint_sha256] {
    return restore_devices(*devices, fingerprint);
  };
  auto status = co_await run_device_task(state, std::move(restore), "device restore task failed: ");
  if (!status) co_return device_error(std::move(status.error()));
  // The status was taken while the relays still ran.
  co_await state.android_bridge->stop();
  co_return ipc::RawJson{common::json::to_text(*status)};
}

}  // namespace

CaptureDeviceConfigureResult configure_devices(
    DeviceManager& manager, const capture_devices::LocalCa& ca,
    const platform::ProxyEndpoint& endpoint,
    std::optional<capture_devices::AndroidRelayPorts> relay_ports, bool ios, bool android,
    std::optional<std::string> extra_warning) {
  CaptureDeviceConfigureResult setup;
  setup.report =
      capture_devices::set_up_capture_devices(manager, endpoint, ca, relay_ports, ios, android);
  if (extra_warning) setup.report.warnings.push_back(std::move(*extra_warning));
  setup.devices = manager.inspect(ca.fingerprint_sha256);
  return setup;
}

CaptureDeviceStatus restore_devices(DeviceManager& manager, const std::string& ca_fingerprint) {
  auto warnings = capture_devices::restore_capture_devices(manager);
  auto status = manager.inspect(ca_fingerprint);
  append(status.warnings, std::move(warnings));
  return status;
}

std::expected<nlohmann::json, std::string> configure_devices_value(
    DeviceManager& manager, const capture_devices::LocalCa& ca,
    const platform::ProxyEndpoint& endpoint,
    std::optional<capture_devices::AndroidRelayPorts> relay_ports, bool ios, bool android,
    std::optional<std::string> extra_warning) {
  auto setup =
      configure_devices(manager, ca, endpoint, relay_ports, ios, android, std::move(extra_warning));
  auto report = sorted_value(setup.report);
  if (!report) return std::unexpected(std::move(report.error()));
  auto devices = sorted_value(setup.devices);
  if (!devices) return std::unexpected(std::move(devices.error()));
  return nlohmann::json{{"requested", {{"ios", ios}, {"android", android}}},
                        {"report", std::move(*report)},
                        {"devices", std::move(*devices)}};
}

std::expected<nlohmann::json, std::string> restore_devices_value(
    DeviceManager& manager, const std::string& ca_fingerprint) {
  return sorted_value(restore_devices(manager, ca_fingerprint));
}

asio::awaitable<std::expected<nlohmann::json, std::string>> configure_devices_action(
    AppState& state, bool ios, bool android) {
  auto inputs = co_await prepare_device_setup(state, android);
  if (!inputs) co_return std::unexpected(std::move(inputs.error().message));
  auto set_up = [devices = state.devices, inputs = *inputs, ios, android] {
    return configure_devices_value(*devices, inputs.ca, inputs.endpoint, inputs.relay_ports, ios,
                                   android, inputs.relay_warning);
  };
  auto value = co_await run_device_task(state, std::move(set_up), "device setup task failed: ");
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (!co_await keep_device_setup(state, inputs->endpoint)) {
    co_return std::unexpected(std::string(kStartCaptureForDevices));
  }
  co_return std::move(*value);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> restore_devices_action(
    AppState& state) {
  auto ca = local_ca(state);
  if (!ca) co_return std::unexpected(std::move(ca.error().message));
  auto restore = [devices = state.devices, fingerprint = ca->fingerprint_sha256] {
    return restore_devices_value(*devices, fingerprint);
  };
  auto value = co_await run_device_task(state, std::move(restore), "device restore task failed: ");
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_await state.android_bridge->stop();
  co_return std::move(*value);
}

void register_capture_device_commands(ipc::CommandRegistry& registry) {
  registry.add_async("get_capture_devices", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return get_capture_devices(state); });
  registry.add_async(
      "configure_capture_devices", ipc::arguments(),
      [](ipc::Context&, AppState& state) { return configure_capture_devices(state); });
  registry.add_async("restore_capture_devices", ipc::arguments(),
                     [](ipc::Context&, AppState& state) { return restore_capture_devices(state); });
}

}  // namespace tamberlow::commands
