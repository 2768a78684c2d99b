#pragma once

// Every platform tool runs through a CommandRunner, by absolute path with an argument list and
// never through a shell, so that tests put a scripted runner or fake tools in its place.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/platform/error.hpp"

namespace tamberlow::platform {

struct CommandOutput {
  // Invalid UTF-8 replaced by U+FFFD.
  std::string stdout_text;
  std::string stderr_text;
  // A normal exit with status 0; a tool killed by a signal is not successful.
  bool success = false;

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// Shared by its users and used from several threads at once.
class CommandRunner {
 public:
  virtual ~CommandRunner();
  // Fails with CommandFailed "{program} could not run: {reason}" when the tool cannot be
  // started or waited for.
  virtual std::expected<CommandOutput, PlatformError> run(
      const std::string& program, const std::vector<std::string>& arguments) const = 0;
};

// Runs the tool and answers its output when it exits successfully; otherwise CommandFailed
// "{name} {arguments joined by spaces} failed: {standard error, trimmed}". A runner error is
// returned unchanged.
std::expected<CommandOutput, PlatformError> run_expecting_success(
    const CommandRunner& runner, const std::string& program,
    const std::vector<std::string>& arguments, std::string_view name);

// Runs the real tools; stateless.
class SystemCommandRunner final : public CommandRunner {
 public:
  std::expected<CommandOutput, PlatformError> run(
      const std::string& program, const std::vector<std::string>& arguments) const override;
};

}  // namespace tamberlow::platform
