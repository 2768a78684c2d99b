#include "tamberlow/traffic_storage/payload_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/error.hpp"

namespace tamberlow::traffic_storage::cleanup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "traffic_storage::cleanup";
constexpr auto kOrphanMinimumAge = std::chrono::seconds(600);

std::mutex fault_mutex;
std::optional<ScopedPayloadFileFault::Fault> active_fault;

// 0, or the errno a test seam forces on this step.
int forced_error(PayloadFileStep step, const fs::path& path) {
  std::lock_guard lock(fault_mutex);
  if (!active_fault) return 0;
  const std::error_code code = (*active_fault)(step, path);
  return code ? code.value() : 0;
}

std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

enum class Removal { Removed, Missing, Failed };

// Unlinks `target` below `folder` through folder descriptors opened without following links,
// so a planted link among the folders cannot redirect the delete out of the payload folder.
Removal remove_below(const fs::path& folder, const fs::path& target) {
  const std::vector<fs::path> parts = components(target.lexically_relative(folder));
  if (parts.empty() || parts.front() == "..") return Removal::Failed;
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT ? Removal::Missing : Removal::Failed;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ENOENT ? Removal::Missing : Removal::Failed;
    dir.reset(next);
  }
  int error = forced_error(PayloadFileStep::RemoveFile, target);
  if (error == 0 && ::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) error = errno;
  if (error == 0) return Removal::Removed;
  return error == ENOENT ? Removal::Missing : Removal::Failed;
}

StorageError io_error(std::string_view action, const fs::path& path, int error) {
  return StorageError::io(
      fmt::format("cannot {} {}: {}", action, path.string(), std::strerror(error)));
}

void report_payload_failure(const StorageError& error, std::string_view stored,
                            const fs::path& folder) {
  common::log::warn(kLogTarget, "could not remove deleted exchange payload file",
                    {{"error", error.to_string()}, {"path", stored}, {"root", folder.string()}});
}

// Empty when the path stayed inside `folder` and its file is gone or was never there.
std::optional<StorageError> remove_one_payload(const DataPaths& paths, const fs::path& folder,
                                               std::string_view stored) {
  auto resolved = paths.resolve_relative(stored);
  if (!resolved) return resolved.error();
  if (!path_starts_with(*resolved, folder)) {
    return StorageError::invalid_data(
        fmt::format("payload path '{}' is outside its payload root", resolved->string()));
  }
  struct stat st {};
  int error = forced_error(PayloadFileStep::ReadStatus, *resolved);
  if (error == 0 && ::lstat(resolved->c_str(), &st) != 0) error = errno;
  if (error == ENOENT) return std::nullopt;
  if (error != 0) return io_error("read the status of", *resolved, error);
  if (S_ISLNK(st.st_mode)) {
    return StorageError::invalid_data(
        fmt::format("refusing to remove symlinked payload '{}'", resolved->string()));
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(*resolved, ec);
  if (ec) return io_error("resolve", *resolved, ec.value());
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return io_error("resolve", folder, ec.value());
  if (!path_starts_with(canonical, canonical_folder)) {
    return StorageError::invalid_data(
        fmt::format("payload path '{}' resolves outside its payload root", resolved->string()));
  }
  error = forced_error(PayloadFileStep::RemoveFile, *resolved);
  if (error == 0 && ::unlink(resolved->c_str()) != 0) error = errno;
  if (error == ENOENT) return std::nullopt;
  if (error != 0) return io_error("remove", *resolved, error);
  for (fs::path current = resolved->parent_path();
       path_starts_with(current, folder) && current != folder; current = current.parent_path()) {
    if (::rmdir(current.c_str()) != 0) break;
  }
  return std::nullopt;
}

enum class EntryType { Folder, File, Other };

EntryType type_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISREG(mode)) return EntryType::File;
  return EntryType::Other;
}

