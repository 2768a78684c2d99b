#pragma once

// Records the system-proxy tests share: the fake's default Wi-Fi service as a snapshot, what
// this application applies over it, and an ownership state of both.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberlow/common/version.hpp"
#include "tamberlow/system_proxy/state_file.hpp"

namespace tamberlow::system_proxy::testing {

inline constexpr common::Timestamp kCreated{std::chrono::seconds{1'893'456'000}};

// The fake tools' default Wi-Fi service, as read.
inline platform::SystemProxyConfiguration wifi_original() {
  return {.network_service = "Wi-Fi",
          .http = {false, "proxy.corp.test", 3128},
          .https = {false, "proxy.corp.test", 3129},
          .bypass = {"*.local", "169.254/16"},
          .captured_at = kCreated,
          .platform_data = nlohmann::ordered_json{{"tool", "networksetup"}}};
}

inline OwnershipState make_state(std::uint32_t pid, OwnershipStatus status,
                                 std::uint16_t port = 9090) {
  const platform::ProxyEndpoint endpoint{"127.0.0.1", port};
  auto original = wifi_original();
  auto applied = original.with_endpoint(endpoint, kCreated);
  return {.version = 1,
          .owner_token = "6f1c2b9e-4a8d-4f3e-9c1a-2b3c4d5e6f70",
          .pid = pid,
          .status = status,
          .created_at = kCreated,
          .updated_at = kCreated,
          .endpoint = endpoint,
          .original = original,
          .applied = *applied,
          .watchdog_pid = std::nullopt,
          .last_error = std::nullopt};
}

// A private folder, removed again.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "system-proxy-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class T>
T wait_for(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace tamberlow::system_proxy::testing
