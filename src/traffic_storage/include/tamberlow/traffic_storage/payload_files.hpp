#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <unordered_set>

#include "tamberlow/common/time.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/paths.hpp"

// Deleting body and WebSocket payload files once their rows are gone. Every call works on one
// file at a time and blocks the calling thread; asynchronous callers run it on the runtime's
// blocking pool. None of them fails as a whole: each failure concerns one path.
namespace tamberlow::traffic_storage::cleanup {

// Absolute paths as the store builds them, from its root by appending components (a stored
// relative path is resolved component by component), so one file has one spelling. Plain
// strings: a std::filesystem::path keeps its parsed components besides its text, several times
// the text's size, and a sweep over a large store holds every referenced and listed file.
using PathSet = std::unordered_set<std::string>;

// Whether `path` lies at or below `prefix`, compared component by component.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

struct ListedRemoval {
  std::uint64_t removed = 0;
  std::uint64_t errors = 0;
};

// Deletes the listed files (paths relative to the data root) that lie in `folder`, recording
// each resolved path in `handled` so the sweep leaves it alone. A listed path that names a
// symbolic link deletes the link; a link among the folders on the way is not followed and the
// path counts as an error. A file already gone counts nothing. A stop request ends the list
// there; the files left become orphans for a later sweep.
ListedRemoval remove_listed_files(const DataPaths& paths, const std::filesystem::path& folder,
                                  std::span<const std::string> relative_paths, PathSet& handled,
                                  const std::stop_token& stop = {});

struct OrphanTally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
};

// Files that must survive the sweep although no row names them yet (open body sinks).
using InUse = std::function<bool(const std::filesystem::path&)>;
// The current wall-clock time, read once per candidate file.
using Now = std::function<common::Timestamp()>;

// Sweeps `folder` for regular files that no row names, that no earlier step handled, that are
// not in use and that were last modified at least 600 seconds before `now`;
// deletes them and then the sub-folders left empty, deepest first. Symbolic links are neither
// followed nor deleted; `folder` itself always stays. A stop request ends the walk after the
// folder in hand; what it did not reach waits for the next sweep.
void scan_orphans(const std::filesystem::path& root, const std::filesystem::path& folder,
                  const PathSet& referenced, const PathSet& handled, const InUse& in_use,
                  const Now& now, OrphanTally& tally, const std::stop_token& stop = {});

// The payload files of one deleted exchange: refuses links and paths that leave `folder`, then
// removes the folders its deletes left empty up to `folder`. Failures are logged as warnings.
void remove_payload_files(const DataPaths& paths, const std::filesystem::path& folder,
                          std::span<const std::string> relative_paths);

// Empties `folder` as a clearing of all traffic does: removes it with everything below it (one
// that is not there counts as removed), creates it again with any missing parent, mode 0700.
std::expected<void, StorageError> reset_payload_folder(const std::filesystem::path& folder);

// File operations of this module that a test can make fail.
enum class PayloadFileStep { ListFolder, ReadStatus, RemoveFile, ResetFolder };

// Test seam: while an instance lives, each step first asks `fault` with the path it works on; a
// non-empty error code makes the step fail with it. Process-wide; one instance at a time.
class ScopedPayloadFileFault {
 public:
  using Fault = std::function<std::error_code(PayloadFileStep, const std::filesystem::path&)>;

  explicit ScopedPayloadFileFault(Fault fault);
  ~ScopedPayloadFileFault();

  ScopedPayloadFileFault(const ScopedPayloadFileFault&) = delete;
  ScopedPayloadFileFault& operator=(const ScopedPayloadFileFault&) = delete;
};

}  // namespace tamberlow::traffic_storage::cleanup
