#pragma once

// Starting tools from this many-threaded process. posix_spawn, never fork: a forked child of a
// threaded process can hang on a lock another thread held at the fork. The child inherits only
// its standard descriptors: Asio creates sockets without close-on-exec, so a tool, or a daemon it
// leaves behind, would otherwise keep the proxy listener open after the application closed it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tamberlow::platform {

struct SpawnOptions {
  // Descriptors the child gets as standard output and error; -1 is the null device. Standard
  // input is always the null device.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child leads a process group of its own, so that it and what it starts can be killed
  // together.
  bool own_process_group = false;
  // The child's argv[0]; empty: the program path.
  std::string argv0;
};

// Starts `program` (a path, not searched in PATH) with `arguments` after argv[0], inheriting the
// environment and working folder.
std::expected<pid_t, std::error_code> spawn_process(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const SpawnOptions& options = {});

// waitpid retried while interrupted. Returns the wait status.
std::expected<int, std::error_code> wait_for_process(pid_t pid);

struct RunOptions {
  // Past it the tool (its whole group when it has its own) is killed with SIGKILL.
  std::optional<std::chrono::milliseconds> time_limit;
  bool own_process_group = false;
};

struct ProcessResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // As waitpid reports it.
  int wait_status = 0;
  bool timed_out = false;

  // A normal exit with code 0.
  bool exited_successfully() const;
};

// Runs the tool to its end, reading standard output and error until both close, then reaps it.
std::expected<ProcessResult, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const RunOptions& options = {});

// Whether a process with this id exists (also one of another user). 0, and ids that are no
// positive pid_t, are never alive: a negative id would probe a process group, and -1 every
// process this one may signal.
bool process_is_alive(std::uint32_t pid);

}  // namespace tamberlow::platform
