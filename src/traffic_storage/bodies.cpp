#include "tamberlow/traffic_storage/bodies.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "body_sync_internal.hpp"
#include "folder_internal.hpp"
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
// Shared so a step can ask it outside the mutex: a fault that blocks one step must not block
// the steps of other threads.
std::shared_ptr<ScopedBodyFileFault::Fault> active_fault;
// Lets every chunk outside tests skip the mutex.
std::atomic<bool> fault_armed{false};

// errno-style result of a step: 0 when the seam lets it run.
int injected(BodyFileStep step) {
  if (!fault_armed.load(std::memory_order_acquire)) return 0;
  std::shared_ptr<ScopedBodyFileFault::Fault> fault;
  {
    std::lock_guard lock(fault_mutex);
    fault = active_fault;
  }
  if (fault == nullptr) return 0;
  const std::error_code ec = (*fault)(step);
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

// Renames within the exchange's folder.
int rename_step(BodyFileStep step, int dir, const fs::path& from, const fs::path& to) {
  if (const int e = injected(step)) return e;
  return ::renameat(dir, from.filename().c_str(), dir, to.filename().c_str()) == 0 ? 0 : errno;
}

bool exists_no_follow(int dir, const fs::path& path) {
  struct stat st {};
  return ::fstatat(dir, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void unlink_in(int dir, const fs::path& path) {
  if (dir >= 0) ::unlinkat(dir, path.filename().c_str(), 0);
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
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::vector<std::string> components_below(const fs::path& base, const fs::path& resolved) {
  const fs::path relative = resolved.lexically_relative(base);
  std::vector<std::string> components;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") components.push_back(part.string());
  }
  return components;
}

// Opens the folders below `start` one by one with O_NOFOLLOW, as far as the path's last folder.
// `start` is borrowed: the answer is -1 with errno set, or a descriptor the caller closes (a new
// one even when there is no folder to open).
int open_folders_below(int start, std::span<const std::string> folders) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (folders.empty()) return ::fcntl(start, F_DUPFD_CLOEXEC, 0);
  Fd dir(::openat(start, folders.front().c_str(), kFolder));
  if (dir.get() < 0) return -1;
  for (const std::string& folder : folders.subspan(1)) {
    const int next = ::openat(dir.get(), folder.c_str(), kFolder);
    if (next < 0) return -1;
    dir.reset(next);
  }
  return dir.release();
}

// Reads the file named by `components` below the folder open as `start`, never following a
// symbolic link on the way.
std::expected<std::vector<std::uint8_t>, StorageError> read_below(
    int start, std::span<const std::string> components, const fs::path& resolved) {
  if (components.empty()) return std::unexpected(io_error("read", resolved, EISDIR));
  Fd dir(open_folders_below(start, components.first(components.size() - 1)));
  if (dir.get() < 0) return std::unexpected(io_error("open", resolved, errno));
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

// Opens the file at root/relative without following any symbolic link below the root: each
// folder is opened relative to the one before with O_NOFOLLOW, so a planted link fails (ELOOP or
// ENOTDIR) instead of leading out of the data root.
std::expected<std::vector<std::uint8_t>, StorageError> read_inside_root(const fs::path& root,
                                                                        const fs::path& resolved) {
  const std::vector<std::string> components = components_below(root, resolved);
  if (components.empty()) return std::unexpected(io_error("read", resolved, EISDIR));
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(io_error("open", root, errno));
  return read_below(dir.get(), components, resolved);
}

bool names_zstd(std::string_view value) {
  const std::string_view trimmed = common::trim_unicode_whitespace(value);
  return common::ascii_iequals(trimmed, "zstd") || common::ascii_iequals(trimmed, "x-zstd");
}

// 6.-7. Inside the writer's transaction: a re-stored body keeps its id, and the row and the
// exchange's pointer to it are written together. Runs again with the same result if SQLite
// drops the transaction.
// `set_exchange`: the exchange's row is pointed at the body here; a save that writes that row
// itself carries the id instead, which leaves one writing statement here.
Status write_body_row(sql::Connection& db, BodyRow& row, bool set_exchange = true) {
  {
    auto select = db.cached(kSelectBodyId);
    if (!select) return std::unexpected(select.error());
    if (auto r = (*select)->bind(1, row.exchange); !r) return r;
    if (auto r = (*select)->bind(2, row.direction); !r) return r;
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped) {
      auto text = row_get_string((*select)->row(), "id");
      if (!text) return std::unexpected(text.error());
      auto parsed = parse_uuid(*text, "body id");
      if (!parsed) return std::unexpected(parsed.error());
      row.id = *parsed;
    } else {
      row.id = row.fresh_id;
    }
    (*select)->reset();
  }
  const std::string body_text = row.id.to_string();
  {
    auto upsert = db.cached(kUpsertBody);
    if (!upsert) return std::unexpected(upsert.error());
    auto& s = **upsert;
    for (Status r :
         {s.bind(1, body_text), s.bind(2, row.exchange), s.bind(3, row.direction),
          s.bind(4, row.relative_path), s.bind(5, clamp_to_i64(row.size_bytes)),
          s.bind(6, clamp_to_i64(row.captured)), s.bind(7, std::int64_t{row.truncated ? 1 : 0}),
          s.bind(8, row.content_type), s.bind(9, row.sha256), s.bind(10, row.created_at)}) {
      if (!r) return r;
    }
    if (auto r = s.run(); !r) return r;
  }
  if (!set_exchange) return {};
  auto update = db.cached(row.direction == "response" ? kSetResponseBody : kSetRequestBody);
  if (!update) return std::unexpected(update.error());
  if (auto r = (*update)->bind(1, body_text); !r) return r;
  if (auto r = (*update)->bind(2, row.exchange); !r) return r;
  return (*update)->run();
}

}  // namespace

// --- failure seam ---------------------------------------------------------------------------

ScopedBodyFileFault::ScopedBodyFileFault(Fault fault) {
  std::lock_guard lock(fault_mutex);
  active_fault = std::make_shared<Fault>(std::move(fault));
  fault_armed.store(true, std::memory_order_release);
}

ScopedBodyFileFault::ScopedBodyFileFault(BodyFileStep step)
    : ScopedBodyFileFault([step](BodyFileStep s) {
        return s == step ? std::make_error_code(std::errc::io_error) : std::error_code();
      }) {}

ScopedBodyFileFault::~ScopedBodyFileFault() {
  std::lock_guard lock(fault_mutex);
  fault_armed.store(false, std::memory_order_release);
  active_fault.reset();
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
      dir_fd_(std::exchange(other.dir_fd_, -1)),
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
    dir_fd_ = std::exchange(other.dir_fd_, -1);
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
    unlink_in(dir_fd_, temp_path_);
    finished_ = true;
  }
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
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

BodySink::Result BodySink::finish(std::uint64_t size_bytes, bool keep_empty, bool truncated) && {
  // Shared, so that the promise outlives the syncer's telling even if this caller returns first.
  auto promise = std::make_shared<std::promise<Result>>();
  auto result = promise->get_future();
  std::move(*this).finish_async(size_bytes, keep_empty, truncated,
                                [promise](Result r) { promise->set_value(std::move(r)); });
  return result.get();
}

void BodySink::finish_async(std::uint64_t size_bytes, bool keep_empty, bool truncated,
                            FinishDone done) && {
  // Consumed here: the syncer owns the sink, and its drop's clean-up, from now on.
  BodySink self = std::move(*this);
  const std::shared_ptr<BodySyncer> syncer = self.storage_.syncer_;
  syncer->submit(
      BodySyncer::Item{std::move(self), size_bytes, keep_empty, truncated, std::move(done)});
}

void BodySink::finish_placed(std::uint64_t size_bytes, bool keep_empty, bool truncated,
                             PlacedDone done) && {
  BodySink self = std::move(*this);
  const std::shared_ptr<BodySyncer> syncer = self.storage_.syncer_;
  BodySyncer::Item item{std::move(self), size_bytes, keep_empty, truncated, nullptr};
  item.placed_done = std::move(done);
  syncer->submit(std::move(item));
}

// --- placed bodies --------------------------------------------------------------------------

struct PlacedBody::State {
  BodySink sink;
  BodyRow row;
  tm::BodyReference reference;
  std::optional<fs::path> backup;
  bool settled = false;

  State(BodySink placed, BodyRow values, tm::BodyReference body, std::optional<fs::path> aside)
      : sink(std::move(placed)),
        row(std::move(values)),
        reference(std::move(body)),
        backup(std::move(aside)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (!settled) undo();
  }

  void undo() noexcept {
    settled = true;
    BodySyncer::undo_placement(sink, backup);
  }
};

PlacedBody::PlacedBody(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlacedBody::PlacedBody(PlacedBody&& other) noexcept = default;
PlacedBody& PlacedBody::operator=(PlacedBody&& other) noexcept = default;
PlacedBody::~PlacedBody() = default;

const tm::BodyReference& PlacedBody::reference() const {
  return state_->reference;
}

std::expected<common::Uuid, StorageError> PlacedBodyAccess::write_row(sql::Connection& db,
                                                                      PlacedBody& body) {
  auto& state = *body.state_;
  if (auto written = write_body_row(db, state.row, false); !written) {
    return std::unexpected(written.error());
  }
  return state.row.id;
}

void PlacedBodyAccess::settle(PlacedBody& body, bool committed) {
  if (!body.state_) return;
  auto& state = *body.state_;
  if (!committed) {
    state.undo();
  } else {
    state.settled = true;
    if (state.backup) BodySyncer::drop_backup(state.sink, *state.backup);
  }
  body.state_.reset();
}

// --- sync stage -----------------------------------------------------------------------------

std::shared_ptr<BodySyncer> BodySyncer::create(std::shared_ptr<BatchWriter> writer) {
  return owned_off_own_threads(new BodySyncer(std::move(writer)));
}

BodySyncer::BodySyncer(std::shared_ptr<BatchWriter> writer) : writer_(std::move(writer)) {
  thread_ = std::thread([this] { loop(); });
}

BodySyncer::~BodySyncer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

BodySyncer::HeldFolder::~HeldFolder() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<const BodySyncer::HeldFolder> BodySyncer::held_bodies() const {
  std::lock_guard lock(mutex_);
  return held_bodies_;
}

void BodySyncer::hold_bodies(std::shared_ptr<const HeldFolder> folder) {
  std::lock_guard lock(mutex_);
  held_bodies_ = std::move(folder);
}

bool BodySyncer::runs_on_own_thread() const {
  return std::this_thread::get_id() == thread_.get_id() || helpers_.on_own_thread();
}

std::size_t BodySyncer::rounds() const {
  std::lock_guard lock(mutex_);
  return rounds_;
}

void BodySyncer::submit(Item item) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(item));
  }
  // Woken under the lock, the stage's thread would only block on it again.
  wake_.notify_one();
}

