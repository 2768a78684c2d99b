// Preparing Android emulators for capture and putting them back.

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include <chrono>
#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::capture_devices {
namespace {

constexpr std::string_view kEmulatorHostAlias = "10.0.2.2";
constexpr std::string_view kSystemCaFolder = "/system/etc/security/cacerts/";
constexpr std::string_view kConscryptFolder = "/apex/com.android.conscrypt/cacerts";
constexpr std::string_view kRemoveChain =
    "iptables -t nat -D OUTPUT -j TBW_CAPTURE 2>/dev/null || true\n"
    "iptables -t nat -F TBW_CAPTURE 2>/dev/null || true\n"
    "iptables -t nat -X TBW_CAPTURE 2>/dev/null || true";

std::string trimmed(std::string_view text) {
  return std::string(common::trim_unicode_whitespace(text));
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a DER certificate";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Copies the module's CA files and the new one into a writable folder and binds that folder
// over the module's folder in the mount namespaces of init and the zygotes; the last line's
// status says whether the CA is now visible.
std::string conscrypt_script(const std::string& file) {
  const std::string apex(kConscryptFolder);
  return fmt::format(
      "set -e\n"
      "DIR=/data/local/tmp/tamberlow-cacerts\n"
      "rm -rf \"$DIR\"\n"
      "mkdir -p \"$DIR\"\n"
      "cp {0}/* \"$DIR/\" 2>/dev/null || true\n"
      "cp /system/etc/security/cacerts/{1} \"$DIR/{1}\"\n"
      "chmod 755 \"$DIR\"\n"
      "chmod 644 \"$DIR\"/*\n"
      "chown -R system:system \"$DIR\" 2>/dev/null || true\n"
      "for ns in 1 $(pidof zygote64 2>/dev/null) $(pidof webview_zygote 2>/dev/null) "
      "$(pidof zygote 2>/dev/null); do\n"
      "  if [ -n \"$ns\" ]; then\n"
      "    nsenter -t \"$ns\" -m -- mount --bind \"$DIR\" {0} 2>/dev/null || true\n"
      "  fi\n"
      "done\n"
      "test -f {0}/{1}",
      apex, file);
}

// Apps' (user ids 10000 to 19999) connections to ports 443 and 80 go to the emulator's
// loopback ports, which the reverse tunnels lead back to the host's relays.
std::string redirect_script(const AndroidRelayPorts& ports) {
  return fmt::format(
      "set -e\n"
      "{}\n"
      "iptables -t nat -N TBW_CAPTURE\n"
      "iptables -t nat -A TBW_CAPTURE -m owner --uid-owner 10000-19999 -p tcp --dport 443 -j "
      "REDIRECT --to-ports {}\n"
      "iptables -t nat -A TBW_CAPTURE -m owner --uid-owner 10000-19999 -p tcp --dport 80 -j "
      "REDIRECT --to-ports {}\n"
      "iptables -t nat -I OUTPUT 1 -j TBW_CAPTURE",
      kRemoveChain, ports.tls_port, ports.http_port);
}

std::string listen_address(const platform::ProxyEndpoint& endpoint) {
  if (endpoint.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
  }
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

}  // namespace

std::expected<std::string, std::string> android_ca_file_name(
    const std::vector<std::uint8_t>& certificate_der) {
  const unsigned char* cursor = certificate_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())), X509_free);
  if (!certificate) return std::unexpected(openssl_error_text());
  const unsigned long hash = X509_NAME_hash_old(X509_get_subject_name(certificate.get()));
  return fmt::format("{:08x}.0", static_cast<std::uint32_t>(hash));
}

void DeviceManager::remove_transparent_routing(
    const std::string& serial, const std::optional<AndroidRelayPorts>& ports) const {
  (void)adb_shell_script(serial, std::string(kRemoveChain));
  if (!ports) return;
  for (std::uint16_t port : {ports->tls_port, ports->http_port}) {
    if (port != 0) (void)adb_on(serial, {"reverse", "--remove", fmt::format("tcp:{}", port)});
  }
}

std::expected<void, std::string> DeviceManager::set_global_proxy(const std::string& serial,
                                                                 const std::string& value) const {
  if (auto put = adb_shell(serial, {"settings", "put", "global", "http_proxy", value}); !put) {
    return std::unexpected(put.error());
  }
  auto read = adb_shell(serial, {"settings", "get", "global", "http_proxy"});
  if (!read) return std::unexpected(read.error());
  if (const auto kept = trimmed(*read); kept != value) {
    // Both values may carry a user name and password; the text ends up in warnings and logs.
    return std::unexpected(fmt::format("Android retained '{}' instead of '{}'",
                                       mask_proxy_credentials(kept),
                                       mask_proxy_credentials(value)));
  }
  return {};
}

