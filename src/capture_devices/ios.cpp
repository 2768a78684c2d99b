// Preparing booted iOS Simulators for capture and putting them back, all through xcrun simctl.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <ranges>
#include <set>
#include <sstream>
#include <system_error>

#include "tamberlow/capture_devices/manager.hpp"
#include "tamberlow/capture_devices/simulator_helper.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::capture_devices {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kVariables = {
    "http_proxy", "https_proxy",           "HTTP_PROXY",          "HTTPS_PROXY", "no_proxy",
    "NO_PROXY",   "DYLD_INSERT_LIBRARIES", "TAMBERLOW_SIM_PROXY",
};
constexpr std::string_view kNoProxy = "localhost,127.0.0.1,::1";

std::string trimmed(std::string_view text) {
  return std::string(common::trim_unicode_whitespace(text));
}

common::Timestamp now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// 1 to 128 ASCII letters, digits and '-', once trimmed.
std::optional<std::string> usable_udid(std::string_view udid) {
  const std::string text = trimmed(udid);
  if (text.empty() || text.size() > 128) return std::nullopt;
  const bool plain = std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
  if (!plain) return std::nullopt;
  return text;
}

std::string system_error_text(int error) {
  return std::generic_category().message(error);
}

std::optional<std::string> saved(const PreviousProxyEnv& env, std::string_view name) {
  const auto found = env.find(std::string(name));
  return found == env.end() ? std::nullopt : found->second;
}

// The saved library list with the helper added once.
std::string with_helper(const std::optional<std::string>& saved_value, const std::string& helper) {
  const std::string value = saved_value.value_or("");
  for (auto piece : std::views::split(std::string_view(value), ':')) {
    if (std::string_view(piece.begin(), piece.end()) == helper) return value;
  }
  if (!common::trim_unicode_whitespace(value).empty()) return value + ":" + helper;
  return helper;
}

}  // namespace

std::expected<std::string, std::string> prepare_simulator_interposer(
    const fs::path& state_path, std::span<const std::uint8_t> library) {
  fs::path folder = state_path.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path helpers = folder / "helpers";
  const fs::path target = helpers / kSimulatorHelperName;
  {
    std::ifstream in(target, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      const std::string bytes = std::move(text).str();
      if (!in.bad() && bytes.size() == library.size() &&
          std::equal(bytes.begin(), bytes.end(), library.begin(),
                     [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
        return common::json::to_valid_utf8(target.string());
      }
    }
  }
  std::error_code ec;
  fs::create_directories(helpers, ec);
  if (ec) return std::unexpected("could not create " + helpers.string() + ": " + ec.message());
  const fs::path temporary = helpers / (std::string(kSimulatorHelperName) + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out)
      out.write(reinterpret_cast<const char*>(library.data()),
                static_cast<std::streamsize>(library.size()));
    if (out) out.close();
    if (!out) {
      return std::unexpected("could not write " + temporary.string() + ": " +
                             system_error_text(errno == 0 ? EIO : errno));
    }
  }
  if (::chmod(temporary.c_str(), 0755) != 0) {
    return std::unexpected("could not chmod " + temporary.string() + ": " +
                           system_error_text(errno));
  }
  fs::rename(temporary, target, ec);
  if (ec)
    return std::unexpected("could not move helper to " + target.string() + ": " + ec.message());
  return common::json::to_valid_utf8(target.string());
}

std::optional<std::string> DeviceManager::simulator_getenv(const std::string& udid,
                                                           std::string_view name) const {
  auto read = runner_->run(tools_.xcrun->string(),
                           {"simctl", "spawn", udid, "launchctl", "getenv", std::string(name)});
  if (!read || !read->success) return std::nullopt;
  auto value = trimmed(read->stdout_text);
  if (value.empty()) return std::nullopt;
  return value;
}

std::expected<void, std::string> DeviceManager::simulator_setenv(
    const std::string& udid, std::string_view name, const std::optional<std::string>& value) const {
  std::vector<std::string> arguments = {"simctl", "spawn", udid, "launchctl"};
  if (value) {
    arguments.insert(arguments.end(), {"setenv", std::string(name), *value});
  } else {
    arguments.insert(arguments.end(), {"unsetenv", std::string(name)});
  }
  auto set = runner_->run(tools_.xcrun->string(), arguments);
  if (!set) return std::unexpected(set.error().message());
  if (!set->success) return std::unexpected(trimmed(set->stderr_text));
  return {};
}

void DeviceManager::relaunch_simulator_apps(const std::string& udid,
                                            std::vector<std::string>& relaunched,
                                            std::vector<std::string>& warnings) const {
  const std::string xcrun = tools_.xcrun->string();
  auto listed = runner_->run(xcrun, {"simctl", "spawn", udid, "launchctl", "list"});
  if (!listed || !listed->success) {
    warnings.push_back("Could not list running simulator apps for " + udid + ": " +
                       (listed ? trimmed(listed->stderr_text) : listed.error().message()));
    return;
  }
  std::set<std::string> bundles;
  for (auto piece : std::views::split(std::string_view(listed->stdout_text), '\n')) {
    std::string_view line(piece.begin(), piece.end());
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 3 || !fields[2].starts_with("UIKitApplication:")) continue;
    std::string_view label = fields[2].substr(std::string_view("UIKitApplication:").size());
    label = label.substr(0, label.find('['));
    const std::string bundle = trimmed(label);
    const bool plain = std::ranges::all_of(bundle, [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
    });
    if (bundle.empty() || bundle.starts_with("com.apple.") || !plain) continue;
    bundles.insert(bundle);
  }
  for (const auto& bundle : bundles) {
    auto launched =
        runner_->run(xcrun, {"simctl", "launch", "--terminate-running-process", udid, bundle});
    if (launched && launched->success) {
      relaunched.push_back(bundle);
    } else {
      warnings.push_back("Could not restart " + bundle + " to apply simulator proxy settings: " +
                         (launched ? trimmed(launched->stderr_text) : launched.error().message()));
    }
  }
}

