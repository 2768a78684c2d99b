#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "tamberlow/platform/process.hpp"
#include "tamberlow/system_proxy/manager.hpp"

namespace tamberlow::system_proxy {
namespace {

constexpr const char* kExternal =
    "proxy changed externally after Tamberlow exited; original settings were not restored";

common::Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void sleep_half_a_second() {
  timespec left{0, 500'000'000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

int run_proxy_watchdog(const std::filesystem::path& state_path,
                       const platform::SystemProxy& proxy) {
  while (true) {
    auto read = read_state_file(state_path);
    if (!read) {
      std::fprintf(stderr, "proxy watchdog state error: %s\n", read.error().c_str());
      return 1;
    }
    if (!*read) return 0;
    OwnershipState state = std::move(**read);
    if (state.status == OwnershipStatus::Restored ||
        state.status == OwnershipStatus::ExternalChange)
      return 0;
    if (platform::process_is_alive(state.pid)) {
      sleep_half_a_second();
      continue;
    }

    const auto& service = state.applied.network_service;
    auto current = service ? proxy.config_for_service(*service) : proxy.current_config();
    if (!current) {
      update_state_file(state_path, std::move(state), OwnershipStatus::RecoveryFailed,
                        "could not read system proxy state", utc_now());
      return 1;
    }
    if (!configuration_is_ours(*current, state)) {
      update_state_file(state_path, std::move(state), OwnershipStatus::ExternalChange, kExternal,
                        utc_now());
      return 0;
    }
    auto restored = proxy.restore(state.original);
    if (!restored) {
      std::string message = "watchdog restore failed: " + restored.error().to_string();
      update_state_file(state_path, std::move(state), OwnershipStatus::RecoveryFailed,
                        std::move(message), utc_now());
      return 1;
    }
    update_state_file(state_path, std::move(state), OwnershipStatus::Restored, std::nullopt,
                      utc_now());
    return 0;
  }
}

}  // namespace tamberlow::system_proxy
