#pragma once

// The interface's start-up payload, the runtime health and the proxy status.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/commands/certificates.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/desktop/app_state.hpp"
#include "tamberlow/ipc/registry.hpp"
#include "tamberlow/proxy_core/status.hpp"
#include "tamberlow/shared_types/settings.hpp"
#include "tamberlow/system_proxy/manager.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/stats.hpp"

namespace tamberlow::commands {

inline constexpr std::string_view kStatusLog = "tamberlow_desktop_lib::commands::status";

// Members in this order.
struct BootstrapPayload {
  desktop::AppInfo app;
  shared_types::AppSettings settings;
  proxy_core::ProxyStatus proxy;
  traffic_storage::StorageStats storage;
  // Newest first, at most 100.
  std::vector<traffic_storage::Session> sessions;
  CertificateStatus certificate_authority;
  system_proxy::SystemProxyStatus system_proxy;
};

// Compact, each member written by its record's own writer.
std::string to_json(const BootstrapPayload& payload);

struct RuntimeHealth {
  // "stopped", "starting", "running", "stopping" or "failed".
  std::string proxy_state;
  bool implemented = true;
  std::uint64_t uptime_seconds = 0;
};

inline constexpr auto json_record(common::json::Tag<RuntimeHealth>) {
  namespace j = common::json;
  return j::record<RuntimeHealth>("RuntimeHealth",
                                  j::required("proxyState", &RuntimeHealth::proxy_state),
                                  j::required("implemented", &RuntimeHealth::implemented),
                                  j::required("uptimeSeconds", &RuntimeHealth::uptime_seconds));
}

// get_bootstrap, get_runtime_health and get_proxy_status.
void register_status_commands(ipc::CommandRegistry& registry);

}  // namespace tamberlow::commands