void BodySyncer::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Whatever was handed over is still finished before the stage stops.
    if (queue_.empty()) return;
    std::vector<Item> items = std::move(queue_);
    queue_.clear();
    ++rounds_;
    lock.unlock();
    round(items);
    lock.lock();
  }
}

void BodySyncer::in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  std::atomic<std::size_t> next{0};
  const auto take = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  // Helpers reach into this frame, so it waits for every one of them, not only for the work.
  std::mutex mutex;
  std::condition_variable back;
  std::size_t out = 0;
  const std::size_t helpers = std::min(count, kParallelSyncs) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    {
      std::lock_guard lock(mutex);
      ++out;
    }
    const bool posted = helpers_.post([&] {
      take();
      std::lock_guard lock(mutex);
      if (--out == 0) back.notify_one();
    });
    if (!posted) {
      std::lock_guard lock(mutex);
      --out;
    }
  }
  take();
  std::unique_lock lock(mutex);
  back.wait(lock, [&] { return out == 0; });
}

void BodySyncer::round(std::vector<Item>& items) {
  // Writeback of every file starts before the first sync waits for its own, so that the journal
  // commit of that first sync carries the blocks of the others too and theirs have little left.
  for (Item& item : items) {
    if (item.sink.fd_ >= 0 && !item.sink.broken_ && needs_file(item)) {
      (void)::sync_file_range(item.sink.fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
  // Concurrent syncs share the file system's journal commit and its cache flush; one after the
  // other, each would pay its own flush.
  std::vector<char> ok(items.size(), 0);
  in_parallel(items.size(), [&](std::size_t i) { ok[i] = sync(items[i]) ? 1 : 0; });
  std::vector<Item*> synced;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ok[i]) synced.push_back(&items[i]);
  }
  std::vector<Item*> placed;
  for (Item* item : synced) {
    if (place(*item)) placed.push_back(item);
  }
  sync_folders(placed);
  // A row left to its exchange's save is written there, in that save's transaction.
  std::erase_if(placed, [](Item* item) {
    if (!item->placed_done) return false;
    item->in_place = true;
    return true;
  });

  write_rows(placed);

  // Told in the order they were handed over, each after its sink has left the registry.
  for (Item& item : items) {
    if (item.placed_done) {
      BodySink::PlacedDone done = std::move(item.placed_done);
      BodySink::Placed told = BodySink::Placed(std::nullopt);
      if (item.in_place) {
        auto [row, reference] = row_of(item);
        told = BodySink::Placed(PlacedBody(std::make_unique<PlacedBody::State>(
            std::move(item.sink), std::move(row), std::move(reference), std::move(item.backup))));
      } else {
        if (!*item.result) told = std::unexpected(item.result->error());
        BodySink gone = std::move(item.sink);
      }
      done(std::move(told));
      continue;
    }
    FinishDone done = std::move(item.done);
    Result result = std::move(*item.result);
    { BodySink gone = std::move(item.sink); }
    if (done) done(std::move(result));
  }
}

bool BodySyncer::needs_file(const Item& item) {
  return item.sink.captured_ != 0 || item.keep_empty;
}

// Syncs and closes one file; false when the item's result is already known.
bool BodySyncer::sync(Item& item) {
  BodySink& sink = item.sink;
  // 1. Durable content before anything points at it.
  if (sink.fd_ < 0) {
    item.result = std::unexpected(io_error("sync", sink.temp_path_, EBADF));
    return false;
  }
  if (sink.broken_) {
    item.result = std::unexpected(io_error("finish", sink.temp_path_, EIO));
    return false;
  }
  // Nothing kept and nothing asked for: leave no file and no row. A file removed unread needs no
  // sync.
  if (!needs_file(item)) {
    ::close(std::exchange(sink.fd_, -1));
    unlink_in(sink.dir_fd_, sink.temp_path_);
    sink.finished_ = true;
    item.result = Result(std::nullopt);
    return false;
  }
  {
    int e = injected(BodyFileStep::Sync);
    // The data and what reading it back needs (its size, its blocks); the name is the folder's
    // sync, after the rename.
    if (e == 0 && ::fdatasync(sink.fd_) != 0) e = errno;
    const int fd = std::exchange(sink.fd_, -1);
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
      item.result = std::unexpected(io_error("sync", sink.temp_path_, e));
      return false;
    }
  }
  return true;
}

