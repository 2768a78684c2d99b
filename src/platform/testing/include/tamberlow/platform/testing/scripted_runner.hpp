#pragma once

// A CommandRunner that answers scripted commands and records every run, for the parsers and
// the exact command sequences of the platform layers.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tamberlow/platform/command_runner.hpp"

namespace tamberlow::platform::testing {

struct Command {
  std::string program;
  std::vector<std::string> arguments;

  friend bool operator==(const Command&, const Command&) = default;
  friend auto operator<=>(const Command&, const Command&) = default;
};

// "program arg1 arg2", for failure messages.
std::string to_string(const Command& command);

class ScriptedCommandRunner final : public CommandRunner {
 public:
  using Reply = std::expected<CommandOutput, PlatformError>;

  static CommandOutput ok(std::string stdout_text = {});
  static CommandOutput failed(std::string stderr_text);

  // Answers the command with `reply`. Replies added for one command are given in order and the
  // last one is given again from then on.
  void on(Command command, Reply reply);

  // A command nobody scripted fails with CommandFailed "unscripted command: ...".
  std::expected<CommandOutput, PlatformError> run(
      const std::string& program, const std::vector<std::string>& arguments) const override;

  std::vector<Command> calls() const;
  void clear_calls();

 private:
  mutable std::mutex mutex_;
  mutable std::map<Command, std::vector<Reply>> replies_;
  mutable std::vector<Command> calls_;
};

}  // namespace tamberlow::platform::testing
