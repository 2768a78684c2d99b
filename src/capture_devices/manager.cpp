#include "tamberlow/capture_devices/manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <ranges>
#include <system_error>

#include "tamberlow/capture_devices/simulator_helper.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"

namespace tamberlow::capture_devices {
namespace {

namespace fs = std::filesystem;

std::string trimmed(std::string_view text) {
  return std::string(common::trim_unicode_whitespace(text));
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The runtime identifier's last dotted part, "iOS-17-2" read as "iOS 17.2".
std::string runtime_display(std::string_view identifier) {
  const auto dot = identifier.rfind('.');
  std::string text(dot == std::string_view::npos ? identifier : identifier.substr(dot + 1));
  bool first = true;
  for (char& c : text) {
    if (c != '-') continue;
    c = first ? ' ' : '.';
    first = false;
  }
  return text;
}

constexpr std::string_view kNoteSystemWide =
    "System-wide capture is configured for this boot: global proxy, Android 14+ CA trust and "
    "transparent redirect for apps that ignore the proxy. Restart apps that were already running "
    "before setup.";
constexpr std::string_view kNoteCaInstalled =
    "CA is installed for this boot. Restart apps or reboot if HTTPS still fails; Play Store "
    "images without root cannot inject system CAs.";
constexpr std::string_view kNoteProxyOnly =
    "Proxy is configured, but the emulator CA is not installed. Play Store images block system "
    "CA injection.";

}  // namespace

LocalCa LocalCa::of(const tls_interceptor::CertificateAuthority& ca) {
  return {ca.certificate_der(), ca.certificate_path(), ca.fingerprint_sha256()};
}

std::string mask_proxy_credentials(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return "***@" + std::string(text.substr(at + 1));
}

std::optional<std::string> non_null_setting_value(std::optional<std::string> text) {
  if (!text || text->empty() || *text == "null") return std::nullopt;
  return text;
}

std::optional<AdbDeviceEntry> parse_adb_device_line(std::string_view line) {
  line = common::trim_unicode_whitespace(line);
  if (line.empty() || line.starts_with("List of devices") || line.starts_with("*") ||
      line.starts_with("adb")) {
    return std::nullopt;
  }
  const auto words = words_of(line);
  if (words.size() < 2 || words[1] != "device" || words[0].size() < 9 ||
      !words[0].starts_with("emulator-")) {
    return std::nullopt;
  }
  AdbDeviceEntry entry{std::string(words[0]), std::string(words[0]), "device"};
  for (auto word : words | std::views::drop(2)) {
    if (!word.starts_with("model:")) continue;
    entry.name = std::string(word.substr(6));
    std::ranges::replace(entry.name, '_', ' ');
  }
  return entry;
}

std::expected<std::vector<SimctlDevice>, std::string> parse_simctl_devices(std::string_view json) {
  auto document = common::json::parse(json);
  if (!document) return std::unexpected("invalid simctl JSON: " + document.error().message());
  const common::json::Value& root = document->root;
  const common::json::Value* devices =
      root.kind() == common::json::Kind::Object ? root.find("devices") : nullptr;
  if (devices == nullptr || devices->kind() != common::json::Kind::Object) {
    return std::unexpected(std::string("simctl JSON has no devices object"));
  }
  std::vector<const common::json::Member*> runtimes;
  for (const auto& member : devices->members()) runtimes.push_back(&member);
  std::ranges::stable_sort(runtimes, {}, &common::json::Member::key);

  std::vector<SimctlDevice> result;
  for (const auto* runtime : runtimes) {
    if (runtime->value.kind() != common::json::Kind::Array) continue;
    for (const auto& item : runtime->value.items()) {
      if (item.kind() != common::json::Kind::Object) continue;
      const auto* state = item.find("state");
      const auto* udid = item.find("udid");
      if (state == nullptr || state->kind() != common::json::Kind::String ||
          state->as_string() != "Booted" || udid == nullptr ||
          udid->kind() != common::json::Kind::String) {
        continue;
      }
      const auto* name = item.find("name");
      result.push_back({
          .udid = udid->as_string(),
          .name = name != nullptr && name->kind() == common::json::Kind::String ? name->as_string()
                                                                                : udid->as_string(),
          .runtime = runtime_display(runtime->key),
          .state = "Booted",
      });
    }
  }
  std::ranges::stable_sort(result, {}, &SimctlDevice::name);
  return result;
}

std::string shell_quote(std::string_view word) {
  const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

DeviceTools find_device_tools(const EnvironmentLookup& environment, const fs::path& xcrun) {
  DeviceTools tools;
  std::vector<fs::path> candidates;
  for (const char* variable : {"ANDROID_SDK_ROOT", "ANDROID_HOME"}) {
    auto value = environment(variable);
    if (value && common::is_valid_utf8(*value)) {
      candidates.push_back(fs::path(*value) / "platform-tools" / "adb");
    }
  }
  if (auto home = environment("HOME")) {
    candidates.push_back(fs::path(*home) / "Library/Android/sdk/platform-tools/adb");
    candidates.push_back(fs::path(*home) / "Android/Sdk/platform-tools/adb");
  }
  if (auto path = environment("PATH")) {
    // Only absolute entries: an empty or relative one would run whatever adb waits in the
    // folder the application happened to start from.
    for (auto entry : std::views::split(std::string_view(*path), ':')) {
      std::string_view folder(entry.begin(), entry.end());
      if (folder.starts_with('/')) candidates.push_back(fs::path(folder) / "adb");
    }
  }
  for (const auto& candidate : candidates) {
    if (is_regular(candidate)) {
      tools.adb = candidate;
      break;
    }
  }
  if (is_regular(xcrun)) tools.xcrun = xcrun;
  return tools;
}

std::shared_ptr<DeviceManager> DeviceManager::create(const traffic_storage::DataPaths& paths) {
  auto tools = find_device_tools([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  return std::make_shared<DeviceManager>(paths.root / kDeviceStateFile, std::move(tools),
                                         std::make_shared<DeviceToolRunner>());
}

DeviceManager::DeviceManager(fs::path state_path, DeviceTools tools,
                             std::shared_ptr<const CommandRunner> runner,
                             std::span<const std::uint8_t> simulator_library)
    : state_path_(std::move(state_path)),
      tools_(std::move(tools)),
      runner_(std::move(runner)),
      simulator_library_(simulator_library.empty() ? simulator_helper_library()
                                                   : simulator_library) {}

DeviceManager::~DeviceManager() = default;

CaptureDeviceStatus DeviceManager::inspect(const std::string& ca_fingerprint) const {
  CaptureDeviceStatus status;
  status.ios_supported = tools_.xcrun.has_value();
  status.android_supported = tools_.adb.has_value();
  auto state = load_device_state(state_path_);
  if (!state) {
    status.warnings.push_back(state.error());
    state = DeviceSetupState{};
  }
  if (auto simulators = list_ios_simulators(&state->ios, ca_fingerprint)) {
    status.ios_simulators = std::move(*simulators);
  } else {
    status.warnings.push_back(simulators.error());
  }
  if (auto emulators = inspect_android_emulators(&state->android, ca_fingerprint)) {
    status.android_emulators = std::move(*emulators);
  } else {
    status.warnings.push_back(emulators.error());
  }
  return status;
}

std::expected<std::vector<IosSimulatorView>, std::string> DeviceManager::list_ios_simulators(
    const IosRecords* records, const std::string& ca_fingerprint) const {
  std::vector<IosSimulatorView> views;
  if (!tools_.xcrun) return views;
  auto listed =
      runner_->run(tools_.xcrun->string(), {"simctl", "list", "devices", "booted", "--json"});
  if (!listed) return std::unexpected(listed.error().message());
  if (!listed->success) {
    return std::unexpected("xcrun simctl could not list simulators: " +
                           trimmed(listed->stderr_text));
  }
  auto devices = parse_simctl_devices(listed->stdout_text);
  if (!devices) return std::unexpected(devices.error());
  for (auto& device : *devices) {
    const IosSetupRecord* record = nullptr;
    if (records != nullptr) {
      if (auto found = records->find(device.udid); found != records->end()) record = &found->second;
    }
    const bool installed = record != nullptr && record->fingerprint_sha256 == ca_fingerprint;
    views.push_back({
        .udid = std::move(device.udid),
        .name = std::move(device.name),
        .runtime = std::move(device.runtime),
        .state = std::move(device.state),
        .ca_installed = installed,
        .ca_fingerprint_sha256 = installed ? std::optional(ca_fingerprint) : std::nullopt,
        .proxy_configured = record != nullptr && record->applied_proxy.has_value(),
    });
  }
  return views;
}

std::expected<std::vector<AndroidEmulatorView>, std::string>
DeviceManager::inspect_android_emulators(const AndroidRecords* records,
                                         const std::string& ca_fingerprint) const {
  std::vector<AndroidEmulatorView> views;
  if (!tools_.adb) return views;
  auto listed = adb({"devices", "-l"});
  if (!listed) return std::unexpected(listed.error());
  if (!listed->success) {
    return std::unexpected("adb could not list devices: " + trimmed(listed->stderr_text));
  }
  for (auto line : std::views::split(std::string_view(listed->stdout_text), '\n')) {
    auto entry = parse_adb_device_line(std::string_view(line.begin(), line.end()));
    if (!entry) continue;
    AndroidEmulatorView view{.serial = entry->serial, .name = entry->name, .state = entry->state};
    if (auto version = adb_shell(entry->serial, {"getprop", "ro.build.version.release"})) {
      if (auto text = trimmed(*version); !text.empty()) view.android_version = std::move(text);
    }
    const auto raw_proxy = read_proxy(entry->serial);
    if (raw_proxy) view.proxy = mask_proxy_credentials(*raw_proxy);
    const AndroidSetupRecord* record = nullptr;
    if (records != nullptr) {
      if (auto found = records->find(entry->serial); found != records->end()) {
        record = &found->second;
      }
    }
    if (record != nullptr) {
      view.ca_installed = record->fingerprint_sha256 == ca_fingerprint;
      view.proxy_configured = raw_proxy == record->applied_proxy;
      view.transparent_configured = view.proxy_configured && record->relay.has_value();
      if (view.ca_installed) view.ca_fingerprint_sha256 = ca_fingerprint;
      if (view.ca_installed && view.transparent_configured) {
        view.note = std::string(kNoteSystemWide);
      } else if (view.ca_installed) {
        view.note = std::string(kNoteCaInstalled);
      } else if (view.proxy_configured) {
        view.note = std::string(kNoteProxyOnly);
      }
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::expected<ToolOutput, std::string> DeviceManager::adb(
    const std::vector<std::string>& arguments) const {
  auto output = runner_->run(tools_.adb->string(), arguments);
  if (!output) return std::unexpected(output.error().message());
  return std::move(*output);
}

std::expected<ToolOutput, std::string> DeviceManager::adb_on(
    const std::string& serial, std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"-s", serial});
  return adb(arguments);
}

std::expected<std::string, std::string> DeviceManager::adb_shell(
    const std::string& serial, const std::vector<std::string>& words) const {
  std::vector<std::string> arguments{"shell"};
  for (const auto& word : words) arguments.push_back(shell_quote(word));
  auto output = adb_on(serial, std::move(arguments));
  if (!output) return std::unexpected(output.error());
  if (!output->success) return std::unexpected(trimmed(output->stderr_text));
  return std::move(output->stdout_text);
}

std::expected<std::string, std::string> DeviceManager::adb_shell_script(
    const std::string& serial, const std::string& line) const {
  auto output = adb_on(serial, {"shell", line});
  if (!output) return std::unexpected(output.error());
  if (!output->success) return std::unexpected(trimmed(output->stderr_text));
  return std::move(output->stdout_text);
}

std::optional<std::string> DeviceManager::read_proxy(const std::string& serial) const {
  auto read = adb_shell(serial, {"settings", "get", "global", "http_proxy"});
  if (!read) return std::nullopt;
  auto value = trimmed(*read);
  if (value.empty() || value == "null" || value == ":0") return std::nullopt;
  return value;
}

}  // namespace tamberlow::capture_devices
