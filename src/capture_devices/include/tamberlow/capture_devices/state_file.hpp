#pragma once

// What capture changed on each simulator and emulator, and what was there before, so that a
// stop, an exit or the next start after a crash can put it back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"

namespace tamberlow::capture_devices {

inline constexpr std::string_view kDeviceStateFile = "capture-devices-state.json";
inline constexpr std::string_view kDeviceStateTemp = ".capture-devices-state.json.tmp";

// The launch-environment values before the first set-up; none for a variable that was unset.
// Its own type because null reads as an empty map, which a plain map member refuses.
struct PreviousProxyEnv : std::map<std::string, std::optional<std::string>> {
  using map::map;
};

struct IosSetupRecord {
  std::string name;
  // Empty while no root certificate has been added.
  std::string fingerprint_sha256;
  common::Timestamp installed_at{};
  std::optional<std::string> applied_proxy;
  std::optional<std::string> applied_interposer;
  PreviousProxyEnv previous_proxy_env;

  friend bool operator==(const IosSetupRecord&, const IosSetupRecord&) = default;
};

struct AndroidRelayPorts {
  std::uint16_t tls_port = 0;
  std::uint16_t http_port = 0;

  friend bool operator==(const AndroidRelayPorts&, const AndroidRelayPorts&) = default;
};

struct AndroidSetupRecord {
  std::string name;
  std::optional<std::string> original_proxy;
  std::string applied_proxy;
  std::optional<std::string> fingerprint_sha256;
  common::Timestamp configured_at{};
  std::optional<AndroidRelayPorts> relay;

  friend bool operator==(const AndroidSetupRecord&, const AndroidSetupRecord&) = default;
};

// Keys in byte order; a repeated key in the file keeps its last value.
using IosRecords = std::map<std::string, IosSetupRecord>;
using AndroidRecords = std::map<std::string, AndroidSetupRecord>;

struct DeviceSetupState {
  // Never checked: whatever was read is written back.
  std::uint32_t version = 1;
  IosRecords ios;
  AndroidRecords android;

  friend bool operator==(const DeviceSetupState&, const DeviceSetupState&) = default;
};

inline constexpr auto json_record(common::json::Tag<IosSetupRecord>) {
  namespace j = common::json;
  using R = IosSetupRecord;
  return j::record<R>("IosSetupRecord", j::required("name", &R::name),
                      j::required("fingerprintSha256", &R::fingerprint_sha256),
                      j::required("installedAt", &R::installed_at),
                      j::optional("appliedProxy", &R::applied_proxy),
                      j::optional("appliedInterposer", &R::applied_interposer),
                      j::defaulted("previousProxyEnv", &R::previous_proxy_env));
}

inline constexpr auto json_record(common::json::Tag<AndroidRelayPorts>) {
  namespace j = common::json;
  using R = AndroidRelayPorts;
  return j::record<R>("AndroidRelayPorts", j::required("tlsPort", &R::tls_port),
                      j::required("httpPort", &R::http_port));
}

inline constexpr auto json_record(common::json::Tag<AndroidSetupRecord>) {
  namespace j = common::json;
  using R = AndroidSetupRecord;
  return j::record<R>("AndroidSetupRecord", j::required("name", &R::name),
                      j::optional("originalProxy", &R::original_proxy),
                      j::required("appliedProxy", &R::applied_proxy),
                      j::optional("fingerprintSha256", &R::fingerprint_sha256),
                      j::required("configuredAt", &R::configured_at),
                      j::optional("relay", &R::relay));
}

inline constexpr auto json_record(common::json::Tag<DeviceSetupState>) {
  namespace j = common::json;
  using R = DeviceSetupState;
  return j::record<R>("DeviceSetupState", j::defaulted("version", &R::version),
                      j::defaulted("ios", &R::ios), j::defaulted("android", &R::android));
}

// The empty state when the file does not exist; else the state, or "could not read capture
// device state: ..." / "capture device state is invalid: ...".
std::expected<DeviceSetupState, std::string> load_device_state(const std::filesystem::path& path);

// Replaces the whole file atomically through the hidden temporary beside it, private (0600)
// from its creation; a failed save leaves the previous file as it was.
std::expected<void, std::string> save_device_state(const std::filesystem::path& path,
                                                   const DeviceSetupState& state);

}  // namespace tamberlow::capture_devices

namespace tamberlow::common::json {

template <>
struct Codec<capture_devices::PreviousProxyEnv> {
  using Base = std::map<std::string, std::optional<std::string>>;
  static Status read(const Value& v, capture_devices::PreviousProxyEnv& out, ReadContext& cx) {
    out.clear();
    if (v.is_null()) return {};
    return json::read<Base>(v, out, cx);
  }
  static void write(Writer& w, const capture_devices::PreviousProxyEnv& env) {
    json::write<Base>(w, env);
  }
};

}  // namespace tamberlow::common::json
