#include "tamberlow/traffic_storage/bodies.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "tamberlow/common/text.hpp"
#include "tamberlow/content_encoding/content_decoder.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {

namespace fs = std::filesystem;
namespace tm = traffic_model;

namespace {

constexpr std::string_view kSelectExchange = "SELECT 1 FROM traffic_exchanges WHERE id = ?";
constexpr std::string_view kSelectBodyId =
    "SELECT id FROM traffic_bodies WHERE exchange_id = ? AND direction = ?";
constexpr std::string_view kUpsertBody =
    "INSERT INTO traffic_bodies (id, exchange_id, direction, file_path, size_bytes, "
    "captured_bytes, truncated, content_type, sha256, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(exchange_id, direction) DO UPDATE SET file_path = excluded.file_path, "
    "size_bytes = excluded.size_bytes, captured_bytes = excluded.captured_bytes, "
    "truncated = excluded.truncated, content_type = excluded.content_type, "
    "sha256 = excluded.sha256, created_at = excluded.created_at";
constexpr std::string_view kSetRequestBody =
    "UPDATE traffic_exchanges SET request_body_id = ? WHERE id = ?";
constexpr std::string_view kSetResponseBody =
    "UPDATE traffic_exchanges SET response_body_id = ? WHERE id = ?";
constexpr std::string_view kSelectStoredBody =
    "SELECT file_path, captured_bytes, sha256, exchange_id, direction FROM traffic_bodies "
    "WHERE id = ?";
constexpr std::string_view kSelectContentEncoding =
    "SELECT value FROM traffic_headers WHERE exchange_id = ? AND direction = ? "
    "AND lower(name) = 'content-encoding' ORDER BY position LIMIT 1";

constexpr std::size_t kDecodeLimit = 67108864;
constexpr std::uint8_t kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};

using Status = std::expected<void, StorageError>;

// --- failure seam ---------------------------------------------------------------------------

std::mutex fault_mutex;
ScopedBodyFileFault::Fault* active_fault = nullptr;
// Lets every chunk outside tests skip the mutex.
std::atomic<bool> fault_armed{false};

