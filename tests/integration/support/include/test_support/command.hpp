#pragma once

// Running peer programs (curl, nghttp, openssl) from a test.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace tamberlow::test_support {

struct CommandResult {
  int exit_code = -1;
  std::string out;
};

enum class Stderr { inherit, discard };

// Starts a program with exactly these arguments (no shell), its standard output on `stdout_fd`,
// standard input empty, and no proxy or CA-file variables, so only its arguments say where it
// connects and whom it trusts. Spawned, not forked: a forked child of this many-threaded process
// can hang on an allocator lock before it execs. Returns -1 if it could not start.
inline pid_t spawn_command(const std::vector<std::string>& args, int stdout_fd,
                           Stderr stderr_mode = Stderr::inherit) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name != "http_proxy" && name != "https_proxy" && name != "all_proxy" &&
        name != "no_proxy" && name != "ssl_cert_file") {
      env.push_back(*entry);
    }
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (stderr_mode == Stderr::discard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits for a spawned program; its exit code, or -1 if a signal ended it.
inline int wait_command(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program and reads its standard output up to the first line break: a server that
// announces where it listens. Gives its pid (-1 when it did not start) and that line, without the
// line break; the rest of its output is discarded.
inline std::pair<pid_t, std::string> spawn_reading_first_line(
    const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {-1, {}};
  const pid_t pid = spawn_command(args, pipe_fds[1]);
  close(pipe_fds[1]);
  std::string line;
  char c = 0;
  while (pid > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(pipe_fds[0]);
  return {pid, line};
}

// Runs a program to its end and collects its standard output. `timeout` bounds it, so a peer
// that hangs fails its test instead of stalling the suite.
inline CommandResult run_command(std::vector<std::string> args,
                                 std::chrono::seconds bound = std::chrono::seconds(120),
                                 Stderr stderr_mode = Stderr::inherit) {
  args.insert(args.begin(), {"timeout", std::to_string(bound.count())});
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn_command(args, pipe_fds[1], stderr_mode);
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return {};
  }
  CommandResult result;
  char buffer[65536];
  for (;;) {
    const auto n = read(pipe_fds[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  result.exit_code = wait_command(pid);
  return result;
}

// Runs the test `filter` of this test binary again inside a new user and network namespace that
// has only loopback, with the variable `inside_flag` set so that the test knows where it is; what
// it printed and how it ended. Nothing when no such namespace can be made here.
inline std::optional<CommandResult> run_self_in_loopback_namespace(const char* inside_flag,
                                                                   const std::string& filter,
                                                                   std::chrono::seconds bound) {
  if (run_command({"unshare", "-rn", "true"}, std::chrono::seconds(10), Stderr::discard)
          .exit_code != 0) {
    return std::nullopt;
  }
  ::setenv(inside_flag, "1", 1);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto inside = run_command({"unshare", "-rn", self, "--gtest_filter=" + filter}, bound);
  ::unsetenv(inside_flag);
  return inside;
}

}  // namespace tamberlow::test_support