// Moves one synced file into place; false when that failed and the item has its error.
bool BodySyncer::place(Item& item) {
  BodySink& sink = item.sink;
  // 3. Move an earlier body aside rather than deleting it, so that a failure before the commit
  // can put it back and its row and file keep agreeing.
  if (exists_no_follow(sink.dir_fd_, sink.final_path_)) {
    fs::path aside = sink.final_path_.parent_path() /
                     fmt::format(".{}.{}.bak", sink.final_path_.filename().string(),
                                 common::Uuid::v7().to_string());
    set_registered_backup(sink.registration_, aside);
    if (const int e = rename_step(BodyFileStep::Backup, sink.dir_fd_, sink.final_path_, aside)) {
      set_registered_backup(sink.registration_, std::nullopt);
      item.result = std::unexpected(io_error("move aside", sink.final_path_, e));
      return false;
    }
    item.backup = std::move(aside);
  }
  if (const int e =
          rename_step(BodyFileStep::Rename, sink.dir_fd_, sink.temp_path_, sink.final_path_)) {
    restore(item);
    item.result = std::unexpected(io_error("rename", sink.temp_path_, e));
    return false;
  }
  sink.finished_ = true;
  {
    int e = injected(BodyFileStep::Chmod);
    if (e == 0 && ::fchmodat(sink.dir_fd_, sink.final_path_.filename().c_str(), 0600, 0) != 0) {
      e = errno;
    }
    if (e != 0) {
      restore(item);
      item.result = std::unexpected(io_error("set mode of", sink.final_path_, e));
      return false;
    }
  }
  return true;
}