DeviceManager::Installation DeviceManager::install_ca(const std::string& serial, const LocalCa& ca,
                                                      const std::string& file_name) const {
  auto failed = [](std::string text) { return Installation{std::unexpected(std::move(text))}; };
  auto root = adb_on(serial, {"root"});
  if (!root) return failed(root.error());
  if (!root->success) {
    return failed("this emulator image does not allow adb root (Play Store images are locked)");
  }
  (void)adb_on(serial, {"wait-for-device"});
  auto uid = adb_shell(serial, {"id", "-u"});
  if (!uid || trimmed(*uid) != "0") return failed("adb root did not produce a root shell");
  (void)adb_on(serial, {"remount"});

  const std::string device_path = std::string(kSystemCaFolder) + file_name;
  auto pushed = adb_on(serial, {"push", ca.certificate_path.string(), device_path});
  if (!pushed) return failed(pushed.error());
  if (!pushed->success) {
    return failed("could not push the certificate (the system partition may be read-only): " +
                  trimmed(pushed->stderr_text));
  }
  if (auto mode = adb_shell(serial, {"chmod", "644", device_path}); !mode) {
    return failed(mode.error());
  }
  if (auto owner = adb_shell(serial, {"chown", "root:root", device_path}); !owner) {
    return failed(owner.error());
  }
  (void)adb_shell(serial, {"restorecon", device_path});

  // Android 14 and later read CAs from the Conscrypt module's own folder.
  if (!adb_shell_script(serial, fmt::format("test -d {}", kConscryptFolder))) return {};
  if (adb_shell_script(serial, fmt::format("test -f {}/{}", kConscryptFolder, file_name)))
    return {};
  if (auto injected = adb_shell_script(serial, conscrypt_script(file_name)); !injected) {
    return failed("could not install the CA into the Android 14+ Conscrypt APEX store: " +
                  injected.error());
  }
  return {.outcome = {}, .injected = true};
}

std::expected<void, std::string> DeviceManager::set_up_routing(
    const std::string& serial, const AndroidRelayPorts& ports) const {
  if (ports.tls_port == 0 || ports.http_port == 0) {
    return std::unexpected(std::string("transparent relay ports must be non-zero"));
  }
  for (std::uint16_t port : {ports.tls_port, ports.http_port}) {
    (void)adb_on(serial, {"reverse", "--remove", fmt::format("tcp:{}", port)});
  }
  for (std::uint16_t port : {ports.tls_port, ports.http_port}) {
    const std::string spec = fmt::format("tcp:{}", port);
    auto tunnel = adb_on(serial, {"reverse", spec, spec});
    std::optional<std::string> error;
    if (!tunnel) {
      error = tunnel.error();
    } else if (!tunnel->success) {
      error = trimmed(tunnel->stderr_text);
    }
    if (error) {
      remove_transparent_routing(serial, ports);
      return std::unexpected("could not create adb reverse tunnels: " + *error);
    }
  }
  if (auto redirected = adb_shell_script(serial, redirect_script(ports)); !redirected) {
    remove_transparent_routing(serial, ports);
    return std::unexpected("could not configure emulator transparent routing: " +
                           redirected.error());
  }
  return {};
}

