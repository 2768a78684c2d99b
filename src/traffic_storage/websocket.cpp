#include "tamberlow/traffic_storage/websocket.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <utility>

#include "body_sync_internal.hpp"
#include "folder_internal.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kDefaultSessionLimit = 200;
constexpr std::uint32_t kMaxSessionLimit = 500;
constexpr std::uint32_t kDefaultFrameLimit = 5000;
constexpr std::uint32_t kMaxFrameLimit = 5000;

constexpr FrameKind kKinds[] = {FrameKind::Continuation, FrameKind::Text, FrameKind::Binary,
                                FrameKind::Close,        FrameKind::Ping, FrameKind::Pong};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface there.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

StorageError io_error(std::string_view action, const fs::path& path, int error) {
  return StorageError::io(
      fmt::format("cannot {} {}: {}", action, path.string(), std::strerror(error)));
}

StorageError websocket_session_not_found(const common::Uuid& id) {
  return StorageError::not_found(fmt::format("websocket session {} was not found", id.to_string()));
}

// The final path as stored: relative to the data root, with invalid UTF-8 replaced.
std::expected<std::string, StorageError> relative_payload_text(const DataPaths& paths,
                                                               const fs::path& final_path) {
  const fs::path relative = final_path.lexically_relative(paths.root);
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    return std::unexpected(
        StorageError::invalid_data("websocket payload path is outside the data root"));
  }
  return common::json::to_valid_utf8(relative.generic_string());
}

std::expected<std::vector<std::uint8_t>, StorageError> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(io_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("read", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io_error("read", path, EINVAL));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("read", path, errno));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return bytes;
}

void write_session(common::json::Writer& w, const WebSocketSession& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id.to_string());
  w.key("exchangeId");
  w.string(s.exchange_id.to_string());
  w.key("url");
  w.string(s.url);
  w.key("protocol");
  s.protocol ? w.string(*s.protocol) : w.null();
  w.key("status");
  w.string(s.status);
  w.key("openedAt");
  w.string(common::format_json_time(s.opened_at));
  w.key("closedAt");
  s.closed_at ? w.string(common::format_json_time(*s.closed_at)) : w.null();
  w.key("closeCode");
  s.close_code ? w.unsigned_integer(*s.close_code) : w.null();
  w.key("closeReason");
  s.close_reason ? w.string(*s.close_reason) : w.null();
  w.key("frameCount");
  w.unsigned_integer(s.frame_count);
  w.key("bytesIn");
  w.unsigned_integer(s.bytes_in);
  w.key("bytesOut");
  w.unsigned_integer(s.bytes_out);
  w.end_object();
}

void write_frame(common::json::Writer& w, const WebSocketFrame& f) {
  w.begin_object();
  w.key("id");
  w.string(f.id.to_string());
  w.key("websocketSessionId");
  w.string(f.websocket_session_id.to_string());
  w.key("direction");
  w.string(direction_text(f.direction));
  w.key("kind");
  w.string(frame_kind_text(f.kind));
  w.key("payloadSize");
  w.unsigned_integer(f.payload_size);
  w.key("capturedBytes");
  w.unsigned_integer(f.captured_bytes);
  w.key("truncated");
  w.boolean(f.truncated);
  w.key("preview");
  f.preview ? w.string(*f.preview) : w.null();
  w.key("payloadRef");
  f.payload_ref ? w.string(f.payload_ref->to_string()) : w.null();
  w.key("timestamp");
  w.string(common::format_json_time(f.timestamp));
  w.end_object();
}

template <class T>
nlohmann::json optional_value(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class Record, class Read>
std::expected<std::vector<Record>, StorageError> collect_rows(sql::Statement& statement,
                                                              Read read) {
  std::vector<Record> records;
  for (;;) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return records;
    auto record = read(statement.row());
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
}

}  // namespace

std::string_view direction_text(FrameDirection direction) {
  return direction == FrameDirection::Incoming ? "incoming" : "outgoing";
}

