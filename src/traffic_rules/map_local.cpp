#include "tamberlow/traffic_rules/map_local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tamberlow/common/text.hpp"

namespace tamberlow::traffic_rules {

namespace {

std::string system_error_text(int error) {
  return std::system_category().message(error);
}

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The path's last component as a file name: empty and "." components are skipped, and a
// path ending in ".." (or with none left) has no file name.
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t from = 0;
  while (from <= path.size()) {
    const auto slash = path.find('/', from);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(from, end - from);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) return std::string(value);
    return std::nullopt;
  };
}

std::expected<std::string, std::string> resolve_path(std::string_view stored,
                                                     const EnvironmentLookup& environment) {
  const std::string_view path = common::trim_unicode_whitespace(stored);
  if (path.empty()) return std::unexpected("Map Local path must not be empty");
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected("Map Local path contains an invalid character");
  }
  std::string resolved;
  if (path.starts_with("~/")) {
    auto home = environment("HOME");
    if (!home) home = environment("USERPROFILE");
    if (!home) return std::unexpected("Map Local cannot resolve ~ without a home directory");
    const std::string_view rest = path.substr(2);
    if (rest.starts_with('/')) {
      resolved = std::string(rest);
    } else {
      resolved = std::move(*home);
      if (!resolved.empty() && !resolved.ends_with('/')) resolved.push_back('/');
      resolved.append(rest);
    }
  } else {
    resolved = std::string(path);
  }
  if (!resolved.starts_with('/')) {
    return std::unexpected("Map Local path must be absolute (or start with ~/)");
  }
  return resolved;
}

std::string_view guess_content_type(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto name = file_name(path);
  if (!name) return kDefault;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  const std::string_view extension = name->substr(dot + 1);
  if (!common::is_valid_utf8(extension)) return kDefault;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypes{{
      {"js", "application/javascript"},
      {"mjs", "application/javascript"},
      {"json", "application/json"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
  }};
  const std::string lower = common::ascii_lower(extension);
  for (const auto& [known, type] : kTypes) {
    if (known == lower) return type;
  }
  return kDefault;
}

std::expected<MockPlan, std::string> load_map_local(const MapLocalLoad& load,
                                                    const EnvironmentLookup& environment,
                                                    std::uint64_t limit) {
  auto path = resolve_path(load.action.path, environment);
  if (!path) return std::unexpected(std::move(path.error()));
  // Non-blocking, so that a FIFO cannot hold the open; it is then refused as not a file.
  const FileDescriptor file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    return std::unexpected(
        fmt::format("Map Local file {} is unavailable: {}", *path, system_error_text(errno)));
  }
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) {
    return std::unexpected(
        fmt::format("Map Local file {} is unavailable: {}", *path, system_error_text(errno)));
  }
  if (!S_ISREG(facts.st_mode))
    return std::unexpected(fmt::format("Map Local path {} is not a file", *path));
  const auto too_large = [&] {
    return std::unexpected(fmt::format("Map Local file {} is larger than the 50 MiB limit", *path));
  };
  if (static_cast<std::uint64_t>(facts.st_size) > limit) return too_large();

  // The file may grow after the check (a log being written): one byte past the limit is enough
  // to know it is too large.
  std::string body(static_cast<std::size_t>(facts.st_size), '\0');
  std::size_t have = 0;
  for (;;) {
    const std::uint64_t room = limit + 1 - have;
    if (room == 0) return too_large();
    if (body.size() == have) {
      body.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(have * 2, have + 65536))));
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, body.size() - have));
    const ssize_t n = ::read(file.get(), body.data() + have, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("Map Local file {} could not be read: {}", *path, system_error_text(errno)));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  body.resize(have);

  MockPlan plan{load.rule, load.rule_id,    load.action.status, load.action.headers,
                {},        std::move(body), load.delay};
  if (load.action.content_type) {
    plan.content_type = *load.action.content_type;
  } else if (auto named = header_value(load.action.headers, "content-type")) {
    plan.content_type = std::move(*named);
  } else {
    plan.content_type = std::string(guess_content_type(*path));
  }
  return plan;
}

}  // namespace tamberlow::traffic_rules