// errno-style result of a step: 0 when the seam lets it run.
int injected(BodyFileStep step) {
  if (!fault_armed.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(fault_mutex);
  if (active_fault == nullptr) return 0;
  const std::error_code ec = (*active_fault)(step);
  return ec ? ec.value() : 0;
}

StorageError io_error(std::string_view action, const fs::path& path, int error) {
  return StorageError::io(
      fmt::format("cannot {} {}: {}", action, path.string(), std::strerror(error)));
}

// --- registry of open sinks -----------------------------------------------------------------

struct Registered {
  fs::path bodies;
  OpenBodyFiles files;
};

std::mutex registry_mutex;
std::map<std::uint64_t, Registered> registry;
std::uint64_t next_registration = 1;

std::uint64_t register_sink(const fs::path& bodies, const fs::path& temporary,
                            const fs::path& final_file) {
  std::lock_guard lock(registry_mutex);
  const std::uint64_t token = next_registration++;
  registry.emplace(token, Registered{bodies, {temporary, final_file, std::nullopt}});
  return token;
}

void set_registered_backup(std::uint64_t token, std::optional<fs::path> backup) {
  std::lock_guard lock(registry_mutex);
  if (auto it = registry.find(token); it != registry.end()) it->second.files.backup = backup;
}

void unregister_sink(std::uint64_t token) {
  if (token == 0) return;
  std::lock_guard lock(registry_mutex);
  registry.erase(token);
}

// --- small file helpers ---------------------------------------------------------------------

std::string_view direction_text(tm::BodyKind kind) {
  return kind == tm::BodyKind::Response ? "response" : "request";
}

// The path below root as "/"-joined text, or none when it does not lie under root.
std::optional<std::string> relative_to(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of the root shows as one empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::string text;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!text.empty()) text += '/';
    text += p->string();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

int rename_step(BodyFileStep step, const fs::path& from, const fs::path& to) {
  if (const int e = injected(step)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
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

 private:
  int fd_;
};

// Opens the file at root/relative without following any symbolic link below the root: each
// folder is opened relative to the one before with O_NOFOLLOW, so a planted link fails (ELOOP or
// ENOTDIR) instead of leading out of the data root.
std::expected<std::vector<std::uint8_t>, StorageError> read_inside_root(const fs::path& root,
                                                                        const fs::path& resolved) {
  const fs::path relative = resolved.lexically_relative(root);
  std::vector<std::string> components;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") components.push_back(part.string());
  }
  if (components.empty()) return std::unexpected(io_error("read", resolved, EISDIR));

  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error("open", root, errno));
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const int next =
        ::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(io_error("open", resolved, errno));
    dir.reset(next);
  }
  // O_NONBLOCK so a planted FIFO cannot hang the read; it changes nothing for regular files.
  Fd file(::openat(dir.get(), components.back().c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(io_error("open", resolved, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error("read", resolved, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error("read", resolved, EINVAL));

  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", resolved, errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

bool names_zstd(std::string_view value) {
  const std::string_view trimmed = common::trim_unicode_whitespace(value);
  return common::ascii_iequals(trimmed, "zstd") || common::ascii_iequals(trimmed, "x-zstd");
}

}  // namespace

// --- failure seam ---------------------------------------------------------------------------

ScopedBodyFileFault::ScopedBodyFileFault(Fault fault) {
  std::lock_guard lock(fault_mutex);
  active_fault = new Fault(std::move(fault));
  fault_armed.store(true, std::memory_order_release);
}

ScopedBodyFileFault::ScopedBodyFileFault(BodyFileStep step)
    : ScopedBodyFileFault([step](BodyFileStep s) {
        return s == step ? std::make_error_code(std::errc::io_error) : std::error_code();
      }) {}

ScopedBodyFileFault::~ScopedBodyFileFault() {
  std::lock_guard lock(fault_mutex);
  fault_armed.store(false, std::memory_order_release);
  delete active_fault;
  active_fault = nullptr;
}

// --- sink -----------------------------------------------------------------------------------

BodySink::BodySink(Storage storage, common::Uuid exchange_id, tm::BodyKind direction,
                   std::optional<std::string> content_type)
    : storage_(std::move(storage)),
      exchange_id_(exchange_id),
      direction_(direction),
      content_type_(std::move(content_type)) {}

BodySink::BodySink(BodySink&& other) noexcept
    : storage_(other.storage_),
      exchange_id_(other.exchange_id_),
      direction_(other.direction_),
      content_type_(std::move(other.content_type_)),
      temp_path_(std::move(other.temp_path_)),
      final_path_(std::move(other.final_path_)),
      relative_path_(std::move(other.relative_path_)),
      fd_(std::exchange(other.fd_, -1)),
      sha_(std::move(other.sha_)),
      captured_(other.captured_),
      limit_(other.limit_),
      finished_(std::exchange(other.finished_, true)),
      broken_(other.broken_),
      registration_(std::exchange(other.registration_, 0)) {}

BodySink& BodySink::operator=(BodySink&& other) noexcept {
  if (this != &other) {
    discard();
    storage_ = other.storage_;
    exchange_id_ = other.exchange_id_;
    direction_ = other.direction_;
    content_type_ = std::move(other.content_type_);
    temp_path_ = std::move(other.temp_path_);
    final_path_ = std::move(other.final_path_);
    relative_path_ = std::move(other.relative_path_);
    fd_ = std::exchange(other.fd_, -1);
    sha_ = std::move(other.sha_);
    captured_ = other.captured_;
    limit_ = other.limit_;
    finished_ = std::exchange(other.finished_, true);
    broken_ = other.broken_;
    registration_ = std::exchange(other.registration_, 0);
  }
  return *this;
}

BodySink::~BodySink() {
  discard();
}

void BodySink::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!finished_) {
    // Already gone or not removable: nothing more to do here; the orphan sweep has it.
    ::unlink(temp_path_.c_str());
    finished_ = true;
  }
  unregister_sink(std::exchange(registration_, 0));
}

std::expected<void, StorageError> BodySink::write(std::string_view chunk) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
}

