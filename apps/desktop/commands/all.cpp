#include "tamberlow/commands/all.hpp"

#include "tamberlow/commands/ai.hpp"
#include "tamberlow/commands/capture.hpp"
#include "tamberlow/commands/capture_devices.hpp"
#include "tamberlow/commands/capture_integrations.hpp"
#include "tamberlow/commands/certificates.hpp"
#include "tamberlow/commands/maintenance.hpp"
#include "tamberlow/commands/mcp.hpp"
#include "tamberlow/commands/rule_commands.hpp"
#include "tamberlow/commands/script_commands.hpp"
#include "tamberlow/commands/settings.hpp"
#include "tamberlow/commands/status.hpp"
#include "tamberlow/commands/system_proxy.hpp"
#include "tamberlow/commands/updates.hpp"

namespace tamberlow::commands {

// One line per area, each calling that area's register_<area>_commands.
void register_all_commands(ipc::CommandRegistry& registry) {
  register_traffic_list_commands(registry);
  register_session_commands(registry);
  register_exchange_commands(registry);
  register_websocket_commands(registry);
  register_rule_commands(registry);
  register_breakpoint_commands(registry);
  register_interceptor_commands(registry);
  register_script_commands(registry);
  register_har_commands(registry);
  register_capture_commands(registry, std::make_shared<SystemIntegrations>());
  register_settings_commands(registry);
  register_certificate_commands(registry);
  register_system_proxy_commands(registry);
  register_capture_device_commands(registry);
  register_status_commands(registry);
  register_maintenance_commands(registry);
  register_composer_commands(registry);
  register_composer_library_commands(registry);
  register_composer_workspace_commands(registry);
  register_ai_commands(registry);
  register_mcp_commands(registry);
  register_update_commands(registry);
}

}  // namespace tamberlow::commands