void BodySyncer::sync_folders(std::vector<Item*>& placed) {
  // A rename is durable only once its folder is synced, and a folder made for this body only once
  // the bodies folder is: without both, a power loss could lose a body whose row says it is there.
  std::map<fs::path, int> folders;  // a descriptor of each, borrowed from a sink or opened here
  std::set<fs::path> opened;
  // The bodies folder the sinks hold, when it is still the one at its path: a round then opens
  // nothing (and a process out of descriptors can still finish its bodies).
  const std::shared_ptr<const HeldFolder> held = held_bodies();
  for (Item* item : placed) {
    const fs::path folder = item->sink.final_path_.parent_path();
    folders.try_emplace(folder, item->sink.dir_fd_);
    const fs::path parent = folder.parent_path();
    if (!folders.contains(parent)) {
      struct stat st {};
      if (held && ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          st.st_dev == held->device && st.st_ino == held->inode) {
        folders.emplace(parent, held->fd);
        continue;
      }
      folders.emplace(parent, ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      opened.insert(parent);
    }
  }
  std::vector<std::pair<fs::path, int>> list(folders.begin(), folders.end());
  std::vector<int> errors(list.size(), 0);
  in_parallel(list.size(), [&](std::size_t i) {
    int e = injected(BodyFileStep::SyncFolder);
    if (e == 0 && list[i].second < 0) e = EBADF;
    if (e == 0 && ::fsync(list[i].second) != 0) e = errno;
    errors[i] = e;
  });
  std::map<fs::path, int> failed;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (errors[i] != 0) failed.emplace(list[i].first, errors[i]);
    if (opened.contains(list[i].first) && list[i].second >= 0) ::close(list[i].second);
  }
  if (failed.empty()) return;
  std::erase_if(placed, [&](Item* item) {
    const fs::path folder = item->sink.final_path_.parent_path();
    auto hit = failed.find(folder);
    if (hit == failed.end()) hit = failed.find(folder.parent_path());
    if (hit == failed.end()) return false;
    if (item->backup) {
      restore(*item);
    } else {
      unlink_in(item->sink.dir_fd_, item->sink.final_path_);
    }
    item->result = std::unexpected(io_error("sync folder", hit->first, hit->second));
    return true;
  });
}