std::string_view frame_kind_text(FrameKind kind) {
  switch (kind) {
    case FrameKind::Continuation:
      return "continuation";
    case FrameKind::Text:
      return "text";
    case FrameKind::Binary:
      return "binary";
    case FrameKind::Close:
      return "close";
    case FrameKind::Ping:
      return "ping";
    case FrameKind::Pong:
      return "pong";
  }
  return "text";
}

std::expected<void, StorageError> insert_websocket_session(const Storage& storage,
                                                           const WebSocketSession& s) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto insert =
      (*connection)
          ->cached(
              "INSERT INTO websocket_sessions (id, exchange_id, url, protocol, status, opened_at, "
              "closed_at, close_code, close_reason, frame_count, bytes_in, bytes_out) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  sql::Statement& st = **insert;
  std::optional<std::string> closed;
  if (s.closed_at) closed = format_time(*s.closed_at);
  std::optional<std::int64_t> code;
  if (s.close_code) code = *s.close_code;
  for (auto r : {st.bind(1, s.id.to_string()), st.bind(2, s.exchange_id.to_string()),
                 st.bind(3, s.url), st.bind(4, s.protocol), st.bind(5, s.status),
                 st.bind(6, format_time(s.opened_at)), st.bind(7, closed), st.bind(8, code),
                 st.bind(9, s.close_reason), st.bind(10, clamp_to_i64(s.frame_count)),
                 st.bind(11, clamp_to_i64(s.bytes_in)), st.bind(12, clamp_to_i64(s.bytes_out))}) {
    if (!r) return std::unexpected(r.error());
  }
  return st.run();
}

namespace {

using FrameOutcome = std::expected<void, StorageError>;

// The session folders one batch writes into, each opened once (made private, links refused).
class BatchFolders {
 public:
  explicit BatchFolders(const DataPaths& paths) : paths_(paths) {}
  BatchFolders(const BatchFolders&) = delete;
  BatchFolders& operator=(const BatchFolders&) = delete;
  ~BatchFolders() {
    for (auto& folder : folders_) {
      if (folder.fd) ::close(*folder.fd);
    }
  }

  struct Folder {
    std::string session;
    fs::path path;
    std::expected<int, StorageError> fd;
    // Made by this batch: the folder holding it must be synced too.
    bool made = false;
    bool renamed_into = false;
  };

  Folder& open(const common::Uuid& session) {
    std::string id = session.to_string();
    for (auto& folder : folders_) {
      if (folder.session == id) return folder;
    }
    fs::path path = paths_.websocket / id;
    struct stat st {};
    const bool existed = ::lstat(path.c_str(), &st) == 0;
    auto fd = open_private_folder(paths_.root, path);
    folders_.push_back(
        Folder{std::move(id), std::move(path), std::move(fd), !existed, /*renamed_into=*/false});
    return folders_.back();
  }

  std::deque<Folder>& all() { return folders_; }

