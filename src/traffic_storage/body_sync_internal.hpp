#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tamberlow/common/elastic_threads.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "writer_internal.hpp"

namespace tamberlow::traffic_storage {

// The values of one traffic_bodies row; `id` is chosen when the row is written.
struct BodyRow {
  std::string exchange;
  std::string_view direction;
  std::string relative_path;
  std::uint64_t size_bytes = 0;
  std::uint64_t captured = 0;
  bool truncated = false;
  std::optional<std::string> content_type;
  std::string sha256;
  std::string created_at;
  common::Uuid fresh_id;
  common::Uuid id;
};

// The sync stage of finished bodies. One thread takes every sink handed over since its last
// round and: starts the writeback of all their files, syncs them all at once (concurrent syncs
// share the journal commit and its cache flush), moves them into place as finish always did (an
// earlier body set aside and put back on any later failure), and only then writes their rows
// through the batch writer, each under its own savepoint. A row thus never names a file whose
// content is not on disk, and no caller waits on a sync of its own. The syncs of a round run on
// the stage's thread and on up to `kParallelSyncs - 1` helper threads, which stay while rounds
// keep coming and end after a spell without any: a busy stage starts no thread per round, and an
// idle one holds only its own.
class BodySyncer {
 public:
  struct Item {
    BodySink sink;
    std::uint64_t size_bytes = 0;
    bool keep_empty = false;
    bool truncated = false;
    BodySink::FinishDone done;
    std::optional<BodySink::Result> result;
    std::optional<std::filesystem::path> backup;
    // Set instead of `done`: the row is left to the exchange's save (finish_placed).
    BodySink::PlacedDone placed_done;
    bool in_place = false;
  };

  // Syncs of one round running at once; together they share the journal commit.
  static constexpr std::size_t kParallelSyncs = 16;

  // Owned through `create`: the last copy of a store may go on the stage's own thread.
  static std::shared_ptr<BodySyncer> create(std::shared_ptr<BatchWriter> writer);
  explicit BodySyncer(std::shared_ptr<BatchWriter> writer);
  BodySyncer(const BodySyncer&) = delete;
  BodySyncer& operator=(const BodySyncer&) = delete;
  // Finishes what was handed over first.
  ~BodySyncer();

  void submit(Item item);
  // The row of a synced, placed body and the reference it gives, its id a fresh one.
  static std::pair<BodyRow, traffic_model::BodyReference> row_of(Item& item);
  // A placement undone (the earlier body back, else the new file gone), or its earlier body
  // dropped once the new row is committed.
  static void undo_placement(BodySink& sink, const std::optional<std::filesystem::path>& backup);
  static void drop_backup(BodySink& sink, const std::filesystem::path& backup);
  bool runs_on_own_thread() const;

  // The store's bodies folder, held open once a sink walked to it, with what it was when opened:
  // a new sink then makes and opens only its exchange's folder below it, after one lstat that
  // shows the folder at the path is still this one. (Walking from the root made and opened every
  // folder on the way; the makes of folders that exist contend for their parents' locks.)
  struct HeldFolder {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    HeldFolder(int folder, dev_t dev, ino_t ino) : fd(folder), device(dev), inode(ino) {}
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    ~HeldFolder();
  };
  std::shared_ptr<const HeldFolder> held_bodies() const;
  void hold_bodies(std::shared_ptr<const HeldFolder> folder);
  // For tests: rounds run so far.
  std::size_t rounds() const;
  // Runs work(0) .. work(count - 1) on the calling thread and the helpers; returns once all are
  // done. Syncs run this way share their journal commits (the frame store's too).
  void in_parallel(std::size_t count, const std::function<void(std::size_t)>& work);

 private:
  using Result = BodySink::Result;
  using FinishDone = BodySink::FinishDone;

  void loop();
  void round(std::vector<Item>& items);
  bool sync(Item& item);
  // False for an empty body nobody asked to keep: its file goes without a sync.
  static bool needs_file(const Item& item);
  bool place(Item& item);
  static void restore(const Item& item);
  // Syncs the folders of the placed files and the folders holding those; an item whose folder
  // did not sync is undone, gets the error and leaves `placed`.
  void sync_folders(std::vector<Item*>& placed);
  void write_rows(const std::vector<Item*>& placed);

  const std::shared_ptr<BatchWriter> writer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Item> queue_;
  std::size_t rounds_ = 0;
  bool stopping_ = false;
  std::shared_ptr<const HeldFolder> held_bodies_;
  common::ElasticThreads helpers_{kParallelSyncs - 1};
  std::thread thread_;
};

// What the store's exchange save needs of a placed body.
struct PlacedBodyAccess {
  // Writes its row (inside the save's transaction, in one statement, so a failure leaves
  // nothing of it) and gives the id the row has.
  static std::expected<common::Uuid, StorageError> write_row(sql::Connection& db, PlacedBody& body);
  // After the save: kept when it committed, undone otherwise.
  static void settle(PlacedBody& body, bool committed);
};

}  // namespace tamberlow::traffic_storage
