#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace tamberlow::common {

struct AtomicWriteOptions {
  // Final permission bits of the file, set on the temporary before any byte is written.
  mode_t mode = 0600;
  // Empty: the target with ".tmp" appended to its file name.
  std::filesystem::path temp_path;
};

// Replaces `target` with `contents` so that a reader sees either the old file or the whole new
// one, never a mix: the contents go to a temporary in the same folder, are synced, and the
// temporary is renamed over the target; the folder is synced so the rename survives a crash.
// A stale temporary (left by an earlier crash) is removed first; on any failure the temporary is
// removed again and the target is left as it was.
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target,
                                                       std::string_view contents,
                                                       const AtomicWriteOptions& options = {});

// The steps of write_file_atomic, in order, as the failure seam below names them.
enum class AtomicWriteStep {
  RemoveStale,
  Open,
  Chmod,
  Write,
  Sync,
  Rename,
  SyncFolder,
};

// Test seam: while an instance lives, every step of write_file_atomic first asks `fault`; a
// non-empty error code makes that step fail with it. Process-wide; one instance at a time.
class ScopedAtomicWriteFault {
 public:
  using Fault = std::function<std::error_code(AtomicWriteStep)>;

  explicit ScopedAtomicWriteFault(Fault fault);
  // Fails the step `step` with EIO.
  explicit ScopedAtomicWriteFault(AtomicWriteStep step);
  ~ScopedAtomicWriteFault();

  ScopedAtomicWriteFault(const ScopedAtomicWriteFault&) = delete;
  ScopedAtomicWriteFault& operator=(const ScopedAtomicWriteFault&) = delete;
};

}  // namespace tamberlow::common
