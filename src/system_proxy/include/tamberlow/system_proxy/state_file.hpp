#pragma once

// The ownership state file: written before the application touches the system proxy, so that
// the watchdog and the next start can always put the user's settings back.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/platform/proxy_model.hpp"

namespace tamberlow::system_proxy {

inline constexpr std::string_view kStateFileName = "system-proxy-state.json";
inline constexpr std::string_view kStateTempName = ".system-proxy-state.json.tmp";

// Declaration order is part of the contract.
enum class OwnershipStatus { Applying, Active, Restored, ExternalChange, RecoveryFailed };

struct OwnershipState {
  std::uint32_t version = 1;
  std::string owner_token;
  std::uint32_t pid = 0;
  OwnershipStatus status = OwnershipStatus::Applying;
  common::Timestamp created_at{};
  common::Timestamp updated_at{};
  platform::ProxyEndpoint endpoint;
  platform::SystemProxyConfiguration original;
  platform::SystemProxyConfiguration applied;
  std::optional<std::uint32_t> watchdog_pid;
  std::optional<std::string> last_error;

  friend bool operator==(const OwnershipState&, const OwnershipState&) = default;
};

inline constexpr auto json_enum(common::json::Tag<OwnershipStatus>) {
  namespace j = common::json;
  return j::enumeration("OwnershipStatus", j::unit(OwnershipStatus::Applying, "applying"),
                        j::unit(OwnershipStatus::Active, "active"),
                        j::unit(OwnershipStatus::Restored, "restored"),
                        j::unit(OwnershipStatus::ExternalChange, "external_change"),
                        j::unit(OwnershipStatus::RecoveryFailed, "recovery_failed"));
}

inline constexpr auto json_record(common::json::Tag<OwnershipState>) {
  namespace j = common::json;
  using S = OwnershipState;
  return j::record<S>(
      "OwnershipState", j::required("version", &S::version),
      j::required("ownerToken", &S::owner_token), j::required("pid", &S::pid),
      j::required("status", &S::status), j::required("createdAt", &S::created_at),
      j::required("updatedAt", &S::updated_at), j::required("endpoint", &S::endpoint),
      j::required("original", &S::original), j::required("applied", &S::applied),
      j::optional("watchdogPid", &S::watchdog_pid), j::optional("lastError", &S::last_error));
}

// None when the file does not exist; else the state, or the message of why it cannot be had.
std::expected<std::optional<OwnershipState>, std::string> read_state_file(
    const std::filesystem::path& path);

// Replaces the file atomically (the fixed hidden temporary beside it, mode 0600, renamed over
// the target, folder synced): a reader sees the old state or the new one, never no file.
std::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                  const OwnershipState& state);

// The watchdog's outcome: status, updatedAt = now, lastError = message; a failed write is
// ignored, as nothing is left to report it to.
void update_state_file(const std::filesystem::path& path, OwnershipState state,
                       OwnershipStatus status, std::optional<std::string> message,
                       common::Timestamp now);

// Whether either proxy names the endpoint (host byte for byte, port), on or off.
bool configuration_mentions_endpoint(const platform::SystemProxyConfiguration& configuration,
                                     const platform::ProxyEndpoint& endpoint);

// Whether the live configuration is still this application's to put back: what it applied,
// the original, one that names its endpoint, or a write of either cut short (every setting the
// original's or the applied one's).
bool configuration_is_ours(const platform::SystemProxyConfiguration& current,
                           const OwnershipState& state);

// When this machine booted, from /proc/stat; none when that cannot be read.
std::optional<common::Timestamp> boot_time();

}  // namespace tamberlow::system_proxy