 private:
  const DataPaths& paths_;
  // A deque: callers keep references while later folders are added.
  std::deque<Folder> folders_;
};

// One payload file between its write and its move into place.
struct PendingPayload {
  std::size_t frame;
  BatchFolders::Folder* folder;
  std::string temporary;
  std::string final_name;
  int fd = -1;
};

// Writes the kept bytes under the temporary name and starts their writeback, so that the syncs of
// the batch that follow find them on their way to the disk.
std::expected<int, StorageError> write_temporary(const BatchFolders::Folder& folder,
                                                 const std::string& temporary,
                                                 std::span<const std::uint8_t> kept) {
  const fs::path shown = folder.path / temporary;
  const int dir = *folder.fd;
  const int fd =
      ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error("create", shown, errno));
  auto fail = [&](std::string_view action, int error) {
    ::close(fd);
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(io_error(action, shown, error));
  };
  // The creation mode is subject to the umask; the file must be 0600 whatever it is.
  if (::fchmod(fd, 0600) != 0) return fail("set mode of", errno);
  std::size_t done = 0;
  while (done < kept.size()) {
    const ssize_t n = ::write(fd, kept.data() + done, kept.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return fd;
}

// The content synced; the temporary file goes on failure.
std::expected<void, StorageError> sync_content(PendingPayload& file) {
  int error = ::fsync(file.fd) != 0 ? errno : 0;
  if (::close(std::exchange(file.fd, -1)) != 0 && error == 0) error = errno;
  if (error == 0) return {};
  ::unlinkat(*file.folder->fd, file.temporary.c_str(), 0);
  return std::unexpected(io_error("write", file.folder->path / file.temporary, error));
}

// The move to the final name, once the content is synced; the temporary file goes on failure.
std::expected<void, StorageError> move_into_place(const PendingPayload& file) {
  const int dir = *file.folder->fd;
  if (::renameat(dir, file.temporary.c_str(), dir, file.final_name.c_str()) == 0) return {};
  const int error = errno;
  ::unlinkat(dir, file.temporary.c_str(), 0);
  return std::unexpected(io_error("rename", file.folder->path / file.temporary, error));
}

// A rename is durable only once its folder is synced, and a folder made for the session only once
// the folder holding it is.
std::expected<void, StorageError> sync_folder(const BatchFolders::Folder& folder) {
  if (::fsync(*folder.fd) != 0) return std::unexpected(io_error("sync", folder.path, errno));
  if (!folder.made) return {};
  const fs::path parent = folder.path.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("open", parent, errno));
  const int error = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (error != 0) return std::unexpected(io_error("sync", parent, error));
  return {};
}

FrameOutcome insert_frame_row(sql::Connection& db, const WebSocketFrame& frame,
                              const std::optional<std::string>& payload_file) {
  auto insert = db.cached(
      "INSERT INTO websocket_frames (id, websocket_session_id, direction, frame_type, "
      "payload_size, captured_bytes, payload_file, payload_preview, truncated, timestamp, "
      "sequence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE((SELECT MAX(sequence) + 1 FROM "
      "websocket_frames WHERE websocket_session_id = ?), 0))");
  if (!insert) return std::unexpected(insert.error());
  const std::string session_id = frame.websocket_session_id.to_string();
  sql::Statement& st = **insert;
  for (auto r :
       {st.bind(1, frame.id.to_string()), st.bind(2, session_id),
        st.bind(3, direction_text(frame.direction)), st.bind(4, frame_kind_text(frame.kind)),
        st.bind(5, clamp_to_i64(frame.payload_size)),
        st.bind(6, clamp_to_i64(frame.captured_bytes)), st.bind(7, payload_file),
        st.bind(8, frame.preview), st.bind(9, std::int64_t{frame.truncated ? 1 : 0}),
        st.bind(10, format_time(frame.timestamp)), st.bind(11, session_id)}) {
    if (!r) return std::unexpected(r.error());
  }
  return st.run();
}

// What a batch adds to one session's counters.
struct SessionTotals {
  std::string session;
  std::uint64_t frames = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;

  void add(const WebSocketFrame& frame) {
    ++frames;
    auto& total = frame.direction == FrameDirection::Incoming ? bytes_in : bytes_out;
    total = frame.payload_size > UINT64_MAX - total ? UINT64_MAX : total + frame.payload_size;
  }
};

FrameOutcome raise_counters(sql::Connection& db, const SessionTotals& totals) {
  auto update = db.cached(
      "UPDATE websocket_sessions SET frame_count = frame_count + ?, bytes_in = bytes_in + ?, "
      "bytes_out = bytes_out + ? WHERE id = ?");
  if (!update) return std::unexpected(update.error());
  sql::Statement& st = **update;
  for (auto r : {st.bind(1, clamp_to_i64(totals.frames)), st.bind(2, clamp_to_i64(totals.bytes_in)),
                 st.bind(3, clamp_to_i64(totals.bytes_out)), st.bind(4, totals.session)}) {
    if (!r) return std::unexpected(r.error());
  }
  return st.run();
}

// The rows of `ready` and their sessions' counters, in one transaction.
FrameOutcome insert_rows_of(sql::Connection& db, std::span<const FrameToRecord> frames,
                            std::span<const std::size_t> ready,
                            const std::vector<std::optional<std::string>>& payload_files) {
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  std::vector<SessionTotals> totals;
  for (const std::size_t i : ready) {
    const WebSocketFrame& frame = frames[i].frame;
    if (auto r = insert_frame_row(db, frame, payload_files[i]); !r) return r;
    const std::string session = frame.websocket_session_id.to_string();
    auto found = std::find_if(totals.begin(), totals.end(),
                              [&](const SessionTotals& t) { return t.session == session; });
    if (found == totals.end()) found = totals.insert(totals.end(), SessionTotals{session});
    found->add(frame);
  }
  for (const SessionTotals& t : totals) {
    if (auto r = raise_counters(db, t); !r) return r;
  }
  return tx->commit();
}

}  // namespace

