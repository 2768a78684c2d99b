#include "tamberlow/traffic_storage/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "folder_internal.hpp"

namespace tamberlow::traffic_storage {

namespace fs = std::filesystem;

DataPaths DataPaths::make(fs::path root) {
  DataPaths paths;
  paths.database = root / "database";
  paths.traffic = root / "traffic";
  paths.bodies = paths.traffic / "bodies";
  paths.websocket = paths.traffic / "websocket";
  paths.certificates = root / "certificates";
  paths.exports = root / "exports";
  paths.scripts = root / "scripts";
  paths.rules = root / "rules";
  paths.logs = root / "logs";
  paths.backups = root / "backups";
  paths.root = std::move(root);
  return paths;
}

std::expected<void, StorageError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        StorageError::io(fmt::format("cannot create {}: {}", dir.string(), ec.message())));
  }
  // create_directories accepts an existing non-folder only on some paths; check explicitly.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(StorageError::io(
        fmt::format("cannot create {}: {}", dir.string(), std::strerror(ENOTDIR))));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(StorageError::io(
        fmt::format("cannot set mode of {}: {}", dir.string(), std::strerror(errno))));
  }
  return {};
}

std::expected<void, StorageError> DataPaths::ensure() const {
  for (const fs::path* dir : {&root, &database, &traffic, &bodies, &websocket, &certificates,
                              &exports, &scripts, &rules, &logs, &backups}) {
    auto made = ensure_private_dir(*dir);
    if (!made) return made;
  }
  return {};
}

std::expected<fs::path, StorageError> DataPaths::resolve_relative(std::string_view stored) const {
  if (stored.empty()) {
    return std::unexpected(StorageError::invalid_data("payload path must not be empty"));
  }
  const auto traversal = [] {
    return std::unexpected(StorageError::invalid_data(
        "payload paths must be relative and must not contain traversal"));
  };
  if (stored.front() == '/') return traversal();

  // std::filesystem keeps "." and empty components, so split by hand.
  fs::path resolved = root;
  bool first = true;
  std::size_t start = 0;
  while (start <= stored.size()) {
    const std::size_t end = std::min(stored.find('/', start), stored.size());
    const std::string_view component = stored.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component == "..") return traversal();
    if (component == ".") {
      if (first) return traversal();
      continue;
    }
    first = false;
    resolved /= fs::path(std::string(component));
  }
  return resolved;
}

std::expected<int, StorageError> open_private_folder(const fs::path& root, const fs::path& folder) {
  const auto failed = [&](std::string_view action, const fs::path& path, int error) {
    return std::unexpected(StorageError::io(
        fmt::format("cannot {} {}: {}", action, path.string(), std::strerror(error))));
  };
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return failed("open", root, errno);
  for (const auto& part : folder.lexically_relative(root)) {
    if (part.empty() || part == ".") continue;
    int error = 0;
    if (::mkdirat(dir, part.c_str(), 0700) != 0 && errno != EEXIST) error = errno;
    const int next =
        error != 0 ? -1
                   : ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && error == 0) error = errno;
    ::close(dir);
    if (next < 0) return failed("create", folder, error);
    dir = next;
  }
  if (::fchmod(dir, 0700) != 0) {
    const int error = errno;
    ::close(dir);
    return failed("set mode of", folder, error);
  }
  return dir;
}

}  // namespace tamberlow::traffic_storage
