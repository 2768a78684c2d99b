#pragma once

// The capture-device manager: the one object through which the application inspects, sets up
// and restores iOS Simulators and Android emulators for capture. Every operation blocks (it runs
// the device tools and reads and writes the state file): async callers run it on the blocking
// pool. Operations never fail as a whole; every problem becomes a warning naming the device.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/capture_devices/runner.hpp"
#include "tamberlow/capture_devices/state_file.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/platform/proxy_model.hpp"
#include "tamberlow/traffic_storage/paths.hpp"

namespace tamberlow::tls_interceptor {
class CertificateAuthority;
}

namespace tamberlow::capture_devices {

// One booted simulator as `xcrun simctl` lists it.
struct SimctlDevice {
  std::string udid;
  std::string name;
  // Display text, e.g. "iOS 17.2".
  std::string runtime;
  std::string state;

  friend bool operator==(const SimctlDevice&, const SimctlDevice&) = default;
};

struct IosSimulatorView {
  std::string udid;
  std::string name;
  std::string runtime;
  std::string state;
  bool ca_installed = false;
  std::optional<std::string> ca_fingerprint_sha256;
  bool proxy_configured = false;

  friend bool operator==(const IosSimulatorView&, const IosSimulatorView&) = default;
};

// One emulator line of `adb devices -l`.
struct AdbDeviceEntry {
  std::string serial;
  std::string name;
  std::string state;

  friend bool operator==(const AdbDeviceEntry&, const AdbDeviceEntry&) = default;
};

struct AndroidEmulatorView {
  std::string serial;
  std::string name;
  std::string state;
  std::optional<std::string> android_version;
  // Credentials masked.
  std::optional<std::string> proxy;
  bool proxy_configured = false;
  bool ca_installed = false;
  std::optional<std::string> ca_fingerprint_sha256;
  bool transparent_configured = false;
  std::optional<std::string> note;

  friend bool operator==(const AndroidEmulatorView&, const AndroidEmulatorView&) = default;
};

struct CaptureDeviceStatus {
  bool supported = true;
  bool ios_supported = false;
  bool android_supported = false;
  std::vector<IosSimulatorView> ios_simulators;
  std::vector<AndroidEmulatorView> android_emulators;
  std::vector<std::string> warnings;

  friend bool operator==(const CaptureDeviceStatus&, const CaptureDeviceStatus&) = default;
};

struct CaptureDeviceSetupResult {
  std::vector<std::string> ios_configured;
  std::vector<std::string> ios_apps_restarted;
  std::vector<std::string> android_configured;
  std::vector<std::string> warnings;

  friend bool operator==(const CaptureDeviceSetupResult&,
                         const CaptureDeviceSetupResult&) = default;
};

// What the set-up needs of the local CA.
struct LocalCa {
  std::vector<std::uint8_t> certificate_der;
  std::filesystem::path certificate_path;
  std::string fingerprint_sha256;