std::expected<void, StorageError> BodySink::write(std::span<const std::uint8_t> chunk) {
  if (captured_ >= limit_) return {};
  const std::uint64_t room = limit_ - captured_;
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, chunk.size()));
  if (keep == 0) return {};
  if (fd_ < 0) return std::unexpected(io_error("write", temp_path_, EBADF));

  std::size_t done = 0;
  while (done < keep) {
    const ssize_t n = ::write(fd_, chunk.data() + done, keep - done);
    int e = 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
    } else if (n == 0) {
      e = EIO;
    } else {
      done += static_cast<std::size_t>(n);
      e = injected(BodyFileStep::Write);
    }
    if (e != 0) {
      // Part of the chunk may have landed: cut the file back to the kept bytes so that the
      // counters and the digest still describe it exactly. If even that fails the file can no
      // longer be trusted and finish refuses it.
      const auto kept = static_cast<off_t>(captured_);
      if (::ftruncate(fd_, kept) != 0 || ::lseek(fd_, kept, SEEK_SET) != kept) broken_ = true;
      return std::unexpected(io_error("write", temp_path_, e));
    }
  }
  sha_.update(std::string_view(reinterpret_cast<const char*>(chunk.data()), keep));
  captured_ += keep;
  return {};
}

std::expected<std::optional<tm::BodyReference>, StorageError> BodySink::finish(
    std::uint64_t size_bytes, bool keep_empty, bool truncated) && {
  // Consume the sink: whatever happens, the local's destructor does the drop's clean-up.
  BodySink self = std::move(*this);
  return self.finish_in_place(size_bytes, keep_empty, truncated);
}

std::expected<std::optional<tm::BodyReference>, StorageError> BodySink::finish_in_place(
    std::uint64_t size_bytes, bool keep_empty, bool truncated) {
  using Result = std::expected<std::optional<tm::BodyReference>, StorageError>;

  // 1. Durable content before anything points at it.
  if (fd_ < 0) return std::unexpected(io_error("sync", temp_path_, EBADF));
  if (broken_) return std::unexpected(io_error("finish", temp_path_, EIO));
  {
    int e = injected(BodyFileStep::Sync);
    if (e == 0 && ::fsync(fd_) != 0) e = errno;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) return std::unexpected(io_error("sync", temp_path_, e));
  }

  // 2. Nothing kept and nothing asked for: leave no file and no row.
  if (captured_ == 0 && !keep_empty) {
    ::unlink(temp_path_.c_str());
    finished_ = true;
    return Result(std::nullopt);
  }

  // 3. Move an earlier body aside rather than deleting it, so that a failure before the commit
  // can put it back and its row and file keep agreeing.
  std::optional<fs::path> backup;
  if (exists_no_follow(final_path_)) {
    fs::path aside =
        final_path_.parent_path() /
        fmt::format(".{}.{}.bak", final_path_.filename().string(), common::Uuid::v7().to_string());
    set_registered_backup(registration_, aside);
    if (const int e = rename_step(BodyFileStep::Backup, final_path_, aside)) {
      set_registered_backup(registration_, std::nullopt);
      return std::unexpected(io_error("move aside", final_path_, e));
    }
    backup = std::move(aside);
  }
  const auto restore = [&] {
    if (!backup) return;
    // A failed restore leaves the earlier body under its backup name for the orphan sweep.
    rename_step(BodyFileStep::RestoreBackup, *backup, final_path_);
  };

  if (const int e = rename_step(BodyFileStep::Rename, temp_path_, final_path_)) {
    restore();
    return std::unexpected(io_error("rename", temp_path_, e));
  }
  finished_ = true;
  {
    int e = injected(BodyFileStep::Chmod);
    if (e == 0 && ::chmod(final_path_.c_str(), 0600) != 0) e = errno;
    if (e != 0) {
      restore();
      return std::unexpected(io_error("set mode of", final_path_, e));
    }
  }

  // 4.-5. The row's values.
  const std::string sha256 = common::hex_lower(std::span<const std::uint8_t>(sha_.finish()));
  const bool is_truncated = captured_ < size_bytes || truncated;
  const std::string exchange_text = exchange_id_.to_string();
  const std::string_view direction = direction_text(direction_);

  const auto write_row = [&]() -> std::expected<common::Uuid, StorageError> {
    auto connection = storage_.connection();
    if (!connection) return std::unexpected(connection.error());

    // 6. A re-stored body keeps its id.
    common::Uuid body_id;
    {
      auto select = (*connection)->cached(kSelectBodyId);
      if (!select) return std::unexpected(select.error());
      if (auto r = (*select)->bind(1, exchange_text); !r) return std::unexpected(r.error());
      if (auto r = (*select)->bind(2, direction); !r) return std::unexpected(r.error());
      auto stepped = (*select)->step();
      if (!stepped) return std::unexpected(stepped.error());
      if (*stepped) {
        auto text = row_get_string((*select)->row(), "id");
        if (!text) return std::unexpected(text.error());
        auto parsed = parse_uuid(*text, "body id");
        if (!parsed) return std::unexpected(parsed.error());
        body_id = *parsed;
      } else {
        body_id = common::Uuid::v7();
      }
    }
    const std::string body_text = body_id.to_string();

    // 7. Row and exchange pointer together.
    auto transaction = sql::Transaction::begin(**connection);
    if (!transaction) return std::unexpected(transaction.error());
    {
      auto upsert = (*connection)->cached(kUpsertBody);
      if (!upsert) return std::unexpected(upsert.error());
      auto& s = **upsert;
      for (Status r :
           {s.bind(1, body_text), s.bind(2, exchange_text), s.bind(3, direction),
            s.bind(4, relative_path_), s.bind(5, clamp_to_i64(size_bytes)),
            s.bind(6, clamp_to_i64(captured_)), s.bind(7, std::int64_t{is_truncated ? 1 : 0}),
            s.bind(8, content_type_), s.bind(9, sha256), s.bind(10, format_time(storage_.now()))}) {
        if (!r) return std::unexpected(r.error());
      }
      if (auto r = s.run(); !r) return std::unexpected(r.error());
    }
    {
      auto update =
          (*connection)
              ->cached(direction_ == tm::BodyKind::Response ? kSetResponseBody : kSetRequestBody);
      if (!update) return std::unexpected(update.error());
      if (auto r = (*update)->bind(1, body_text); !r) return std::unexpected(r.error());
      if (auto r = (*update)->bind(2, exchange_text); !r) return std::unexpected(r.error());
      if (auto r = (*update)->run(); !r) return std::unexpected(r.error());
    }
    if (auto r = transaction->commit(); !r) return std::unexpected(r.error());
    return body_id;
  };

  auto body_id = write_row();
  if (!body_id) {
    restore();
    return std::unexpected(body_id.error());
  }
  // The row now names the new file; the earlier body is garbage.
  if (backup) ::unlink(backup->c_str());

  // 8.
  return Result(tm::BodyReference{
      .id = *body_id,
      .kind = direction_,
      .content_type = content_type_,
      .size_bytes = size_bytes,
      .captured_bytes = captured_,
      .truncated = is_truncated,
      .sha256 = sha256,
  });
}