CaptureDeviceSetupResult DeviceManager::configure_ios_simulators(
    const platform::ProxyEndpoint& endpoint, const LocalCa& ca) {
  CaptureDeviceSetupResult result;
  if (!tools_.xcrun) {
    result.warnings.emplace_back("xcrun is not available; iOS Simulator setup is skipped.");
    return result;
  }
  // The simulators' proxy variables and the routing helper name 127.0.0.1 only: a listener
  // anywhere else would leave every simulator pointed at nothing while reported configured.
  if (endpoint.host != "127.0.0.1") {
    result.warnings.push_back(fmt::format(
        "iOS Simulators are pointed at 127.0.0.1 only, but the proxy listens on {}; iOS "
        "Simulator setup is skipped.",
        endpoint.host.find(':') != std::string::npos
            ? fmt::format("[{}]:{}", endpoint.host, endpoint.port)
            : fmt::format("{}:{}", endpoint.host, endpoint.port)));
    return result;
  }
  std::lock_guard held(lock_);
  auto simulators = list_ios_simulators(nullptr, ca.fingerprint_sha256);
  if (!simulators) {
    result.warnings.push_back(simulators.error());
    return result;
  }
  auto state = load_device_state(state_path_);
  if (!state) {
    result.warnings.push_back(state.error());
    return result;
  }
  const std::string proxy = fmt::format("127.0.0.1:{}", endpoint.port);
  std::optional<std::string> helper;
  if (auto prepared = prepare_simulator_interposer(state_path_, simulator_library_)) {
    helper = std::move(*prepared);
  } else {
    result.warnings.push_back("Could not prepare the iOS Simulator routing helper: " +
                              prepared.error());
    result.warnings.emplace_back(
        "The iOS Simulator routing helper is unavailable in this build; only apps that honor "
        "environment proxies can be captured.");
  }
  const std::string certificate = common::json::to_valid_utf8(ca.certificate_path.string());

  for (const auto& simulator : *simulators) {
    const auto udid = usable_udid(simulator.udid);
    if (!udid) {
      result.warnings.push_back("Skipped a simulator with an invalid UDID: " + simulator.udid);
      continue;
    }
    const auto existing = state->ios.find(*udid);
    const bool had_record = existing != state->ios.end();
    IosSetupRecord record = had_record
                                ? existing->second
                                : IosSetupRecord{.name = simulator.name, .installed_at = now()};
    bool configured = false;

    if (record.fingerprint_sha256 != ca.fingerprint_sha256) {
      auto added = runner_->run(tools_.xcrun->string(),
                                {"simctl", "keychain", *udid, "add-root-cert", certificate});
      if (!added) {
        result.warnings.push_back("Could not run simctl for " + simulator.name + ": " +
                                  added.error().message());
      } else if (!added->success) {
        result.warnings.push_back("Could not install the CA into " + simulator.name + ": " +
                                  trimmed(added->stderr_text));
      } else {
        record.name = simulator.name;
        record.fingerprint_sha256 = ca.fingerprint_sha256;
        record.installed_at = now();
        configured = true;
      }
    }

    for (auto name : kVariables) {
      if (!record.previous_proxy_env.contains(std::string(name))) {
        record.previous_proxy_env.emplace(std::string(name), simulator_getenv(*udid, name));
      }
    }
    std::array<std::optional<std::string>, 8> desired;
    for (std::size_t i = 0; i < 4; ++i) desired[i] = proxy;
    desired[4] = desired[5] = std::string(kNoProxy);
    if (helper) {
      desired[6] = with_helper(saved(record.previous_proxy_env, kVariables[6]), *helper);
      desired[7] = proxy;
    } else {
      desired[6] = saved(record.previous_proxy_env, kVariables[6]);
      desired[7] = saved(record.previous_proxy_env, kVariables[7]);
    }

    bool apply = true;
    if (record.applied_proxy == proxy && record.applied_interposer == helper) {
      apply = false;
      for (std::size_t i = 0; i < kVariables.size() && !apply; ++i) {
        apply = simulator_getenv(*udid, kVariables[i]) != desired[i];
      }
    }
    if (apply) {
      std::optional<std::string> failure;
      for (std::size_t i = 0; i < kVariables.size(); ++i) {
        if (auto set = simulator_setenv(*udid, kVariables[i], desired[i]); !set) {
          failure = "Could not set " + std::string(kVariables[i]) + " for " + simulator.name +
                    ": " + set.error();
          break;
        }
      }
      if (failure) {
        for (auto name : kVariables) {
          (void)simulator_setenv(*udid, name, saved(record.previous_proxy_env, name));
        }
        result.warnings.push_back(std::move(*failure));
      } else {
        record.applied_proxy = proxy;
        record.applied_interposer = helper;
        configured = true;
      }
    }

    if (record.fingerprint_sha256 == ca.fingerprint_sha256 || record.applied_proxy ||
        record.applied_interposer || had_record) {
      state->ios.insert_or_assign(*udid, std::move(record));
    }
    if (configured) {
      result.ios_configured.push_back(simulator.name);
      relaunch_simulator_apps(*udid, result.ios_apps_restarted, result.warnings);
    }
  }
  if (auto saved_state = save_device_state(state_path_, *state); !saved_state) {
    result.warnings.push_back("Could not persist simulator setup state: " + saved_state.error());
  }
  return result;
}