struct FrameBatch::State {
  State(const Storage& store, std::span<const FrameToRecord> batch)
      : storage(store),
        frames(batch),
        outcomes(batch.size()),
        payload_files(batch.size()),
        folders(storage.paths()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // Files never moved into place: a batch given up before its syncs.
    for (PendingPayload& file : pending) {
      if (file.fd < 0) continue;
      ::close(file.fd);
      ::unlinkat(*file.folder->fd, file.temporary.c_str(), 0);
    }
  }

  Storage storage;
  std::span<const FrameToRecord> frames;
  std::vector<FrameOutcome> outcomes;
  std::vector<std::optional<std::string>> payload_files;
  BatchFolders folders;
  std::vector<PendingPayload> pending;
};

FrameBatch::FrameBatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrameBatch::FrameBatch(FrameBatch&&) noexcept = default;
FrameBatch& FrameBatch::operator=(FrameBatch&&) noexcept = default;
FrameBatch::~FrameBatch() = default;

FrameBatch FrameBatch::write(const Storage& storage, std::span<const FrameToRecord> frames) {
  auto state = std::make_unique<State>(storage, frames);
  const DataPaths& paths = state->storage.paths();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const WebSocketFrame& frame = frames[i].frame;
    const auto kept = frames[i].kept;
    auto& outcome = state->outcomes[i];
    if (frame.captured_bytes > frame.payload_size) {
      outcome = std::unexpected(
          StorageError::invalid_data("websocket captured bytes exceed payload size"));
      continue;
    }
    if (kept.empty()) continue;
    if (kept.size() != frame.captured_bytes) {
      outcome = std::unexpected(
          StorageError::invalid_data("websocket payload length does not match captured bytes"));
      continue;
    }
    const std::string id = frame.id.to_string();
    PendingPayload file{i, nullptr, fmt::format(".{}.tmp", id), fmt::format("{}.bin", id)};
    auto relative = relative_payload_text(
        paths, paths.websocket / frame.websocket_session_id.to_string() / file.final_name);
    if (!relative) {
      outcome = std::unexpected(relative.error());
      continue;
    }
    file.folder = &state->folders.open(frame.websocket_session_id);
    if (!file.folder->fd) {
      outcome = std::unexpected(file.folder->fd.error());
      continue;
    }
    auto fd = write_temporary(*file.folder, file.temporary, kept);
    if (!fd) {
      outcome = std::unexpected(fd.error());
      continue;
    }
    file.fd = *fd;
    state->payload_files[i] = std::move(*relative);
    state->pending.push_back(std::move(file));
  }
  return FrameBatch(std::move(state));
}

void FrameBatch::make_durable() {
  State& s = *state_;
  // The syncs of the batch follow its writes and run side by side, so that they share the
  // journal's commits: one after the other, each paid a commit and a cache flush of its own.
  std::vector<std::optional<StorageError>> failures(s.pending.size());
  s.storage.syncer_->in_parallel(s.pending.size(), [&](std::size_t i) {
    if (auto synced = sync_content(s.pending[i]); !synced) failures[i] = std::move(synced.error());
  });
  // The moves one after the other: each takes the folder's lock, so side by side they only spin.
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    if (failures[i]) continue;
    if (auto moved = move_into_place(s.pending[i]); !moved) failures[i] = std::move(moved.error());
  }
  for (std::size_t i = 0; i < s.pending.size(); ++i) {
    if (failures[i]) {
      s.outcomes[s.pending[i].frame] = std::unexpected(std::move(*failures[i]));
      s.payload_files[s.pending[i].frame].reset();
    } else {
      s.pending[i].folder->renamed_into = true;
    }
  }
  for (auto& folder : s.folders.all()) {
    if (!folder.renamed_into) continue;
    auto synced = sync_folder(folder);
    if (synced) continue;
    for (const PendingPayload& file : s.pending) {
      if (file.folder == &folder && s.outcomes[file.frame]) {
        s.outcomes[file.frame] = std::unexpected(synced.error());
      }
    }
  }
  s.pending.clear();
}

