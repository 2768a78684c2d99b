#include "tamberlow/system_proxy/state_file.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include "tamberlow/common/atomic_file_steps.hpp"
#include "tamberlow/common/json_pretty.hpp"
#include "tamberlow/common/text.hpp"

namespace tamberlow::system_proxy {
namespace {

using platform::ProxyServerSetting;
using platform::SystemProxyConfiguration;

bool names_endpoint(const ProxyServerSetting& setting, const platform::ProxyEndpoint& endpoint) {
  return setting.host && !setting.host->empty() && setting.port && *setting.port != 0 &&
         *setting.host == endpoint.host && *setting.port == endpoint.port;
}

template <class T>
bool one_of(const T& value, const T& a, const T& b) {
  return value == a || value == b;
}

// An enable, restore or rollback cut short between the platform's writes leaves every setting
// either as the original has it or as the applied configuration does: networksetup sets a
// proxy's server and turns it on in one command, and the bypass list in another; gsettings
// writes each host, port and list on its own, and the mode that turns both proxies on or off.
bool is_interrupted_write(const SystemProxyConfiguration& current, const OwnershipState& state) {
  const auto& original = state.original;
  const auto& applied = state.applied;
  for (auto [got, want, ours] : {std::tuple{&current.http, &original.http, &applied.http},
                                 std::tuple{&current.https, &original.https, &applied.https}}) {
    if (!one_of(got->enabled, want->enabled, ours->enabled) ||
        !one_of(got->authenticated, want->authenticated, ours->authenticated) ||
        !one_of(got->host, want->host, ours->host) || !one_of(got->port, want->port, ours->port))
      return false;
  }
  return one_of(current.network_service, original.network_service, applied.network_service) &&
         one_of(current.bypass, original.bypass, applied.bypass) &&
         one_of(current.auto_proxy_url, original.auto_proxy_url, applied.auto_proxy_url) &&
         one_of(current.auto_discovery, original.auto_discovery, applied.auto_discovery);
}

}  // namespace

std::expected<std::optional<OwnershipState>, std::string> read_state_file(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    if (error == ENOENT) return std::nullopt;
    return std::unexpected("could not read system proxy state: " +
                           std::generic_category().message(error));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return std::unexpected("could not read system proxy state: " +
                           std::generic_category().message(EIO));
  const std::string content = text.str();
  if (!common::is_valid_utf8(content))
    return std::unexpected(
        std::string("could not read system proxy state: stream did not contain valid UTF-8"));
  auto state = common::json::from_text<OwnershipState>(content);
  if (!state) return std::unexpected("system proxy state is invalid: " + state.error().message());
  return std::move(*state);
}

std::expected<void, std::string> write_state_file(const std::filesystem::path& path,
                                                  const OwnershipState& state) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("could not create state directory: " + ec.message());
  }
  const std::string text = common::json::to_pretty_text(state);
  common::AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_path = path.parent_path() / kStateTempName;
  auto written = common::write_file_atomic_steps(path, text, options);
  if (written) return {};
  const std::string reason = written.error().error.message();
  switch (written.error().step) {
    case common::AtomicWriteStep::Sync:
      return std::unexpected("could not sync system proxy state: " + reason);
    case common::AtomicWriteStep::Rename:
    case common::AtomicWriteStep::SyncFolder:
      return std::unexpected("could not finalize system proxy state: " + reason);
    default:
      return std::unexpected("could not write system proxy state: " + reason);
  }
}

void update_state_file(const std::filesystem::path& path, OwnershipState state,
                       OwnershipStatus status, std::optional<std::string> message,
                       common::Timestamp now) {
  state.status = status;
  state.updated_at = now;
  state.last_error = std::move(message);
  (void)write_state_file(path, state);
}

bool configuration_mentions_endpoint(const SystemProxyConfiguration& configuration,
                                     const platform::ProxyEndpoint& endpoint) {
  return names_endpoint(configuration.http, endpoint) ||
         names_endpoint(configuration.https, endpoint);
}

bool configuration_is_ours(const SystemProxyConfiguration& current, const OwnershipState& state) {
  return current.functionally_eq(state.applied) || current.functionally_eq(state.original) ||
         configuration_mentions_endpoint(current, state.endpoint) ||
         is_interrupted_write(current, state);
}

std::optional<common::Timestamp> boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("btime ")) continue;
    try {
      return common::Timestamp(std::chrono::seconds(std::stoll(line.substr(6))));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tamberlow::system_proxy
