#pragma once

// What the MCP server tells an agent for setting up devices: the local CA's fingerprint, and the
// booted simulators and running emulators it finds itself (read-only) joined with the set-up
// records the desktop application saved in the data root.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/mcp_server/catalog.hpp"

namespace tamberlow::mcp_server::mobile {

// The SHA-256 of the certificate in a PEM text as 64 lower-case hex digits: every line that is
// not a "-----" marker, trimmed and joined, decoded as canonical standard base64. None when
// nothing is left or it does not decode.
std::optional<std::string> parse_certificate_fingerprint(std::string_view pem);

// The environment as discovery reads it; none for an unset variable.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

inline constexpr std::chrono::milliseconds kToolTimeLimit{30'000};

// Where discovery looks and how long a tool may take; the process's own environment and the
// 30-second bound unless a test gives others.
struct DiscoveryOptions {
  // Empty: the process environment.
  EnvironmentLookup environment;
  // The server answers one request at a time: a tool that never ends would stop it for good.
  // At the bound the tool's process group is killed.
  std::chrono::milliseconds time_limit = kToolTimeLimit;
};

// The label of a simctl runtime identifier: the part after the last ".", its first "-" a space
// and the others "." ("com.apple.CoreSimulator.SimRuntime.iOS-17-2" gives "iOS 17.2").
std::string simulator_runtime_label(std::string_view identifier);

// Booted, available simulators with a UDID text from `simctl list devices booted --json`, as
// {udid, name, runtime, state} sorted by name (bytes, stable; runtimes in key order before).
// Anything that is not the listing's shape gives an empty array.
Json parse_booted_simulators(std::string_view json);

// The emulators of `adb devices -l` in the state "device", as {serial, name, state} in adb's
// order; the name is the last "model:" field with "_" as spaces, else the serial.
Json parse_adb_emulators(std::string_view output);

// The adb to run: the first regular file of ANDROID_HOME, ANDROID_SDK_ROOT (each joined with
// platform-tools/adb), HOME's Library/Android/sdk and Android/Sdk; else "adb" when one on the
// search path starts with "version" (however it ends, a run cut at the bound included). Only
// absolute roots and search-path entries are tried: a relative one would run a program from the
// agent's working folder.
std::optional<std::string> find_adb(const DiscoveryOptions& options = {});

// The discovery result (Json objects sort their members): iosSupported, androidSupported,
// captureSettings (as given), iosSimulators, androidEmulators, warnings, note. Never fails;
// blocks while the tools run. Reads capture-devices-state.json in the data root and writes
// nothing.
Json discover_devices(const std::filesystem::path& data_root, Json capture_settings,
                      const DiscoveryOptions& options = {});

}  // namespace tamberlow::mcp_server::mobile