common::Timestamp modification_time(const struct stat& st) {
  return common::Timestamp(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

struct SweepState {
  const fs::path& root;
  const PathSet& referenced;
  const PathSet& handled;
  const InUse& in_use;
  const Now& now;
  OrphanTally& tally;
  std::vector<fs::path> stack;
};

// One regular file of a listing: deleted when nothing names it and it is old enough. Only an
// old file asks whether it is in use: the question copies the open-sink registry, which every
// capture takes too, and a busy store holds thousands of young unreferenced files.
void consider_file(SweepState& s, int dir_fd, const char* name, const fs::path& path) {
  if (s.referenced.contains(path.native()) || s.handled.contains(path.native())) return;
  struct stat st {};
  int error = forced_error(PayloadFileStep::ReadStatus, path);
  if (error == 0 && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) error = errno;
  if (error != 0) {
    if (error != ENOENT) ++s.tally.errors;
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  const common::Timestamp modified = modification_time(st);
  const common::Timestamp now = s.now();
  if (modified > now || now - modified < kOrphanMinimumAge) return;
  if (s.in_use && s.in_use(path)) return;
  error = forced_error(PayloadFileStep::RemoveFile, path);
  if (error == 0 && ::unlinkat(dir_fd, name, 0) != 0) error = errno;
  if (error == 0) {
    ++s.tally.files;
    s.tally.bytes = saturating_add(s.tally.bytes, static_cast<std::uint64_t>(st.st_size));
  } else if (error != ENOENT) {
    ++s.tally.errors;
  }
}

// Reads one folder of the sweep; gives whether its listing opened.
bool sweep_folder(SweepState& s, const fs::path& dir, bool is_swept_folder) {
  const bool inside_root = path_starts_with(dir, s.root);
  int error = forced_error(PayloadFileStep::ListFolder, dir);
  // Below the swept folder nothing is reached through a link, even one swapped in meanwhile.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_swept_folder ? 0 : O_NOFOLLOW);
  Fd fd(-1);
  if (error == 0) {
    fd.reset(::open(dir.c_str(), flags));
    if (fd.get() < 0) error = errno;
  }
  if (error != 0) {
    if (error != ENOENT) ++s.tally.errors;
    return false;
  }
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) {
    ++s.tally.errors;
    return false;
  }
  fd.release();
  const int dir_fd = ::dirfd(listing);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) ++s.tally.errors;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    EntryType type = EntryType::Other;
    if (entry->d_type == DT_DIR) {
      type = EntryType::Folder;
    } else if (entry->d_type == DT_REG) {
      type = EntryType::File;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      int status_error = forced_error(PayloadFileStep::ReadStatus, path);
      if (status_error == 0 && ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        status_error = errno;
      }
      if (status_error != 0) {
        if (status_error != ENOENT) ++s.tally.errors;
        continue;
      }
      type = type_of_mode(st.st_mode);
    }
    if (type == EntryType::Folder) {
      s.stack.push_back(path);
    } else if (type == EntryType::File && inside_root) {
      consider_file(s, dir_fd, entry->d_name, path);
    }
  }
  ::closedir(listing);
  return true;
}

}  // namespace

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  const std::vector<fs::path> whole = components(path);
  const std::vector<fs::path> head = components(prefix);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

ListedRemoval remove_listed_files(const DataPaths& paths, const fs::path& folder,
                                  std::span<const std::string> relative_paths, PathSet& handled,
                                  const std::stop_token& stop) {
  ListedRemoval result;
  for (const std::string& stored : relative_paths) {
    if (stop.stop_requested()) break;
    auto resolved = paths.resolve_relative(stored);
    if (!resolved || !path_starts_with(*resolved, folder)) {
      ++result.errors;
      continue;
    }
    if (!handled.insert(resolved->native()).second) continue;
    switch (remove_below(folder, *resolved)) {
      case Removal::Removed:
        ++result.removed;
        break;
      case Removal::Missing:
        break;
      case Removal::Failed:
        ++result.errors;
        break;
    }
  }
  return result;
}

void scan_orphans(const fs::path& root, const fs::path& folder, const PathSet& referenced,
                  const PathSet& handled, const InUse& in_use, const Now& now, OrphanTally& tally,
                  const std::stop_token& stop) {
  SweepState state{root, referenced, handled, in_use, now, tally, {folder}};
  // Text only: every folder of the store can be in here.
  std::vector<std::string> opened;
  while (!state.stack.empty()) {
    const fs::path dir = std::move(state.stack.back());
    state.stack.pop_back();
    const bool is_swept_folder = dir == folder;
    if (sweep_folder(state, dir, is_swept_folder) && !is_swept_folder)
      opened.push_back(dir.native());
    if (stop.stop_requested()) break;
  }
  // Every folder was opened after the one holding it, so the reverse order is deepest first.
  // Only empty folders go; a folder still holding a file simply refuses.
  for (auto dir = opened.rbegin(); dir != opened.rend(); ++dir) ::rmdir(dir->c_str());
}

void remove_payload_files(const DataPaths& paths, const fs::path& folder,
                          std::span<const std::string> relative_paths) {
  for (const std::string& stored : relative_paths) {
    if (auto failure = remove_one_payload(paths, folder, stored)) {
      report_payload_failure(*failure, stored, folder);
    }
  }
}

ScopedPayloadFileFault::ScopedPayloadFileFault(Fault fault) {
  std::lock_guard lock(fault_mutex);
  active_fault = std::move(fault);
}

ScopedPayloadFileFault::~ScopedPayloadFileFault() {
  std::lock_guard lock(fault_mutex);
  active_fault.reset();
}

std::expected<void, StorageError> reset_payload_folder(const fs::path& folder) {
  std::error_code ec;
  if (const int forced = forced_error(PayloadFileStep::ResetFolder, folder); forced != 0) {
    ec = std::error_code(forced, std::generic_category());
  } else {
    fs::remove_all(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
  }
  if (ec) {
    return std::unexpected(
        StorageError::io(fmt::format("cannot remove {}: {}", folder.string(), ec.message())));
  }
  return ensure_private_dir(folder);
}

}  // namespace tamberlow::traffic_storage::cleanup
