#pragma once

// The simulator routing helper library carried inside the application (built from
// helpers/simulator_routing), written beside the state file for the simulators to load.

#include <cstdint>
#include <span>
#include <string_view>

namespace tamberlow::capture_devices {

// The name the simulators' DYLD_INSERT_LIBRARIES and the state file's appliedInterposer carry.
inline constexpr std::string_view kSimulatorHelperName = "libtamberlow-simulator.dylib";

// The built library's bytes.
std::span<const std::uint8_t> simulator_helper_library();

}  // namespace tamberlow::capture_devices
