#pragma once

// The test binary's second life as the application that owns the system proxy.

#include <memory>

#include "tamberlow/platform/proxy_model.hpp"

namespace tamberlow::system_proxy::testing {

inline constexpr const char* kOwnerMode = "--test-owner";

void note_watchdog_start();

// The platform layer of the tests' owners and watchdogs: the gsettings wrapper over a keyfile
// store while TAMBERLOW_FAKE_GSETTINGS is set, else the fake macOS tools.
std::shared_ptr<const platform::SystemProxy> fake_platform();

}  // namespace tamberlow::system_proxy::testing