CaptureDeviceSetupResult DeviceManager::configure_android_emulators(
    const platform::ProxyEndpoint& endpoint, const LocalCa& ca,
    std::optional<AndroidRelayPorts> relay_ports) {
  CaptureDeviceSetupResult result;
  if (!tools_.adb) {
    result.warnings.emplace_back("adb is not available; Android Emulator setup is skipped.");
    return result;
  }
  // The emulator's host alias leads only to the host's 127.0.0.1: a listener anywhere else
  // would leave every emulator pointed at nothing while reported configured.
  if (endpoint.host != "127.0.0.1") {
    result.warnings.push_back(fmt::format(
        "Android emulators reach the host only at 127.0.0.1, but the proxy listens on {}; "
        "Android Emulator setup is skipped.",
        listen_address(endpoint)));
    return result;
  }
  std::lock_guard held(lock_);
  auto emulators = inspect_android_emulators(nullptr, ca.fingerprint_sha256);
  if (!emulators) {
    result.warnings.push_back(emulators.error());
    return result;
  }
  auto state = load_device_state(state_path_);
  if (!state) {
    result.warnings.push_back(state.error());
    return result;
  }
  const std::string desired = fmt::format("{}:{}", kEmulatorHostAlias, endpoint.port);
  auto file_name = android_ca_file_name(ca.certificate_der);
  if (!file_name) {
    result.warnings.push_back("could not parse the CA certificate: " + file_name.error());
    return result;
  }

  for (const auto& emulator : *emulators) {
    const std::string& serial = emulator.serial;
    const std::string& name = emulator.name;
    if (serial.size() < 9 || !serial.starts_with("emulator-")) continue;
    const auto current = read_proxy(serial);
    const auto found = state->android.find(serial);
    const AndroidSetupRecord* record = found == state->android.end() ? nullptr : &found->second;
    if (record != nullptr && current && *current != record->applied_proxy &&
        current != record->original_proxy) {
      result.warnings.push_back(
          fmt::format("{} already has a different proxy ({}); it was not changed.", name,
                      mask_proxy_credentials(*current)));
      continue;
    }
    if (record == nullptr && current) {
      result.warnings.push_back(
          fmt::format("{} already has an external proxy ({}); it was not changed.", name,
                      mask_proxy_credentials(*current)));
      continue;
    }
    const auto original = record != nullptr ? record->original_proxy : std::nullopt;
    bool changed = false;
    if (current == desired) {
      changed = record->fingerprint_sha256 != ca.fingerprint_sha256;
    } else if (auto set = set_global_proxy(serial, desired); !set) {
      result.warnings.push_back(
          fmt::format("Could not configure the proxy for {}: {}", name, set.error()));
      continue;
    } else {
      changed = true;
    }

    std::optional<std::string> fingerprint;
    if (record != nullptr && record->fingerprint_sha256 == ca.fingerprint_sha256) {
      fingerprint = ca.fingerprint_sha256;
    }
    const auto installation = install_ca(serial, ca, *file_name);
    if (installation.outcome) {
      fingerprint = ca.fingerprint_sha256;
    } else {
      result.warnings.push_back(
          fmt::format("{} proxy configured, but CA trust was not installed: {}", name,
                      installation.outcome.error()));
    }

    std::optional<AndroidRelayPorts> relay;
    if (record != nullptr && record->relay && (!relay_ports || *relay_ports != *record->relay)) {
      remove_transparent_routing(serial, record->relay);
    }
    if (relay_ports) {
      if (auto routed = set_up_routing(serial, *relay_ports)) {
        relay = relay_ports;
        changed = true;
      } else {
        result.warnings.push_back(fmt::format(
            "{} proxy configured, but system-wide transparent capture could not be enabled: {}",
            name, routed.error()));
      }
    }
    if (changed || installation.injected) result.android_configured.push_back(name);
    state->android.insert_or_assign(
        serial, AndroidSetupRecord{
                    .name = name,
                    .original_proxy = original,
                    .applied_proxy = desired,
                    .fingerprint_sha256 = fingerprint,
                    .configured_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now()),
                    .relay = relay,
                });
  }
  if (auto saved = save_device_state(state_path_, *state); !saved) {
    result.warnings.push_back("Could not persist emulator setup state: " + saved.error());
  }
  return result;
}

std::vector<std::string> DeviceManager::restore_android_emulators() {
  std::vector<std::string> warnings;
  if (!tools_.adb) return warnings;
  std::lock_guard held(lock_);
  auto state = load_device_state(state_path_);
  if (!state) return {state.error()};
  if (state->android.empty()) return warnings;

  AndroidRecords records = std::exchange(state->android, {});
  for (auto& [serial, record] : records) {
    if (record.relay) remove_transparent_routing(serial, record.relay);
    const auto current = read_proxy(serial);
    if (current && *current == record.applied_proxy) {
      const std::string value = non_null_setting_value(record.original_proxy).value_or(":0");
      if (auto set = set_global_proxy(serial, value); !set) {
        warnings.push_back(
            fmt::format("Could not restore the proxy for {}: {}", record.name, set.error()));
        state->android.insert_or_assign(serial, std::move(record));
      }
    } else {
      warnings.push_back(
          fmt::format("{} proxy changed externally; it was not restored.", record.name));
      record.relay.reset();
      state->android.insert_or_assign(serial, std::move(record));
    }
  }
  if (auto saved = save_device_state(state_path_, *state); !saved) {
    warnings.push_back("Could not persist emulator restore state: " + saved.error());
  }
  return warnings;
}

}  // namespace tamberlow::capture_devices
