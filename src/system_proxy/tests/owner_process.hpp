#pragma once

// The test binary's second life as the application that owns the system proxy.

namespace tamberlow::system_proxy::testing {

inline constexpr const char* kOwnerMode = "--test-owner";

void note_watchdog_start();

}  // namespace tamberlow::system_proxy::testing