std::vector<std::string> DeviceManager::restore_ios_simulators() {
  std::vector<std::string> warnings;
  if (!tools_.xcrun) return warnings;
  std::lock_guard held(lock_);
  auto state = load_device_state(state_path_);
  if (!state) return {state.error()};
  if (state->ios.empty()) return warnings;
  bool changed = false;
  for (auto& [key, record] : state->ios) {
    if (!record.applied_proxy && !record.applied_interposer && record.previous_proxy_env.empty()) {
      continue;
    }
    const auto udid = usable_udid(key);
    if (!udid) {
      warnings.push_back("Skipped simulator restore with an invalid UDID: " + record.name);
      continue;
    }
    bool failed = false;
    for (const auto& [name, value] : record.previous_proxy_env) {
      if (auto set = simulator_setenv(*udid, name, value); !set) {
        warnings.push_back("Could not restore " + name + " for " + record.name + ": " +
                           set.error());
        failed = true;
      }
    }
    if (failed) continue;
    record.applied_proxy.reset();
    record.applied_interposer.reset();
    record.previous_proxy_env.clear();
    std::vector<std::string> relaunched;
    relaunch_simulator_apps(*udid, relaunched, warnings);
    changed = true;
  }
  if (changed) {
    if (auto saved_state = save_device_state(state_path_, *state); !saved_state) {
      warnings.push_back("Could not persist simulator restore state: " + saved_state.error());
    }
  }
  return warnings;
}

CaptureDeviceSetupResult set_up_capture_devices(DeviceManager& manager,
                                                const platform::ProxyEndpoint& endpoint,
                                                const LocalCa& ca,
                                                std::optional<AndroidRelayPorts> relay_ports,
                                                bool ios, bool android) {
  CaptureDeviceSetupResult result;
  if (ios) {
    auto simulators = manager.configure_ios_simulators(endpoint, ca);
    result.ios_configured = std::move(simulators.ios_configured);
    result.ios_apps_restarted = std::move(simulators.ios_apps_restarted);
    result.warnings = std::move(simulators.warnings);
  }
  if (android) {
    auto emulators = manager.configure_android_emulators(endpoint, ca, relay_ports);
    result.android_configured = std::move(emulators.android_configured);
    result.warnings.insert(result.warnings.end(), emulators.warnings.begin(),
                           emulators.warnings.end());
  }
  return result;
}

std::vector<std::string> restore_capture_devices(DeviceManager& manager) {
  auto warnings = manager.restore_ios_simulators();
  auto android = manager.restore_android_emulators();
  warnings.insert(warnings.end(), android.begin(), android.end());
  return warnings;
}

}  // namespace tamberlow::capture_devices