std::vector<std::expected<void, StorageError>> FrameBatch::insert_rows() {
  // Rows only ever name files made durable.
  if (!state_->pending.empty()) make_durable();
  State& s = *state_;
  std::vector<FrameOutcome> outcomes = std::move(s.outcomes);
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    if (outcomes[i]) ready.push_back(i);
  }
  if (ready.empty()) return outcomes;
  auto connection = s.storage.connection();
  if (!connection) {
    for (const std::size_t i : ready) outcomes[i] = std::unexpected(connection.error());
    return outcomes;
  }
  auto together = insert_rows_of(**connection, s.frames, ready, s.payload_files);
  if (together) return outcomes;
  if (ready.size() == 1) {
    outcomes[ready.front()] = std::unexpected(together.error());
    return outcomes;
  }
  // One frame's failure must not cost the others their rows: each on its own.
  for (const std::size_t i : ready) {
    outcomes[i] = insert_rows_of(**connection, s.frames, std::span(&i, 1), s.payload_files);
  }
  return outcomes;
}

std::vector<std::expected<void, StorageError>> record_websocket_frames(
    const Storage& storage, std::span<const FrameToRecord> frames) {
  FrameBatch batch = FrameBatch::write(storage, frames);
  batch.make_durable();
  return batch.insert_rows();
}

std::expected<void, StorageError> record_websocket_frame(const Storage& storage,
                                                         const WebSocketFrame& frame,
                                                         std::span<const std::uint8_t> kept) {
  const FrameToRecord one{frame, kept};
  return std::move(record_websocket_frames(storage, std::span(&one, 1)).front());
}

std::expected<void, StorageError> close_websocket_session(const Storage& storage,
                                                          const common::Uuid& id,
                                                          std::string_view status,
                                                          std::optional<std::uint16_t> close_code,
                                                          std::optional<std::string> close_reason) {
  const std::string id_text = id.to_string();
  const std::string closed_at = format_time(storage.now());
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto tx = sql::Transaction::begin(**connection);
  if (!tx) return std::unexpected(tx.error());
  {
    auto update =
        (*connection)
            ->cached(
                "UPDATE websocket_sessions SET status = ?, closed_at = ?, close_code = ?, "
                "close_reason = ? WHERE id = ?");
    if (!update) return std::unexpected(update.error());
    std::optional<std::int64_t> code;
    if (close_code) code = *close_code;
    sql::Statement& st = **update;
    for (auto r : {st.bind(1, status), st.bind(2, closed_at), st.bind(3, code),
                   st.bind(4, close_reason), st.bind(5, id_text)}) {
      if (!r) return std::unexpected(r.error());
    }
    if (auto r = st.run(); !r) return std::unexpected(r.error());
    if ((*connection)->changes() == 0) return std::unexpected(websocket_session_not_found(id));
  }
  std::string exchange_id;
  std::int64_t bytes_in = 0;
  std::int64_t bytes_out = 0;
  {
    auto select =
        (*connection)
            ->cached(
                "SELECT exchange_id, bytes_in, bytes_out FROM websocket_sessions WHERE id = ?");
    if (!select) return std::unexpected(select.error());
    if (auto r = (*select)->bind(1, id_text); !r) return std::unexpected(r.error());
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return std::unexpected(websocket_session_not_found(id));
    const sql::Row row = (*select)->row();
    auto exchange = row_get_string(row, "exchange_id");
    if (!exchange) return std::unexpected(exchange.error());
    auto in = row_get_i64(row, "bytes_in");
    if (!in) return std::unexpected(in.error());
    auto out = row_get_i64(row, "bytes_out");
    if (!out) return std::unexpected(out.error());
    exchange_id = std::move(*exchange);
    bytes_in = *in;
    bytes_out = *out;
  }
  {
    auto update =
        (*connection)
            ->cached(
                "UPDATE traffic_exchanges SET upload_bytes = ?, download_bytes = ? WHERE id = ?");
    if (!update) return std::unexpected(update.error());
    sql::Statement& st = **update;
    for (auto r : {st.bind(1, bytes_out), st.bind(2, bytes_in), st.bind(3, exchange_id)}) {
      if (!r) return std::unexpected(r.error());
    }
    if (auto r = st.run(); !r) return std::unexpected(r.error());
  }
  return tx->commit();
}

