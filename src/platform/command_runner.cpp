#include "tamberlow/platform/command_runner.hpp"

#include <fmt/format.h>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/platform/process.hpp"

namespace tamberlow::platform {

CommandRunner::~CommandRunner() = default;

std::expected<CommandOutput, PlatformError> run_expecting_success(
    const CommandRunner& runner, const std::string& program,
    const std::vector<std::string>& arguments, std::string_view name) {
  auto output = runner.run(program, arguments);
  if (!output) return std::unexpected(output.error());
  if (output->success) return std::move(*output);
  return std::unexpected(PlatformError::command_failed(
      fmt::format("{} {} failed: {}", name, fmt::join(arguments, " "),
                  common::trim_unicode_whitespace(output->stderr_text))));
}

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
