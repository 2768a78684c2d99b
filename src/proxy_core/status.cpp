#include "tamberlow/proxy_core/status.hpp"

#include "tamberlow/proxy_core/config.hpp"
#include "tamberlow/proxy_core/target.hpp"

namespace tamberlow::proxy_core {

std::string_view state_text(ProxyState state) {
  switch (state) {
    case ProxyState::Stopped:
      return "stopped";
    case ProxyState::Starting:
      return "starting";
    case ProxyState::Running:
      return "running";
    case ProxyState::Stopping:
      return "stopping";
    case ProxyState::Failed:
      return "failed";
  }
  return "failed";
}

ProxyStatus ProxyStatus::stopped(const shared_types::AppSettings& settings) {
  ProxyStatus status;
  const auto config = ProxyEngineConfig::try_from(settings);
  status.listen_address = config ? join_host_port(config->listen_host, config->listen_port)
                                 : std::string(kInvalidConfigurationAddress);
  status.note = kNoteReady;
  return status;
}

void write_json(common::json::Writer& writer, const ProxyStatus& status) {
  writer.begin_object();
  writer.key("state");
  writer.string(state_text(status.state));
  writer.key("implemented");
  writer.boolean(status.implemented);
  writer.key("listenAddress");
  writer.string(status.listen_address);
  writer.key("activeConnections");
  writer.unsigned_integer(status.active_connections);
  writer.key("startedAt");
  if (status.started_at) {
    writer.string(common::format_json_time(*status.started_at));
  } else {
    writer.null();
  }
  writer.key("lastError");
  if (status.last_error) {
    writer.string(*status.last_error);
  } else {
    writer.null();
  }
  writer.key("note");
  writer.string(status.note);
  writer.end_object();
}

std::string to_json(const ProxyStatus& status) {
  std::string out;
  common::json::Writer writer(out);
  write_json(writer, status);
  return out;
}

}  // namespace tamberlow::proxy_core
