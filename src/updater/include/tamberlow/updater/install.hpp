#pragma once

// Putting a downloaded update in place of the running executable: private temporary files beside
// it, the archive read entry by entry, and the rename over the executable's path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tamberlow::updater {

// The one file an update archive holds, and the largest it may be.
inline constexpr std::string_view kExecutableEntry = "tamberlow";
inline constexpr std::uint64_t kEntryLimit = 512ull * 1024 * 1024;

// A file created beside another with O_EXCL and mode 0600; removed when destroyed unless it was
// renamed into place.
class TempFile {
 public:
  // "<dir of beside>/.<name of beside>.<tag>-XXXXXX". The error carries the system's text.
  static std::expected<TempFile, std::string> create(const std::filesystem::path& beside,
                                                     std::string_view tag);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Writes all of `bytes`; the error carries the system's text.
  std::expected<void, std::string> write(std::string_view bytes);
  // Mode, fsync, close, and rename over `target`, then fsync of its folder. The file is no
  // longer removed afterwards.
  std::expected<void, std::string> replace(const std::filesystem::path& target, unsigned mode);
  // Closes the descriptor (the file stays until destruction).
  void close();

 private:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool kept_ = false;
};

// Streams the archive's one entry into `out`: the archive must be a gzip-compressed tar holding
// exactly one regular file named "tamberlow" (or "./tamberlow") of at most `limit` bytes, and end
// cleanly. Any other entry (a second file, a folder, a link, a device, an absolute name or one
// with "..") is refused.
std::expected<void, std::string> extract_executable(const std::filesystem::path& archive,
                                                    TempFile& out,
                                                    std::uint64_t limit = kEntryLimit);

// Extracts the archive beside `executable` and renames the result over it (mode 0755). Nothing
// is left behind on failure and the executable is untouched.
std::expected<void, std::string> install_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& executable);

}  // namespace tamberlow::updater