// --- store operations -----------------------------------------------------------------------

std::expected<BodySink, StorageError> create_body_sink(const Storage& storage,
                                                       const common::Uuid& exchange_id,
                                                       tm::BodyKind direction,
                                                       std::optional<std::string> content_type) {
  const std::string exchange_text = exchange_id.to_string();
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto select = (*connection)->cached(kSelectExchange);
    if (!select) return std::unexpected(select.error());
    if (auto r = (*select)->bind(1, exchange_text); !r) return std::unexpected(r.error());
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) {
      return std::unexpected(
          StorageError::not_found(fmt::format("exchange {} was not found", exchange_text)));
    }
  }

  const DataPaths& paths = storage.paths();
  const fs::path folder = paths.bodies / exchange_text;
  const std::string file_name = fmt::format("{}.bin", direction_text(direction));
  BodySink sink(storage, exchange_id, direction, std::move(content_type));
  sink.final_path_ = folder / file_name;
  sink.temp_path_ = folder / fmt::format(".{}.{}.tmp", file_name, common::Uuid::v7().to_string());

  // Checked before anything is made, so a refused path leaves nothing behind.
  auto relative = relative_to(paths.root, sink.final_path_);
  if (!relative) {
    return std::unexpected(
        StorageError::invalid_data("captured body path is outside the data root"));
  }
  sink.relative_path_ = common::lossy_utf8(*relative);

  if (auto made = ensure_private_dir(folder); !made) return std::unexpected(made.error());
  const int fd = ::open(sink.temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error("create", sink.temp_path_, errno));
  sink.fd_ = fd;
  sink.finished_ = false;
  if (::fchmod(fd, 0600) != 0)
    return std::unexpected(io_error("set mode of", sink.temp_path_, errno));

  sink.limit_ = storage.body_limit();
  sink.registration_ = register_sink(paths.bodies, sink.temp_path_, sink.final_path_);
  return sink;
}

