#include "tamberlow/capture_devices/runner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tamberlow/common/json.hpp"
#include "tamberlow/platform/process.hpp"

namespace tamberlow::capture_devices {

std::expected<ToolOutput, platform::PlatformError> DeviceToolRunner::run(
    const std::string& program, const std::vector<std::string>& arguments) const {
  const bool waits = std::ranges::find(arguments, "wait-for-device") != arguments.end();
  const auto limit = waits ? limits_.wait_for_device : limits_.per_run;
  auto result =
      platform::run_process(program, arguments, {.time_limit = limit, .own_process_group = true});
  if (!result) {
    return std::unexpected(platform::PlatformError::command_failed(
        fmt::format("{} could not run: {}", program, result.error().message())));
  }
  if (result->timed_out) {
    const double seconds = std::chrono::duration<double>(limit).count();
    return std::unexpected(platform::PlatformError::command_failed(
        fmt::format("{} did not finish within {:g} seconds", program, seconds)));
  }
  return ToolOutput{
      .stdout_text = common::json::to_valid_utf8(result->stdout_bytes),
      .stderr_text = common::json::to_valid_utf8(result->stderr_bytes),
      .success = result->exited_successfully(),
  };
}

}  // namespace tamberlow::capture_devices
