#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/shared_types/settings.hpp"

namespace tamberlow::proxy_core {

// Declaration order is part of the contract.
enum class ProxyState { Stopped, Starting, Running, Stopping, Failed };

// "stopped", "starting", "running", "stopping", "failed".
std::string_view state_text(ProxyState state);

inline constexpr std::string_view kNoteReady =
    "Capture engine is ready. Start capture to proxy traffic.";
inline constexpr std::string_view kNoteIntercepting =
    "Capturing traffic with HTTPS interception enabled.";
inline constexpr std::string_view kNoteTunneling =
    "Capturing traffic. HTTPS CONNECT requests are tunneled without interception.";

// Shown where the settings do not convert into an engine configuration.
inline constexpr std::string_view kInvalidConfigurationAddress = "invalid configuration";

// The engine state shown by the status commands and the bootstrap payload.
struct ProxyStatus {
  ProxyState state = ProxyState::Stopped;
  bool implemented = true;
  // host:port (IPv6 hosts bracketed), or kInvalidConfigurationAddress.
  std::string listen_address;
  std::uint32_t active_connections = 0;
  std::optional<common::Timestamp> started_at;
  std::optional<std::string> last_error;
  std::string note;

  // The status of an engine that is not running. Never fails: settings that do not convert into
  // an engine configuration only change the listen address to kInvalidConfigurationAddress.
  static ProxyStatus stopped(const shared_types::AppSettings& settings);

  friend bool operator==(const ProxyStatus&, const ProxyStatus&) = default;
};

// The seven members in order: state, implemented, listenAddress, activeConnections, startedAt
// (RFC 3339 UTC), lastError, note; absent values as null.
void write_json(common::json::Writer& writer, const ProxyStatus& status);
std::string to_json(const ProxyStatus& status);

}  // namespace tamberlow::proxy_core

namespace tamberlow::common::json {

// Lets records of other components embed the status; it is only ever written.
template <>
struct Codec<proxy_core::ProxyStatus> {
  static constexpr std::string_view expecting = "struct ProxyStatus";
  static void write(Writer& writer, const proxy_core::ProxyStatus& status) {
    proxy_core::write_json(writer, status);
  }
};

}  // namespace tamberlow::common::json