std::expected<WebSocketSession, StorageError> get_websocket_session(const Storage& storage,
                                                                    const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto select = (*connection)->cached("SELECT * FROM websocket_sessions WHERE id = ?");
  if (!select) return std::unexpected(select.error());
  if (auto r = (*select)->bind(1, id.to_string()); !r) return std::unexpected(r.error());
  auto stepped = (*select)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::unexpected(websocket_session_not_found(id));
  return row_to_websocket_session((*select)->row());
}

std::expected<std::vector<WebSocketSession>, StorageError> list_websocket_sessions(
    const Storage& storage, std::optional<common::Uuid> capture_session_id,
    std::optional<std::uint32_t> limit, std::optional<std::uint64_t> offset) {
  const std::int64_t rows =
      std::clamp<std::uint32_t>(limit.value_or(kDefaultSessionLimit), 1, kMaxSessionLimit);
  const std::int64_t skip = clamp_to_i64(offset.value_or(0));
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto select =
      capture_session_id
          ? (*connection)
                ->cached(
                    "SELECT ws.* FROM websocket_sessions ws JOIN traffic_exchanges e ON e.id = "
                    "ws.exchange_id WHERE e.session_id = ? ORDER BY ws.opened_at DESC, ws.id DESC "
                    "LIMIT ? OFFSET ?")
          : (*connection)
                ->cached(
                    "SELECT ws.* FROM websocket_sessions ws ORDER BY ws.opened_at DESC, ws.id "
                    "DESC LIMIT ? OFFSET ?");
  if (!select) return std::unexpected(select.error());
  int index = 1;
  if (capture_session_id) {
    if (auto r = (*select)->bind(index++, capture_session_id->to_string()); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = (*select)->bind(index++, rows); !r) return std::unexpected(r.error());
  if (auto r = (*select)->bind(index, skip); !r) return std::unexpected(r.error());
  return collect_rows<WebSocketSession>(**select, row_to_websocket_session);
}

std::expected<std::vector<WebSocketFrame>, StorageError> list_websocket_frames(
    const Storage& storage, const common::Uuid& websocket_session_id,
    std::optional<std::uint32_t> limit, std::optional<std::uint64_t> offset) {
  const std::int64_t rows =
      std::clamp<std::uint32_t>(limit.value_or(kDefaultFrameLimit), 1, kMaxFrameLimit);
  const std::int64_t skip = clamp_to_i64(offset.value_or(0));
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto select = (*connection)
                    ->cached(
                        "SELECT id, websocket_session_id, direction, frame_type, payload_size, "
                        "captured_bytes, "
                        "payload_preview, truncated, timestamp FROM websocket_frames WHERE "
                        "websocket_session_id = ? "
                        "ORDER BY sequence ASC, timestamp ASC, id ASC LIMIT ? OFFSET ?");
  if (!select) return std::unexpected(select.error());
  sql::Statement& st = **select;
  for (auto r :
       {st.bind(1, websocket_session_id.to_string()), st.bind(2, rows), st.bind(3, skip)}) {
    if (!r) return std::unexpected(r.error());
  }
  return collect_rows<WebSocketFrame>(st, row_to_websocket_frame);
}

std::expected<std::vector<std::uint8_t>, StorageError> read_websocket_frame_payload(
    const Storage& storage, const common::Uuid& frame_id) {
  std::optional<std::string> payload_file;
  std::uint64_t captured = 0;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto select =
        (*connection)
            ->cached("SELECT payload_file, captured_bytes FROM websocket_frames WHERE id = ?");
    if (!select) return std::unexpected(select.error());
    if (auto r = (*select)->bind(1, frame_id.to_string()); !r) return std::unexpected(r.error());
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) {
      return std::unexpected(StorageError::not_found(
          fmt::format("websocket frame {} not found", frame_id.to_string())));
    }
    const sql::Row row = (*select)->row();
    auto file = row_get_optional_string(row, "payload_file");
    if (!file) return std::unexpected(file.error());
    auto size = row_get_i64(row, "captured_bytes");
    if (!size) return std::unexpected(size.error());
    auto checked = row_u64(*size, "frame size");
    if (!checked) return std::unexpected(checked.error());
    payload_file = std::move(*file);
    captured = *checked;
  }
  if (!payload_file) return std::vector<std::uint8_t>{};
  auto resolved = storage.paths().resolve_relative(*payload_file);
  if (!resolved) return std::unexpected(resolved.error());
  auto bytes = read_file(*resolved);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != captured) {
    return std::unexpected(StorageError::invalid_data(fmt::format(
        "websocket frame {} payload size does not match metadata", frame_id.to_string())));
  }
  return bytes;
}

