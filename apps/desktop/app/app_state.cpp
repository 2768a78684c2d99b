#include "tamberlow/desktop/app_state.hpp"

#include "tamberlow/common/text.hpp"
#include "tamberlow/common/version.hpp"

namespace tamberlow::desktop {
namespace {

namespace asio = boost::asio;

std::string display(const std::filesystem::path& path) {
  return common::lossy_utf8(path.native());
}

AppInfo make_info(const traffic_storage::DataPaths& paths,
                  const std::filesystem::path& log_directory) {
  return AppInfo{
      .name = "Tamberlow",
      .version = std::string(common::version()),
      .company = "Oxbrindle IT Solutions",
      .tagline = "Network debugging, MCP & AI",
      .platform = std::string(build_platform()),
      .architecture = std::string(build_architecture()),
      .data_directory = display(paths.root),
      .database_path = display(paths.database_file()),
      .log_directory = display(log_directory),
  };
}

}  // namespace

std::string_view build_platform() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

AppState::AppState(StartupResults results, StateServices services)
    : log_guard_(std::move(results.log_guard)),
      services_(std::move(services)),
      storage(results.storage),
      settings(results.settings),
      app_info(make_info(results.paths, results.log_directory)),
      ca(std::make_shared<common::PoisonMutex<tls_interceptor::CertificateAuthority>>(
          std::move(results.ca))),
      rules(std::make_shared<traffic_rules::SharedRules>(std::move(results.rules))),
      scripts(std::make_shared<proxy_core::SharedValue<std::vector<scripting::UserScript>>>(
          std::move(results.scripts))),
      script_shared_state(std::make_shared<proxy_core::SharedValue<nlohmann::json>>(
          std::move(results.script_shared_state))),
      script_console(
          std::make_shared<scripting::ScriptConsole>(scripting::ScriptConsole::kDefaultCapacity)),
      script_pool(std::move(results.script_pool)),
      breakpoints(std::move(results.breakpoints)),
      interceptor(std::move(results.interceptor)),
      composer(std::move(results.composer)),
      network(std::make_shared<proxy_core::SharedThrottle>(results.settings.network)),
      ai_settings(std::make_shared<common::AsyncRwLocked<ai_debugger::AiSettings>>(
          std::move(results.ai_settings))),
      system_proxy(std::move(results.system_proxy)),
      devices(std::move(results.devices)),
      android_bridge(results.android_bridge ? std::move(results.android_bridge)
                                            : std::make_shared<android_bridge::AndroidBridge>()),
      paths(results.paths),
      cleanup(std::make_shared<traffic_storage::cleanup::CleanupCoordinator>(
          results.storage, *services_.blocking, *services_.clock, *services_.events,
          [this]() -> asio::awaitable<traffic_storage::cleanup::CleanupLimits> {
            auto current = co_await settings.read();
            co_return traffic_storage::cleanup::CleanupLimits{
                .retention_days = current->capture.retention_days,
                .storage_limit_bytes = current->capture.storage_limit_bytes};
          })),
      started_at(services_.clock->now()) {}

std::expected<tls_interceptor::CertificateAuthority, std::string>
AppState::certificate_authority() {
  auto copy =
      ca->with([](const tls_interceptor::CertificateAuthority& current) { return current; });
  if (!copy) return std::unexpected(std::string(kCaPoisoned));
  return std::move(*copy);
}

std::expected<void, std::string> AppState::replace_certificate_authority(
    tls_interceptor::CertificateAuthority next) {
  auto replaced =
      ca->with([&](tls_interceptor::CertificateAuthority& current) { current = std::move(next); });
  if (!replaced) return std::unexpected(std::string(kCaPoisoned));
  return {};
}

asio::awaitable<proxy_core::ProxyStatus> AppState::proxy_status(
    const shared_types::AppSettings& current) {
  auto slot = co_await proxy_engine.lock();
  if (slot->has_value()) co_return (*slot)->status();
  co_return proxy_core::ProxyStatus::stopped(current);
}

asio::awaitable<std::expected<traffic_storage::CleanupResult, traffic_storage::StorageError>>
AppState::run_retention_cleanup() {
  co_return co_await cleanup->run();
}

asio::awaitable<void> AppState::run_retention_loop() {
  co_await cleanup->run_retention_loop(kMaintenanceLogTarget);
}

void AppState::stop_workers() {
  // A cleanup run on the pool would otherwise hold the quit until it finished.
  if (cleanup) cleanup->stop();
  services_.blocking->stop();
  if (composer) composer->stop();
  // A task parked on the stopped loop may still hold this state at exit; the engines must not
  // outlive the script library, which ends with the process.
  if (script_pool) script_pool->stop();
}

void AppState::release_log_guard() {
  std::lock_guard lock(log_guard_mutex_);
  log_guard_.release();
}

}  // namespace tamberlow::desktop

namespace tamberlow::common::json {

void Codec<desktop::AppInfo>::write(Writer& writer, const desktop::AppInfo& info) {
  writer.begin_object();
  const std::pair<std::string_view, const std::string*> members[] = {
      {"name", &info.name},
      {"version", &info.version},
      {"company", &info.company},
      {"tagline", &info.tagline},
      {"platform", &info.platform},
      {"architecture", &info.architecture},
      {"dataDirectory", &info.data_directory},
      {"databasePath", &info.database_path},
      {"logDirectory", &info.log_directory},
  };
  for (const auto& [key, value] : members) {
    writer.key(key);
    writer.string(*value);
  }
  writer.end_object();
}

}  // namespace tamberlow::common::json
