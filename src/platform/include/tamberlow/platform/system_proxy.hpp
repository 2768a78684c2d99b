#pragma once

// The system-proxy takeover as start-up and exit see it. This build has no platform layer that
// changes the system proxy, so nothing here ever takes it over; the manager still finds and
// reports an ownership record that another build left in the data root.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tamberlow/platform/proxy_model.hpp"
#include "tamberlow/traffic_storage/paths.hpp"

namespace tamberlow::platform {

inline constexpr std::string_view kSystemProxyStateFile = "system-proxy-state.json";

struct SystemProxyStatus {
  bool supported = false;
  std::optional<std::string> active_service;
  // An ownership record exists.
  bool owned = false;
  bool external_change = false;
  // Absent when the current configuration cannot be read.
  std::optional<ProxyServerSetting> current_http;
};

enum class RestoreOutcome { NothingToRestore, Restored, ChangedExternally };

struct SystemProxyError {
  std::string message;
};

// Shared by the application state, start-up and exit. The operations are virtual so that tests
// can script their outcomes.
class SystemProxyManager {
 public:
  // Touches nothing on disk.
  static std::shared_ptr<SystemProxyManager> create(const traffic_storage::DataPaths& paths);
  virtual ~SystemProxyManager();

  // Nothing when no ownership record was left; else the outcome sentence, or the error of the
  // check itself.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, SystemProxyError>>
  recover_on_startup();
  // Never fails: problems are reported inside the status.
  virtual boost::asio::awaitable<SystemProxyStatus> status();
  virtual boost::asio::awaitable<std::expected<RestoreOutcome, SystemProxyError>> restore();

  const std::filesystem::path& state_file() const { return state_file_; }

 protected:
  explicit SystemProxyManager(std::filesystem::path state_file)
      : state_file_(std::move(state_file)) {}

 private:
  std::filesystem::path state_file_;
};

}  // namespace tamberlow::platform