std::expected<WebSocketSession, StorageError> row_to_websocket_session(const sql::Row& row) {
  WebSocketSession s;
  auto id_text = row_get_string(row, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = parse_uuid(*id_text, "websocket session id");
  if (!id) return std::unexpected(id.error());
  s.id = *id;
  auto exchange_text = row_get_string(row, "exchange_id");
  if (!exchange_text) return std::unexpected(exchange_text.error());
  auto exchange = parse_uuid(*exchange_text, "exchange id");
  if (!exchange) return std::unexpected(exchange.error());
  s.exchange_id = *exchange;
  auto url = row_get_string(row, "url");
  if (!url) return std::unexpected(url.error());
  s.url = std::move(*url);
  auto protocol = row_get_optional_string(row, "protocol");
  if (!protocol) return std::unexpected(protocol.error());
  s.protocol = std::move(*protocol);
  auto status = row_get_string(row, "status");
  if (!status) return std::unexpected(status.error());
  s.status = std::move(*status);
  auto opened_text = row_get_string(row, "opened_at");
  if (!opened_text) return std::unexpected(opened_text.error());
  auto opened = parse_time(*opened_text);
  if (!opened) return std::unexpected(opened.error());
  s.opened_at = *opened;
  auto closed_text = row_get_optional_string(row, "closed_at");
  if (!closed_text) return std::unexpected(closed_text.error());
  if (*closed_text) {
    auto closed = parse_time(**closed_text);
    if (!closed) return std::unexpected(closed.error());
    s.closed_at = *closed;
  }
  auto code_value = row_get_optional_i64(row, "close_code");
  if (!code_value) return std::unexpected(code_value.error());
  if (*code_value) {
    auto code = row_u16(**code_value, "close code");
    if (!code) return std::unexpected(code.error());
    s.close_code = *code;
  }
  auto reason = row_get_optional_string(row, "close_reason");
  if (!reason) return std::unexpected(reason.error());
  s.close_reason = std::move(*reason);
  struct Counter {
    const char* column;
    const char* label;
    std::uint64_t* target;
  };
  for (const Counter& c : {Counter{"frame_count", "websocket frame count", &s.frame_count},
                           Counter{"bytes_in", "websocket bytes in", &s.bytes_in},
                           Counter{"bytes_out", "websocket bytes out", &s.bytes_out}}) {
    auto value = row_get_i64(row, c.column);
    if (!value) return std::unexpected(value.error());
    auto checked = row_u64(*value, c.label);
    if (!checked) return std::unexpected(checked.error());
    *c.target = *checked;
  }
  return s;
}

std::expected<WebSocketFrame, StorageError> row_to_websocket_frame(const sql::Row& row) {
  WebSocketFrame f;
  auto direction = row_get_string(row, "direction");
  if (!direction) return std::unexpected(direction.error());
  if (*direction == "incoming") {
    f.direction = FrameDirection::Incoming;
  } else if (*direction == "outgoing") {
    f.direction = FrameDirection::Outgoing;
  } else {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("invalid websocket direction '{}'", *direction)));
  }
  auto kind = row_get_string(row, "frame_type");
  if (!kind) return std::unexpected(kind.error());
  const auto* found = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](FrameKind k) { return frame_kind_text(k) == *kind; });
  if (found == std::end(kKinds)) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("invalid websocket frame type '{}'", *kind)));
  }
  f.kind = *found;
  auto id_text = row_get_string(row, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = parse_uuid(*id_text, "websocket frame id");
  if (!id) return std::unexpected(id.error());
  f.id = *id;
  auto session_text = row_get_string(row, "websocket_session_id");
  if (!session_text) return std::unexpected(session_text.error());
  auto session = parse_uuid(*session_text, "websocket session id");
  if (!session) return std::unexpected(session.error());
  f.websocket_session_id = *session;
  auto size = row_get_i64(row, "payload_size");
  if (!size) return std::unexpected(size.error());
  auto payload_size = row_u64(*size, "websocket payload size");
  if (!payload_size) return std::unexpected(payload_size.error());
  f.payload_size = *payload_size;
  auto captured = row_get_i64(row, "captured_bytes");
  if (!captured) return std::unexpected(captured.error());
  auto captured_bytes = row_u64(*captured, "websocket captured bytes");
  if (!captured_bytes) return std::unexpected(captured_bytes.error());
  f.captured_bytes = *captured_bytes;
  auto truncated = row_get_i64(row, "truncated");
  if (!truncated) return std::unexpected(truncated.error());
  f.truncated = *truncated != 0;
  auto preview = row_get_optional_string(row, "payload_preview");
  if (!preview) return std::unexpected(preview.error());
  f.preview = std::move(*preview);
  auto stamp_text = row_get_string(row, "timestamp");
  if (!stamp_text) return std::unexpected(stamp_text.error());
  auto stamp = parse_time(*stamp_text);
  if (!stamp) return std::unexpected(stamp.error());
  f.timestamp = *stamp;
  return f;
}

