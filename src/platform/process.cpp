#include "tamberlow/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

extern char** environ;

namespace tamberlow::platform {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

int place(FileActions& fa, int fd, int target) {
  if (fd < 0)
    return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", O_WRONLY, 0);
  return posix_spawn_file_actions_adddup2(&fa.actions, fd, target);
}

}  // namespace

std::expected<pid_t, std::error_code> spawn_process(const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    const SpawnOptions& options) {
  FileActions fa;
  int rc = posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = place(fa, options.stdout_fd, 1);
  if (rc == 0) rc = place(fa, options.stderr_fd, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

  SpawnAttributes sa;
  if (options.own_process_group) {
    rc = posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&sa.attributes, 0);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  const std::string& argv0 = options.argv0.empty() ? program : options.argv0;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attributes, argv.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

std::expected<int, std::error_code> wait_for_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return status;
}

bool ProcessResult::exited_successfully() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<ProcessResult, std::error_code> run_process(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          const RunOptions& options) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  auto pid = spawn_process(program, arguments,
                           {.stdout_fd = out->write.get(),
                            .stderr_fd = err->write.get(),
                            .own_process_group = options.own_process_group});
  if (!pid) return std::unexpected(pid.error());
  // Our copies of the write ends must go, or the reads below never see the end.
  out->write.reset();
  err->write.reset();

  ProcessResult result;
  const auto deadline = options.time_limit
                            ? std::optional(std::chrono::steady_clock::now() + *options.time_limit)
                            : std::nullopt;
  std::array<Descriptor*, 2> sources{&out->read, &err->read};
  std::array<std::string*, 2> sinks{&result.stdout_bytes, &result.stderr_bytes};
  std::array<char, 65536> buffer;
  std::error_code read_error;
  while (out->read.get() >= 0 || err->read.get() >= 0) {
    std::array<pollfd, 2> fds{};
    for (size_t i = 0; i < 2; ++i) fds[i] = {sources[i]->get(), POLLIN, 0};
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      read_error = last_error();
      break;
    }
    if (ready == 0) {
      result.timed_out = true;
      break;
    }
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sources[i]->reset();
      }
    }
  }
  if (result.timed_out || read_error) {
    ::kill(options.own_process_group ? -*pid : *pid, SIGKILL);
  }
  out->read.reset();
  err->read.reset();
  auto status = wait_for_process(*pid);
  if (!status) return std::unexpected(status.error());
  if (read_error) return std::unexpected(read_error);
  result.wait_status = *status;
  return result;
}

bool process_is_alive(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace tamberlow::platform
