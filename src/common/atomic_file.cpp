#include "tamberlow/common/atomic_file.hpp"
#include "tamberlow/common/atomic_file_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace tamberlow::common {
namespace {

std::mutex& fault_mutex() {
  static std::mutex mutex;
  return mutex;
}

ScopedAtomicWriteFault::Fault& fault_slot() {
  static ScopedAtomicWriteFault::Fault fault;
  return fault;
}

std::error_code injected(AtomicWriteStep step) {
  std::lock_guard lock(fault_mutex());
  auto& fault = fault_slot();
  return fault ? fault(step) : std::error_code{};
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  std::error_code close() {
    int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0 ? std::error_code{} : last_error();
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  Fd dir(fd);
  if (::fsync(dir.get()) != 0) return last_error();
  return dir.close();
}

std::error_code write_temporary(const std::filesystem::path& temp, std::string_view contents,
                                mode_t mode, AtomicWriteStep& step) {
  step = AtomicWriteStep::Open;
  if (auto ec = injected(AtomicWriteStep::Open)) return ec;
  int raw =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (raw < 0) return last_error();
  Fd fd(raw);
  // The umask narrowed the creation mode; set the exact bits before any content is written.
  step = AtomicWriteStep::Chmod;
  if (auto ec = injected(AtomicWriteStep::Chmod)) return ec;
  if (::fchmod(fd.get(), mode & 07777) != 0) return last_error();
  step = AtomicWriteStep::Write;
  if (auto ec = injected(AtomicWriteStep::Write)) return ec;
  if (auto ec = write_all(fd.get(), contents)) return ec;
  step = AtomicWriteStep::Sync;
  if (auto ec = injected(AtomicWriteStep::Sync)) return ec;
  if (::fsync(fd.get()) != 0) return last_error();
  return fd.close();
}

}  // namespace

ScopedAtomicWriteFault::ScopedAtomicWriteFault(Fault fault) {
  std::lock_guard lock(fault_mutex());
  fault_slot() = std::move(fault);
}

ScopedAtomicWriteFault::ScopedAtomicWriteFault(AtomicWriteStep step)
    : ScopedAtomicWriteFault([step](AtomicWriteStep current) {
        return current == step ? std::make_error_code(std::errc::io_error) : std::error_code{};
      }) {}

ScopedAtomicWriteFault::~ScopedAtomicWriteFault() {
  std::lock_guard lock(fault_mutex());
  fault_slot() = nullptr;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents,
                                                       const AtomicWriteOptions& options) {
  auto written = write_file_atomic_steps(target, contents, options);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& target,
                                                                std::string_view contents,
                                                                const AtomicWriteOptions& options) {
  std::filesystem::path temp = options.temp_path;
  if (temp.empty()) {
    temp = target;
    temp += ".tmp";
  }

  AtomicWriteStep step = AtomicWriteStep::RemoveStale;
  // Every failure below leaves through here, naming its step for callers that word by step.
  auto failed = [&](std::error_code ec) { return std::unexpected(AtomicWriteFailure{step, ec}); };
  if (auto ec = injected(AtomicWriteStep::RemoveStale)) return failed(ec);
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return failed(last_error());

  if (auto ec = write_temporary(temp, contents, options.mode, step)) {
    ::unlink(temp.c_str());
    return failed(ec);
  }

  step = AtomicWriteStep::Rename;
  std::error_code rename_error = injected(AtomicWriteStep::Rename);
  if (!rename_error && ::rename(temp.c_str(), target.c_str()) != 0) rename_error = last_error();
  if (rename_error) {
    ::unlink(temp.c_str());
    return failed(rename_error);
  }

  // The new contents are in place; a failed folder sync only means the rename may not yet be
  // durable, which the caller still needs to hear about.
  step = AtomicWriteStep::SyncFolder;
  if (auto ec = injected(AtomicWriteStep::SyncFolder)) return failed(ec);
  if (auto ec = sync_folder(target.parent_path())) return failed(ec);
  return {};
}

}  // namespace tamberlow::common