void BodySyncer::restore(const Item& item) {
  if (!item.backup) return;
  // A failed restore leaves the earlier body under its backup name for the orphan sweep.
  rename_step(BodyFileStep::RestoreBackup, item.sink.dir_fd_, *item.backup, item.sink.final_path_);
}

// The new file goes and an earlier body comes back; a failed step leaves its file for the orphan
// sweep, as the sink's own drop does.
void BodySyncer::undo_placement(BodySink& sink, const std::optional<fs::path>& backup) {
  if (backup) {
    rename_step(BodyFileStep::RestoreBackup, sink.dir_fd_, *backup, sink.final_path_);
  } else {
    unlink_in(sink.dir_fd_, sink.final_path_);
  }
}

// The row now names the new file; the earlier body is garbage.
void BodySyncer::drop_backup(BodySink& sink, const fs::path& backup) {
  unlink_in(sink.dir_fd_, backup);
}

std::pair<BodyRow, tm::BodyReference> BodySyncer::row_of(Item& item) {
  BodySink& sink = item.sink;
  const std::string sha256 = common::hex_lower(std::span<const std::uint8_t>(sink.sha_.finish()));
  const bool is_truncated = sink.captured_ < item.size_bytes || item.truncated;
  BodyRow row{
      .exchange = sink.exchange_id_.to_string(),
      .direction = direction_text(sink.direction_),
      .relative_path = sink.relative_path_,
      .size_bytes = item.size_bytes,
      .captured = sink.captured_,
      .truncated = is_truncated,
      .content_type = sink.content_type_,
      .sha256 = sha256,
      .created_at = format_time(sink.storage_.now()),
      .fresh_id = common::Uuid::v7(),
      .id = {},
  };
  tm::BodyReference reference{
      .id = row.fresh_id,
      .kind = sink.direction_,
      .content_type = sink.content_type_,
      .size_bytes = item.size_bytes,
      .captured_bytes = sink.captured_,
      .truncated = is_truncated,
      .sha256 = sha256,
  };
  return {std::move(row), std::move(reference)};
}