  static LocalCa of(const tls_interceptor::CertificateAuthority& ca);
};

inline constexpr auto json_record(common::json::Tag<IosSimulatorView>) {
  namespace j = common::json;
  using R = IosSimulatorView;
  return j::record<R>("IosSimulatorView", j::required("udid", &R::udid),
                      j::required("name", &R::name), j::required("runtime", &R::runtime),
                      j::required("state", &R::state), j::required("caInstalled", &R::ca_installed),
                      j::optional("caFingerprintSha256", &R::ca_fingerprint_sha256),
                      j::required("proxyConfigured", &R::proxy_configured));
}

inline constexpr auto json_record(common::json::Tag<AndroidEmulatorView>) {
  namespace j = common::json;
  using R = AndroidEmulatorView;
  return j::record<R>(
      "AndroidEmulatorView", j::required("serial", &R::serial), j::required("name", &R::name),
      j::required("state", &R::state), j::optional("androidVersion", &R::android_version),
      j::optional("proxy", &R::proxy), j::required("proxyConfigured", &R::proxy_configured),
      j::required("caInstalled", &R::ca_installed),
      j::optional("caFingerprintSha256", &R::ca_fingerprint_sha256),
      j::required("transparentConfigured", &R::transparent_configured),
      j::optional("note", &R::note));
}

inline constexpr auto json_record(common::json::Tag<CaptureDeviceStatus>) {
  namespace j = common::json;
  using R = CaptureDeviceStatus;
  return j::record<R>("CaptureDeviceStatus", j::required("supported", &R::supported),
                      j::required("iosSupported", &R::ios_supported),
                      j::required("androidSupported", &R::android_supported),
                      j::required("iosSimulators", &R::ios_simulators),
                      j::required("androidEmulators", &R::android_emulators),
                      j::required("warnings", &R::warnings));
}

inline constexpr auto json_record(common::json::Tag<CaptureDeviceSetupResult>) {
  namespace j = common::json;
  using R = CaptureDeviceSetupResult;
  return j::record<R>("CaptureDeviceSetupResult", j::required("iosConfigured", &R::ios_configured),
                      j::required("iosAppsRestarted", &R::ios_apps_restarted),
                      j::required("androidConfigured", &R::android_configured),
                      j::required("warnings", &R::warnings));
}

// "***@" and the text after the last "@"; a text without "@" unchanged.
std::string mask_proxy_credentials(std::string_view text);
// None for none, an empty text and "null" (what an emulator prints for an unset setting).
std::optional<std::string> non_null_setting_value(std::optional<std::string> text);
std::optional<AdbDeviceEntry> parse_adb_device_line(std::string_view line);
// Sorted by name (bytes, stable: equal names stay in runtime order).
std::expected<std::vector<SimctlDevice>, std::string> parse_simctl_devices(std::string_view json);
// One word for the device's shell: unchanged when it holds only A-Z a-z 0-9 _ @ % + = : , . / -
// (and is not empty), else in single quotes.
std::string shell_quote(std::string_view word);
// The name Android gives a system CA file: the MD5-based subject hash of the certificate as
// eight lower-case hexadecimal digits and ".0". Fails with the parser's message.
std::expected<std::string, std::string> android_ca_file_name(
    const std::vector<std::uint8_t>& certificate_der);

struct DeviceTools {
  std::optional<std::filesystem::path> adb;
  std::optional<std::filesystem::path> xcrun;
};

// The environment as the discovery reads it; none for an unset variable.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// adb from the SDK variables, the home folder's SDK (the macOS and the Linux default folders)
// and the absolute PATH entries, the first that is a regular file (links followed); xcrun when
// `xcrun` is a regular file.
DeviceTools find_device_tools(const EnvironmentLookup& environment,
                              const std::filesystem::path& xcrun = "/usr/bin/xcrun");

// Writes the carried routing helper to helpers/ beside the state file unless it is there with
// the same bytes; its path as text, or why it could not be written.
std::expected<std::string, std::string> prepare_simulator_interposer(
    const std::filesystem::path& state_path, std::span<const std::uint8_t> library);

class DeviceManager {
 public:
  // Finds the tools in the process environment; never fails, touches nothing on disk.
  static std::shared_ptr<DeviceManager> create(const traffic_storage::DataPaths& paths);

  // `simulator_library`: the routing helper's bytes, the carried library unless a test gives
  // others; they must outlive the manager.
  DeviceManager(std::filesystem::path state_path, DeviceTools tools,
                std::shared_ptr<const CommandRunner> runner,
                std::span<const std::uint8_t> simulator_library = {});
  virtual ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  const std::filesystem::path& state_file() const { return state_path_; }
  const DeviceTools& tools() const { return tools_; }

  // Does not take the lock.
  CaptureDeviceStatus inspect(const std::string& ca_fingerprint) const;
  // Empty without xcrun.
  std::expected<std::vector<IosSimulatorView>, std::string> list_ios_simulators(
      const IosRecords* records, const std::string& ca_fingerprint) const;
  // The running emulators in adb's order; empty without adb.
  std::expected<std::vector<AndroidEmulatorView>, std::string> inspect_android_emulators(
      const AndroidRecords* records, const std::string& ca_fingerprint) const;