std::expected<tm::BodyReference, StorageError> store_body(const Storage& storage,
                                                          const common::Uuid& exchange_id,
                                                          tm::BodyKind direction,
                                                          std::optional<std::string> content_type,
                                                          std::string_view body) {
  auto sink = create_body_sink(storage, exchange_id, direction, std::move(content_type));
  if (!sink) return std::unexpected(sink.error());
  if (auto written = sink->write(body); !written) return std::unexpected(written.error());
  auto reference = std::move(*sink).finish(body.size(), true, false);
  if (!reference) return std::unexpected(reference.error());
  if (!*reference) {
    return std::unexpected(StorageError::invalid_data("body metadata was not created"));
  }
  return std::move(**reference);
}

std::expected<std::vector<std::uint8_t>, StorageError> read_body(const Storage& storage,
                                                                 const common::Uuid& body_id) {
  const std::string body_text = body_id.to_string();
  std::string file_path;
  std::int64_t captured = 0;
  std::string sha256;
  std::string exchange_id;
  std::string direction;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto select = (*connection)->cached(kSelectStoredBody);
    if (!select) return std::unexpected(select.error());
    if (auto r = (*select)->bind(1, body_text); !r) return std::unexpected(r.error());
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) {
      return std::unexpected(
          StorageError::not_found(fmt::format("body {} was not found", body_text)));
    }
    const sql::Row row = (*select)->row();
    auto path = row_get_string(row, "file_path");
    if (!path) return std::unexpected(path.error());
    auto count = row_get_i64(row, "captured_bytes");
    if (!count) return std::unexpected(count.error());
    auto digest = row_get_string(row, "sha256");
    if (!digest) return std::unexpected(digest.error());
    auto exchange = row_get_string(row, "exchange_id");
    if (!exchange) return std::unexpected(exchange.error());
    auto dir = row_get_string(row, "direction");
    if (!dir) return std::unexpected(dir.error());
    file_path = std::move(*path);
    captured = *count;
    sha256 = std::move(*digest);
    exchange_id = std::move(*exchange);
    direction = std::move(*dir);
  }

  auto resolved = storage.paths().resolve_relative(file_path);
  if (!resolved) return std::unexpected(resolved.error());
  auto bytes = read_inside_root(storage.paths().root, *resolved);
  if (!bytes) return std::unexpected(bytes.error());

  if (captured < 0 || static_cast<std::uint64_t>(captured) != bytes->size()) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("body {} size does not match its metadata", body_text)));
  }
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (common::sha256_hex(view) != sha256) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("body {} failed its integrity check", body_text)));
  }

  if (bytes->size() >= sizeof kZstdMagic &&
      std::equal(std::begin(kZstdMagic), std::end(kZstdMagic), bytes->begin())) {
    std::optional<std::string> coding;
    {
      auto connection = storage.connection();
      if (!connection) return std::unexpected(connection.error());
      auto select = (*connection)->cached(kSelectContentEncoding);
      if (!select) return std::unexpected(select.error());
      if (auto r = (*select)->bind(1, exchange_id); !r) return std::unexpected(r.error());
      if (auto r = (*select)->bind(2, direction); !r) return std::unexpected(r.error());
      auto stepped = (*select)->step();
      if (!stepped) return std::unexpected(stepped.error());
      if (*stepped) {
        auto value = row_get_string((*select)->row(), "value");
        if (!value) return std::unexpected(value.error());
        coding = std::move(*value);
      }
    }
    if (coding && names_zstd(*coding)) {
      auto decoded = content_encoding::ContentDecoder::decode_limited(
          "zstd", std::span<const std::uint8_t>(*bytes), kDecodeLimit);
      if (decoded && !decoded->truncated) return std::move(decoded->bytes);
    }
  }
  return bytes;
}

std::vector<OpenBodyFiles> open_sink_paths(const Storage& storage) {
  std::vector<OpenBodyFiles> files;
  std::lock_guard lock(registry_mutex);
  for (const auto& [token, entry] : registry) {
    if (entry.bodies == storage.paths().bodies) files.push_back(entry.files);
  }
  return files;
}

}  // namespace tamberlow::traffic_storage
