#include "tamberlow/platform/command_runner.hpp"

#include <fmt/format.h>

#include "tamberlow/common/json.hpp"
#include "tamberlow/platform/process.hpp"

namespace tamberlow::platform {

CommandRunner::~CommandRunner() = default;

std::expected<CommandOutput, PlatformError> SystemCommandRunner::run(
    const std::string& program, const std::vector<std::string>& arguments) const {
  auto result = run_process(program, arguments);
  if (!result) {
    return std::unexpected(PlatformError::command_failed(
        fmt::format("{} could not run: {}", program, result.error().message())));
  }
  return CommandOutput{
      .stdout_text = common::json::to_valid_utf8(result->stdout_bytes),
      .stderr_text = common::json::to_valid_utf8(result->stderr_bytes),
      .success = result->exited_successfully(),
  };
}

}  // namespace tamberlow::platform
