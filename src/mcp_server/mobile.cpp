#include "tamberlow/mcp_server/mobile.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <ranges>
#include <sstream>
#include <system_error>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/platform/process.hpp"

namespace tamberlow::mcp_server::mobile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStateFile = "capture-devices-state.json";
constexpr std::string_view kNote =
    "Read-only discovery. To route booted simulators/emulators through Tamberlow, keep capture "
    "running and approve configure_capture_devices from the MCP approvals page.";

std::optional<std::string> lookup(const DiscoveryOptions& options, const char* name) {
  if (options.environment) return options.environment(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The program of that name in the first absolute search-path entry that holds it as a regular
// file the process may run; empty, relative and missing entries are passed over.
std::optional<std::string> search_path(const DiscoveryOptions& options, std::string_view name) {
  auto path = lookup(options, "PATH");
  if (!path) return std::nullopt;
  for (auto entry : std::views::split(std::string_view(*path), ':')) {
    const std::string_view folder(entry.begin(), entry.end());
    if (!folder.starts_with('/')) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// One tool run: it could not start (`start_error`), it was cut at the bound, or it ended.
struct ToolRun {
  std::optional<std::string> start_error;
  bool timed_out = false;
  bool success = false;
  std::string stdout_text;
  std::string stderr_text;
};

ToolRun run_tool(const std::optional<std::string>& program, const std::vector<std::string>& args,
                 const DiscoveryOptions& options) {
  ToolRun run;
  if (!program) {
    run.start_error = std::make_error_code(std::errc::no_such_file_or_directory).message();
    return run;
  }
  // Standard input is the null device: the server's own is the agent's stream of messages.
  auto result = platform::run_process(
      *program, args, {.time_limit = options.time_limit, .own_process_group = true});
  if (!result) {
    run.start_error = result.error().message();
    return run;
  }
  run.timed_out = result->timed_out;
  run.success = !run.timed_out && result->exited_successfully();
  run.stdout_text = common::json::to_valid_utf8(result->stdout_bytes);
  run.stderr_text = common::json::to_valid_utf8(result->stderr_bytes);
  return run;
}

// What a failed run tells: its trimmed standard error, or that it was cut at the bound.
std::string failure_text(const ToolRun& run, std::string_view program,
                         const DiscoveryOptions& options) {
  if (run.timed_out) {
    const double seconds = std::chrono::duration<double>(options.time_limit).count();
    return fmt::format("{} did not finish within {:g} seconds", program, seconds);
  }
  return std::string(common::trim_unicode_whitespace(run.stderr_text));
}

Json text_or_null(const Json& record, const char* name) {
  if (!record.is_object()) return nullptr;
  auto found = record.find(name);
  if (found == record.end() || !found->is_string()) return nullptr;
  return *found;
}

bool is_text(const Json& record, const char* name) {
  return text_or_null(record, name).is_string();
}

Json unrecorded() {
  return Json{{"recorded", false}, {"proxyConfigured", false}};
}

Json simulator_setup(const Json& records, const std::string& udid) {
  if (!records.is_object() || !records.contains(udid)) return unrecorded();
  const Json& record = records.at(udid);
  return Json{
      {"recorded", true},
      {"name", text_or_null(record, "name")},
      {"caFingerprintSha256", text_or_null(record, "fingerprintSha256")},
      {"installedAt", text_or_null(record, "installedAt")},
      {"proxyConfigured", is_text(record, "appliedProxy") || is_text(record, "appliedInterposer")},
      {"interposerApplied", is_text(record, "appliedInterposer")},
  };
}

Json emulator_setup(const Json& records, const std::string& serial) {
  if (!records.is_object() || !records.contains(serial)) return unrecorded();
  const Json& record = records.at(serial);
  bool relay = false;
  if (record.is_object()) {
    auto found = record.find("relay");
    relay = found != record.end() && !found->is_null();
  }
  return Json{
      {"recorded", true},
      {"name", text_or_null(record, "name")},
      {"appliedProxy", text_or_null(record, "appliedProxy")},
      {"originalProxy", text_or_null(record, "originalProxy")},
      {"caFingerprintSha256", text_or_null(record, "fingerprintSha256")},
      {"proxyConfigured", is_text(record, "appliedProxy")},
      {"transparentRoutingConfigured", relay},
  };
}

// The saved state as plain JSON; an empty object when it cannot be read or parsed.
Json read_state(const fs::path& data_root) {
  std::ifstream in(data_root / kStateFile, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Json::object();
  auto parsed = common::json::parse_dynamic(text.str());
  if (!parsed || !parsed->is_object()) return Json::object();
  return Json(*parsed);
}

Json member_object(const Json& state, const char* name) {
  auto found = state.find(name);
  if (found == state.end() || !found->is_object()) return Json::object();
  return *found;
}

}  // namespace

std::string simulator_runtime_label(std::string_view identifier) {
  const auto dot = identifier.rfind('.');
  std::string label(dot == std::string_view::npos ? identifier : identifier.substr(dot + 1));
  if (const auto dash = label.find('-'); dash != std::string::npos) {
    label[dash] = ' ';
    std::ranges::replace(label, '-', '.');
  }
  return label;
}

Json parse_booted_simulators(std::string_view json) {
  Json entries = Json::array();
  auto parsed = common::json::parse_dynamic(json);
  if (!parsed || !parsed->is_object()) return entries;
  auto devices = parsed->find("devices");
  if (devices == parsed->end() || !devices->is_object()) return entries;
  // A sorted object: its members come in byte order of the runtime identifiers.
  const Json runtimes(*devices);
  for (const auto& [runtime, list] : runtimes.items()) {
    if (!list.is_array()) continue;
    for (const auto& device : list) {
      if (!device.is_object()) continue;
      auto state = device.find("state");
      if (state == device.end() || *state != "Booted") continue;
      auto available = device.find("isAvailable");
      if (available != device.end() && available->is_boolean() && !available->get<bool>()) {
        continue;
      }
      auto udid = device.find("udid");
      if (udid == device.end() || !udid->is_string()) continue;
      auto name = device.find("name");
      const bool named = name != device.end() && name->is_string();
      entries.push_back(Json{{"udid", Json(*udid)},
                             {"name", named ? Json(*name) : Json(*udid)},
                             {"runtime", simulator_runtime_label(runtime)},
                             {"state", "Booted"}});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return entries;
}

Json parse_adb_emulators(std::string_view output) {
  Json entries = Json::array();
  for (auto piece : std::views::split(output, '\n')) {
    std::string_view line(piece.begin(), piece.end());
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = common::trim_unicode_whitespace(line);
    if (line.empty() || line.starts_with("List of devices") || line.starts_with('*') ||
        line.starts_with("adb")) {
      continue;
    }
    std::vector<std::string_view> fields;
    constexpr std::string_view kSpace = " \t\v\f\r\n";
    for (auto start = line.find_first_not_of(kSpace); start != std::string_view::npos;
         start = line.find_first_not_of(kSpace, start)) {
      const auto end = std::min(line.find_first_of(kSpace, start), line.size());
      fields.push_back(line.substr(start, end - start));
      start = end;
    }
    if (fields.size() < 2) continue;
    const std::string_view serial = fields[0];
    if (serial.size() < 9 || !serial.starts_with("emulator-") || fields[1] != "device") continue;
    std::string name(serial);
    for (const auto field : fields | std::views::drop(2)) {
      if (!field.starts_with("model:")) continue;
      name = std::string(field.substr(6));
      std::ranges::replace(name, '_', ' ');
    }
    entries.push_back(Json{{"serial", std::string(serial)}, {"name", name}, {"state", "device"}});
  }
  return entries;
}

std::optional<std::string> find_adb(const DiscoveryOptions& options) {
  std::vector<fs::path> candidates;
  for (const char* variable : {"ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
    if (auto root = lookup(options, variable); root && root->starts_with('/')) {
      candidates.push_back(fs::path(*root) / "platform-tools" / "adb");
    }
  }
  if (auto home = lookup(options, "HOME"); home && home->starts_with('/')) {
    candidates.push_back(fs::path(*home) / "Library/Android/sdk/platform-tools" / "adb");
    candidates.push_back(fs::path(*home) / "Android/Sdk/platform-tools" / "adb");
  }
  for (const auto& candidate : candidates) {
    if (regular_file(candidate)) return candidate.string();
  }
  const ToolRun version = run_tool(search_path(options, "adb"), {"version"}, options);
  if (version.start_error) return std::nullopt;
  return std::string("adb");
}

Json discover_devices(const fs::path& data_root, Json capture_settings,
                      const DiscoveryOptions& options) {
  const Json state = read_state(data_root);
  const Json ios_records = member_object(state, "ios");
  const Json android_records = member_object(state, "android");
  Json warnings = Json::array();

  Json simulators = Json::array();
  const ToolRun simctl = run_tool(search_path(options, "xcrun"),
                                  {"simctl", "list", "devices", "booted", "--json"}, options);
  if (simctl.start_error) {
    warnings.push_back("iOS Simulator discovery unavailable (xcrun): " + *simctl.start_error);
  } else if (!simctl.success) {
    warnings.push_back("iOS Simulator discovery failed: " + failure_text(simctl, "xcrun", options));
  } else {
    simulators = parse_booted_simulators(simctl.stdout_text);
  }
  for (auto& simulator : simulators) {
    simulator["setup"] = simulator_setup(ios_records, simulator["udid"].get<std::string>());
  }

  Json emulators = Json::array();
  // Looked up once: a second look could run a hanging "adb version" again.
  const auto adb = find_adb(options);
  if (!adb) {
    warnings.push_back("Android Emulator discovery unavailable (adb was not found).");
  } else {
    // "adb" alone is the one on the search path.
    const auto program = *adb == "adb" ? search_path(options, "adb") : adb;
    const ToolRun listing = run_tool(program, {"devices", "-l"}, options);
    if (listing.start_error) {
      warnings.push_back(fmt::format("Android Emulator discovery unavailable ({}): {}", *adb,
                                     *listing.start_error));
    } else if (!listing.success) {
      warnings.push_back("Android Emulator discovery failed: " +
                         failure_text(listing, "adb", options));
    } else {
      emulators = parse_adb_emulators(listing.stdout_text);
    }
  }
  for (auto& emulator : emulators) {
    emulator["setup"] = emulator_setup(android_records, emulator["serial"].get<std::string>());
  }

  return Json{
      {"iosSupported", true},
      {"androidSupported", adb.has_value()},
      {"captureSettings", std::move(capture_settings)},
      {"iosSimulators", std::move(simulators)},
      {"androidEmulators", std::move(emulators)},
      {"warnings", std::move(warnings)},
      {"note", kNote},
  };
}

}  // namespace tamberlow::mcp_server::mobile