std::string serialize_websocket_session(const WebSocketSession& session) {
  std::string out;
  common::json::Writer w(out);
  write_session(w, session);
  return out;
}

std::string serialize_websocket_sessions(std::span<const WebSocketSession> sessions) {
  std::string out;
  common::json::Writer w(out);
  w.begin_array();
  for (const WebSocketSession& s : sessions) {
    w.element();
    write_session(w, s);
  }
  w.end_array();
  return out;
}

std::string serialize_websocket_frames(std::span<const WebSocketFrame> frames) {
  std::string out;
  common::json::Writer w(out);
  w.begin_array();
  for (const WebSocketFrame& f : frames) {
    w.element();
    write_frame(w, f);
  }
  w.end_array();
  return out;
}

nlohmann::json websocket_session_to_value(const WebSocketSession& s) {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = s.id.to_string();
  value["exchangeId"] = s.exchange_id.to_string();
  value["url"] = s.url;
  value["protocol"] = optional_value(s.protocol);
  value["status"] = s.status;
  value["openedAt"] = common::format_json_time(s.opened_at);
  value["closedAt"] = s.closed_at ? nlohmann::json(common::format_json_time(*s.closed_at))
                                  : nlohmann::json(nullptr);
  value["closeCode"] = optional_value(s.close_code);
  value["closeReason"] = optional_value(s.close_reason);
  value["frameCount"] = s.frame_count;
  value["bytesIn"] = s.bytes_in;
  value["bytesOut"] = s.bytes_out;
  return value;
}

nlohmann::json websocket_frame_to_value(const WebSocketFrame& f) {
  nlohmann::json value = nlohmann::json::object();
  value["id"] = f.id.to_string();
  value["websocketSessionId"] = f.websocket_session_id.to_string();
  value["direction"] = std::string(direction_text(f.direction));
  value["kind"] = std::string(frame_kind_text(f.kind));
  value["payloadSize"] = f.payload_size;
  value["capturedBytes"] = f.captured_bytes;
  value["truncated"] = f.truncated;
  value["preview"] = optional_value(f.preview);
  value["payloadRef"] =
      f.payload_ref ? nlohmann::json(f.payload_ref->to_string()) : nlohmann::json(nullptr);
  value["timestamp"] = common::format_json_time(f.timestamp);
  return value;
}

}  // namespace tamberlow::traffic_storage