  // Points every running emulator at the endpoint's port through the emulator's host alias,
  // installs the CA and, with relay ports, redirects apps' ports 443 and 80 to the relays.
  // Fills androidConfigured and warnings. Virtual, as the restores are, so that the
  // application's tests can script what a set-up reports.
  virtual CaptureDeviceSetupResult configure_android_emulators(
      const platform::ProxyEndpoint& endpoint, const LocalCa& ca,
      std::optional<AndroidRelayPorts> relay_ports);
  // Trusts the CA in every booted simulator's keychain, points its launchd environment at the
  // loopback proxy with the routing helper loaded into its apps, and relaunches running apps.
  // Fills iosConfigured, iosAppsRestarted and warnings.
  virtual CaptureDeviceSetupResult configure_ios_simulators(const platform::ProxyEndpoint& endpoint,
                                                            const LocalCa& ca);
  // Virtual so that the application's tests can script warnings.
  virtual std::vector<std::string> restore_android_emulators();
  virtual std::vector<std::string> restore_ios_simulators();

  // adb -s SERIAL shell WORDS..., each word quoted for the device's shell where it must be.
  // The output on success; else the runner's text or adb's standard error, trimmed.
  std::expected<std::string, std::string> adb_shell(const std::string& serial,
                                                    const std::vector<std::string>& words) const;
  // adb -s SERIAL shell LINE: the device's shell interprets the line.
  std::expected<std::string, std::string> adb_shell_script(const std::string& serial,
                                                           const std::string& line) const;
  // Drops the redirect chain and, for the non-zero ports given, their reverse tunnels; reports
  // nothing.
  void remove_transparent_routing(const std::string& serial,
                                  const std::optional<AndroidRelayPorts>& ports) const;

 private:
  struct Installation {
    std::expected<void, std::string> outcome;
    bool injected = false;
  };

  std::expected<ToolOutput, std::string> adb(const std::vector<std::string>& arguments) const;
  // None for an unset or empty variable and for any failure.
  std::optional<std::string> simulator_getenv(const std::string& udid, std::string_view name) const;
  // None removes the variable.
  std::expected<void, std::string> simulator_setenv(const std::string& udid, std::string_view name,
                                                    const std::optional<std::string>& value) const;
  void relaunch_simulator_apps(const std::string& udid, std::vector<std::string>& relaunched,
                               std::vector<std::string>& warnings) const;
  std::expected<ToolOutput, std::string> adb_on(const std::string& serial,
                                                std::vector<std::string> arguments) const;
  std::optional<std::string> read_proxy(const std::string& serial) const;
  std::expected<void, std::string> set_global_proxy(const std::string& serial,
                                                    const std::string& value) const;
  Installation install_ca(const std::string& serial, const LocalCa& ca,
                          const std::string& file_name) const;
  std::expected<void, std::string> set_up_routing(const std::string& serial,
                                                  const AndroidRelayPorts& ports) const;

  std::filesystem::path state_path_;
  DeviceTools tools_;
  std::shared_ptr<const CommandRunner> runner_;
  std::span<const std::uint8_t> simulator_library_;
  // The right to change devices and the state file: held from each set-up's or restore's load
  // of the state file to its save.
  std::mutex lock_;
};

// The device set-up of capture start: the simulators (when `ios`), then the emulators (when
// `android`), the iOS warnings first.
CaptureDeviceSetupResult set_up_capture_devices(DeviceManager& manager,
                                                const platform::ProxyEndpoint& endpoint,
                                                const LocalCa& ca,
                                                std::optional<AndroidRelayPorts> relay_ports,
                                                bool ios, bool android);
// The device restore of capture stop: the simulators' warnings, then the emulators'.
std::vector<std::string> restore_capture_devices(DeviceManager& manager);

}  // namespace tamberlow::capture_devices
