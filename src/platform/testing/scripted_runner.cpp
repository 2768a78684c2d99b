#include "tamberlow/platform/testing/scripted_runner.hpp"

#include <fmt/format.h>

namespace tamberlow::platform::testing {

std::string to_string(const Command& command) {
  if (command.arguments.empty()) return command.program;
  return fmt::format("{} {}", command.program, fmt::join(command.arguments, " "));
}

CommandOutput ScriptedCommandRunner::ok(std::string stdout_text) {
  return {.stdout_text = std::move(stdout_text), .stderr_text = {}, .success = true};
}

CommandOutput ScriptedCommandRunner::failed(std::string stderr_text) {
  return {.stdout_text = {}, .stderr_text = std::move(stderr_text), .success = false};
}

void ScriptedCommandRunner::on(Command command, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(command)].push_back(std::move(reply));
}

std::expected<CommandOutput, PlatformError> ScriptedCommandRunner::run(
    const std::string& program, const std::vector<std::string>& arguments) const {
  std::lock_guard lock(mutex_);
  Command command{program, arguments};
  calls_.push_back(command);
  auto found = replies_.find(command);
  if (found == replies_.end() || found->second.empty())
    return std::unexpected(
        PlatformError::command_failed("unscripted command: " + to_string(command)));
  auto& queue = found->second;
  Reply reply = queue.front();
  if (queue.size() > 1) queue.erase(queue.begin());
  return reply;
}

std::vector<Command> ScriptedCommandRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedCommandRunner::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace tamberlow::platform::testing
