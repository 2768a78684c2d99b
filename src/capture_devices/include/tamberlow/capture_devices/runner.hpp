#pragma once

// How the device tools run: through the platform's CommandRunner, by path with an argument list,
// never through a shell. A device that never answers must not hold the manager's lock (and with
// it every capture stop and exit) for ever, so each run has a time bound.

#include <chrono>

#include "tamberlow/platform/command_runner.hpp"

namespace tamberlow::capture_devices {

using ToolOutput = platform::CommandOutput;
using CommandRunner = platform::CommandRunner;

struct ToolTimeLimits {
  std::chrono::milliseconds per_run{30'000};
  // Waiting for an emulator to come back after its daemon restarted as root.
  std::chrono::milliseconds wait_for_device{60'000};
};

// The system runner of the device tools. Each tool leads a process group of its own; at the
// bound the whole group is killed with SIGKILL and reaped, and the run fails with
// "{program} did not finish within {N} seconds".
class DeviceToolRunner final : public CommandRunner {
 public:
  explicit DeviceToolRunner(ToolTimeLimits limits = {}) : limits_(limits) {}

  std::expected<ToolOutput, platform::PlatformError> run(
      const std::string& program, const std::vector<std::string>& arguments) const override;

 private:
  ToolTimeLimits limits_;
};

}  // namespace tamberlow::capture_devices