// The rows of one round share the writer's next transactions, each under its own savepoint.
void BodySyncer::write_rows(const std::vector<Item*>& placed) {
  std::mutex mutex;
  std::condition_variable wake;
  std::size_t waiting = placed.size();
  for (Item* item : placed) {
    auto [values, reference] = row_of(*item);
    auto row = std::make_shared<BodyRow>(std::move(values));
    reference.id = {};
    item->result = Result(std::move(reference));
    writer_->submit([row](sql::Connection& db) { return write_body_row(db, *row); }, std::nullopt,
                    [&, item, row](Status written) {
                      std::lock_guard lock(mutex);
                      if (written) {
                        Result& stored = *item->result;
                        (*stored)->id = row->id;
                      } else {
                        item->result = std::unexpected(written.error());
                      }
                      if (--waiting == 0) wake.notify_one();
                    });
  }
  {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return waiting == 0; });
  }
  for (Item* item : placed) {
    if (*item->result) {
      // The row now names the new file; the earlier body is garbage.
      if (item->backup) unlink_in(item->sink.dir_fd_, *item->backup);
    } else {
      restore(*item);
    }
  }
}

// --- store operations -----------------------------------------------------------------------

namespace {

// The exchange's folder below the bodies folder, made when missing and made private when it
// was not new; the descriptor is the caller's. Through the folder the sync stage holds while the
// folder at the path is still that one; otherwise (the first sink, a store cleared since) by the
// walk from the root, whose bodies folder is then held.
std::expected<int, StorageError> open_exchange_folder(BodySyncer& syncer, const DataPaths& paths,
                                                      const std::string& name,
                                                      const fs::path& folder) {
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (std::shared_ptr<const BodySyncer::HeldFolder> held = syncer.held_bodies()) {
    struct stat st {};
    if (::lstat(paths.bodies.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == held->device && st.st_ino == held->inode) {
      int error = 0;
      bool made = true;
      if (::mkdirat(held->fd, name.c_str(), 0700) != 0) {
        made = false;
        if (errno != EEXIST) error = errno;
      }
      const int dir = error != 0 ? -1 : ::openat(held->fd, name.c_str(), kFolder);
      if (dir < 0 && error == 0) error = errno;
      // A folder made here has no more than 0700 already.
      if (dir >= 0 && !made && ::fchmod(dir, 0700) != 0) {
        const int e = errno;
        ::close(dir);
        return std::unexpected(io_error("set mode of", folder, e));
      }
      if (dir >= 0) return dir;
      // Gone since the lstat (a clear): the walk below makes it again.
      if (error != ENOENT) return std::unexpected(io_error("create", folder, error));
    }
  }
  auto dir = open_private_folder(paths.root, folder);
  if (!dir) return dir;
  // The walk's own bodies folder, reached back from the exchange's without a name to follow.
  const int parent = ::openat(*dir, "..", kFolder);
  struct stat st {};
  if (parent >= 0 && ::fstat(parent, &st) == 0) {
    syncer.hold_bodies(
        std::make_shared<const BodySyncer::HeldFolder>(parent, st.st_dev, st.st_ino));
  } else if (parent >= 0) {
    ::close(parent);
  }
  return dir;
}

}  // namespace

std::expected<BodySink, StorageError> create_body_sink(const Storage& storage,
                                                       const common::Uuid& exchange_id,
                                                       tm::BodyKind direction,
                                                       std::optional<std::string> content_type,
                                                       RowCheck row) {
  const std::string exchange_text = exchange_id.to_string();
  if (row == RowCheck::Read) {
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

  auto dir = open_exchange_folder(BodySink::syncer_of(storage), paths, exchange_text, folder);
  if (!dir) return std::unexpected(dir.error());
  sink.dir_fd_ = *dir;
  // Created private: the mode asked for is at most what the umask leaves of it.
  const int fd = ::openat(sink.dir_fd_, sink.temp_path_.filename().c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("create", sink.temp_path_, errno));
  sink.fd_ = fd;
  sink.finished_ = false;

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

namespace {

// The bodies folder held open by a reader; `fd` is -1 when it could not be opened.
struct KeptFolder {
  const fs::path& path;
  int fd;
};

std::expected<std::vector<std::uint8_t>, StorageError> read_body_file(
    const Storage& storage, const fs::path& resolved, std::optional<KeptFolder> kept) {
  if (kept && kept->fd >= 0) {
    const fs::path relative = resolved.lexically_relative(kept->path);
    if (!relative.empty() && *relative.begin() != "..") {
      auto bytes = read_below(kept->fd, components_below(kept->path, resolved), resolved);
      // On a failure (a folder swapped since it was opened, say) the walk from the root gives
      // the answer, and the error, read_body would.
      if (bytes) return bytes;
    }
  }
  return read_inside_root(storage.paths().root, resolved);
}

std::expected<std::vector<std::uint8_t>, StorageError> read_stored_body(
    const Storage& storage, const common::Uuid& body_id, std::optional<KeptFolder> kept) {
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
  auto bytes = read_body_file(storage, *resolved, kept);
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

}  // namespace

std::expected<std::vector<std::uint8_t>, StorageError> read_body(const Storage& storage,
                                                                 const common::Uuid& body_id) {
  return read_stored_body(storage, body_id, std::nullopt);
}

BodyReader::BodyReader(const Storage& storage) : storage_(storage) {
  const DataPaths& paths = storage.paths();
  const std::vector<std::string> folders = components_below(paths.root, paths.bodies);
  Fd root(::open(paths.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() >= 0 && !folders.empty() && folders.front() != "..") {
    bodies_fd_ = open_folders_below(root.get(), folders);
  }
}

BodyReader::~BodyReader() {
  if (bodies_fd_ >= 0) ::close(bodies_fd_);
}

std::expected<std::vector<std::uint8_t>, StorageError> BodyReader::read(
    const common::Uuid& body_id) const {
  return read_stored_body(storage_, body_id, KeptFolder{storage_.paths().bodies, bodies_fd_});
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
