#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tamberlow/common/encoding.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

// Request and response bodies live in files under bodies/<exchange id>/, one traffic_bodies row
// each. Like every storage operation these block the calling thread; asynchronous callers run
// them on the runtime's blocking pool, call by call.
namespace tamberlow::traffic_storage {

// A finished body whose file is synced and in place and whose row waits for its exchange's next
// save (`Storage::save_exchange_async` with bodies), which writes it in its own transaction: the
// rows of an exchange's bodies and its final row then cost one commit. Dropped before that save
// committed, or when it failed, it removes the new file and puts back an earlier body it
// replaced, so no row names content that is not on disk and no file is left without a row.
class PlacedBody {
 public:
  PlacedBody(PlacedBody&& other) noexcept;
  PlacedBody& operator=(PlacedBody&& other) noexcept;
  PlacedBody(const PlacedBody&) = delete;
  PlacedBody& operator=(const PlacedBody&) = delete;
  ~PlacedBody();

  // The body as its row will say. Its id is a fresh one, which the row takes unless the exchange
  // has a body of that direction already (that row keeps its id, and the save carries it).
  const traffic_model::BodyReference& reference() const;

 private:
  friend class BodySyncer;
  friend struct PlacedBodyAccess;
  struct State;
  explicit PlacedBody(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether create_body_sink reads the exchange's row before making anything.
enum class RowCheck { Read, Skip };

// One body streaming to disk. Keeps at most the capture limit that was current when it opened,
// hashing exactly the kept bytes. Owned by one task and moved, never shared; finish consumes it.
// Dropping it unfinished deletes its temporary file.
class BodySink {
 public:
  BodySink(BodySink&& other) noexcept;
  BodySink& operator=(BodySink&& other) noexcept;
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;
  ~BodySink();

  // Appends the part of the chunk that still fits under the limit; the rest is dropped without
  // error. On failure (Io) the counters and the digest stay as they were.
  std::expected<void, StorageError> write(std::span<const std::uint8_t> chunk);
  std::expected<void, StorageError> write(std::string_view chunk);

  using Result = std::expected<std::optional<traffic_model::BodyReference>, StorageError>;
  using FinishDone = std::function<void(Result)>;

  // Syncs the file, moves it into place and writes its row, setting the exchange's body id.
  // size_bytes is the size of the whole body as the caller saw it; keep_empty stores a body even
  // when no byte was kept (otherwise such a sink leaves nothing and gives none); truncated marks
  // the body incomplete for the caller's own reasons. Call as std::move(sink).finish(...).
  // Blocks until finish_async below has told its result.
  Result finish(std::uint64_t size_bytes, bool keep_empty, bool truncated) &&;

  // The same without waiting: hands the sink to the store's sync stage and returns at once.
  // The stage syncs the files handed over since its last round together, places them, and
  // writes their rows in the writer's next transaction; then `done` hears
  // each result, in the order the sinks were handed over, on the stage's thread. `done` must
  // not block (post the result to an executor) and must not wait for another finish or save.
  void finish_async(std::uint64_t size_bytes, bool keep_empty, bool truncated, FinishDone done) &&;

  // The same up to the row: `done` hears the synced, placed body whose row the exchange's next
  // save writes (no value when nothing was kept), or the failure.
  using Placed = std::expected<std::optional<PlacedBody>, StorageError>;
  using PlacedDone = std::function<void(Placed)>;
  void finish_placed(std::uint64_t size_bytes, bool keep_empty, bool truncated, PlacedDone done) &&;

  std::uint64_t captured() const { return captured_; }
  std::uint64_t limit() const { return limit_; }
  const std::filesystem::path& temp_path() const { return temp_path_; }
  const std::filesystem::path& final_path() const { return final_path_; }

 private:
  friend std::expected<BodySink, StorageError> create_body_sink(
      const Storage& storage, const common::Uuid& exchange_id, traffic_model::BodyKind direction,
      std::optional<std::string> content_type, RowCheck row);

  friend class BodySyncer;

  BodySink(Storage storage, common::Uuid exchange_id, traffic_model::BodyKind direction,
           std::optional<std::string> content_type);
  static BodySyncer& syncer_of(const Storage& storage) { return *storage.syncer_; }
  // The drop: closes the file, deletes the temporary unless finished, leaves the registry.
  void discard() noexcept;

  Storage storage_;
  common::Uuid exchange_id_;
  traffic_model::BodyKind direction_;
  std::optional<std::string> content_type_;
  std::filesystem::path temp_path_;
  std::filesystem::path final_path_;
  std::string relative_path_;
  // The exchange's folder, opened without following links; every later step on the body's
  // files goes through it, so a link planted after the open cannot redirect them.
  int dir_fd_ = -1;
  int fd_ = -1;
  common::Sha256 sha_;
  std::uint64_t captured_ = 0;
  std::uint64_t limit_ = 0;
  bool finished_ = true;  // a moved-from or never-opened sink owns nothing
  bool broken_ = false;   // a failed write could not be undone in the file
  std::uint64_t registration_ = 0;
};

// Opens a sink for the body of an existing exchange: NotFound "exchange {} was not found" when
// the exchange has no row (nothing is created), Io when the folder or temporary file cannot be
// made. No symbolic link below the data root is followed: a link among the body folders fails
// with Io instead of leading the file out of the data root. `RowCheck::Skip` skips reading
// the exchange's row, for a caller that has seen that row's save commit (the engine opens a body
// only then): the read waits for a pooled connection, which traffic-list searches can hold.
std::expected<BodySink, StorageError> create_body_sink(const Storage& storage,
                                                       const common::Uuid& exchange_id,
                                                       traffic_model::BodyKind direction,
                                                       std::optional<std::string> content_type,
                                                       RowCheck row = RowCheck::Read);

// Stores a body that is whole in memory through a sink (the capture limit applies); an empty
// body is stored as an empty file with a row.
std::expected<traffic_model::BodyReference, StorageError> store_body(
    const Storage& storage, const common::Uuid& exchange_id, traffic_model::BodyKind direction,
    std::optional<std::string> content_type, std::string_view body);

// The whole stored body, checked against its row's size and digest. A stored zstd stream whose
// exchange half says Content-Encoding zstd comes back decoded when it decodes completely within
// 64 MiB. Never follows a symbolic link below the data root.
std::expected<std::vector<std::uint8_t>, StorageError> read_body(const Storage& storage,
                                                                 const common::Uuid& body_id);

// read_body for many reads in a row (an export): the bodies folder is opened once, without
// following links, and held, so that a read opens only the exchange's folder and the file. A
// body outside that folder, or one the held folder no longer has, is read from the root as
// read_body does. Safe to share between threads.
class BodyReader {
 public:
  explicit BodyReader(const Storage& storage);
  ~BodyReader();
  BodyReader(const BodyReader&) = delete;
  BodyReader& operator=(const BodyReader&) = delete;

  std::expected<std::vector<std::uint8_t>, StorageError> read(const common::Uuid& body_id) const;

 private:
  const Storage& storage_;
  int bodies_fd_ = -1;
};

// Files an open sink may still need: its temporary file, the final file it will replace, and
// while finish is replacing an earlier body, that body's backup. The orphan sweep must leave them
// alone. A sink is listed from create_body_sink until its row is committed or it is dropped.
struct OpenBodyFiles {
  std::filesystem::path temporary;
  std::filesystem::path final_file;
  std::optional<std::filesystem::path> backup;
};

// The files of every sink open in this process under this store's bodies folder.
std::vector<OpenBodyFiles> open_sink_paths(const Storage& storage);

// Steps of the body file work that a test can make fail. Write fails after the bytes of one
// write call have landed, as a short write followed by an error would.
// SyncFolder is each folder's sync after the renames of a round.
enum class BodyFileStep { Write, Sync, Backup, Rename, Chmod, RestoreBackup, SyncFolder };

// Test seam: while an instance lives, each step above first asks `fault`; a non-empty error code
// makes the step fail with it. Process-wide; one instance at a time.
class ScopedBodyFileFault {
 public:
  using Fault = std::function<std::error_code(BodyFileStep)>;

  explicit ScopedBodyFileFault(Fault fault);
  // Fails every occurrence of `step` with EIO.
  explicit ScopedBodyFileFault(BodyFileStep step);
  ~ScopedBodyFileFault();

  ScopedBodyFileFault(const ScopedBodyFileFault&) = delete;
  ScopedBodyFileFault& operator=(const ScopedBodyFileFault&) = delete;
};

}  // namespace tamberlow::traffic_storage
