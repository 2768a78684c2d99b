#include "tamberlow/updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tamberlow::updater {
namespace {

namespace fs = std::filesystem;

std::string system_text(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

bool safe_entry_name(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  return name == kExecutableEntry;
}

std::string describe_entry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name == nullptr ? std::string("(no name)") : std::string(name);
}

}  // namespace

std::expected<TempFile, std::string> TempFile::create(const fs::path& beside,
                                                      std::string_view tag) {
  const fs::path folder = beside.parent_path().empty() ? fs::path(".") : beside.parent_path();
  std::string pattern =
      (folder / ("." + beside.filename().string() + "." + std::string(tag) + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(system_text("cannot create a file in " + folder.string(), errno));
  return TempFile(fd, fs::path(buffer.data()));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), kept_(other.kept_) {
  other.fd_ = -1;
  other.kept_ = true;
}

TempFile::~TempFile() {
  close();
  if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<void, std::string> TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text("cannot write " + path_.string(), errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> TempFile::replace(const fs::path& target, unsigned mode) {
  if (::fchmod(fd_, mode) != 0) return std::unexpected(system_text("cannot set the mode", errno));
  if (::fsync(fd_) != 0) return std::unexpected(system_text("cannot sync the update", errno));
  close();
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return std::unexpected(system_text("cannot replace " + target.string(), errno));
  }
  kept_ = true;
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The rename is done; a folder that cannot be synced only delays its durability.
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<void, std::string> extract_executable(const fs::path& archive_path, TempFile& out,
                                                    std::uint64_t limit) {
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  auto failure = [&](std::string_view what) {
    const char* detail = archive_error_string(reader.get());
    return std::unexpected("the update archive " + std::string(what) +
                           (detail != nullptr ? std::string(": ") + detail : std::string()));
  };
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return failure("is damaged");
  }
  bool found = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) return failure("is damaged");
    const std::string name = describe_entry(entry);
    if (found) return std::unexpected("the update archive holds more than one entry: " + name);
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr) {
      return std::unexpected("the update archive holds an entry that is not a regular file: " +
                             name);
    }
    if (!safe_entry_name(name)) {
      return std::unexpected("the update archive holds an unexpected entry: " + name);
    }
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > limit) {
      return std::unexpected("the update archive's executable is larger than " +
                             std::to_string(limit) + " bytes");
    }
    found = true;
    std::uint64_t written = 0;
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) return failure("is damaged");
      // Sparse entries leave holes: write at the block's own offset.
      if (static_cast<std::uint64_t>(offset) + size > limit) {
        return std::unexpected("the update archive's executable is larger than " +
                               std::to_string(limit) + " bytes");
      }
      if (static_cast<std::uint64_t>(offset) != written &&
          ::lseek(out.fd(), offset, SEEK_SET) < 0) {
        return std::unexpected(system_text("cannot write " + out.path().string(), errno));
      }
      if (auto wrote = out.write({static_cast<const char*>(block), size}); !wrote) return wrote;
      written = static_cast<std::uint64_t>(offset) + size;
    }
    if (archive_entry_size_is_set(entry) != 0 &&
        ::ftruncate(out.fd(), archive_entry_size(entry)) != 0) {
      return std::unexpected(system_text("cannot write " + out.path().string(), errno));
    }
  }
  if (archive_read_close(reader.get()) != ARCHIVE_OK) return failure("is damaged");
  if (!found) return std::unexpected(std::string("the update archive holds no executable"));
  return {};
}

std::expected<void, std::string> install_archive(const fs::path& archive,
                                                 const fs::path& executable) {
  auto out = TempFile::create(executable, "new");
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto extracted = extract_executable(archive, *out); !extracted) return extracted;
  return out->replace(executable, 0755);
}

}  // namespace tamberlow::updater
