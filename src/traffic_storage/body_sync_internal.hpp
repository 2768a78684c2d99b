#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tamberlow/traffic_storage/bodies.hpp"
#include "writer_internal.hpp"

namespace tamberlow::traffic_storage {

// The sync stage of finished bodies. One thread takes every sink handed over since its last
// round and: starts the writeback of all their files, syncs them all at once (concurrent syncs
// share the journal commit and its cache flush), moves them into place as finish always did (an
// earlier body set aside and put back on any later failure), and only then writes their rows
// through the batch writer, each under its own savepoint. A row thus never names a file whose
// content is not on disk, and no caller waits on a sync of its own.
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
  };

  // Owned through `create`: the last copy of a store may go on the stage's own thread.
  static std::shared_ptr<BodySyncer> create(std::shared_ptr<BatchWriter> writer);
  explicit BodySyncer(std::shared_ptr<BatchWriter> writer);
  BodySyncer(const BodySyncer&) = delete;
  BodySyncer& operator=(const BodySyncer&) = delete;
  // Finishes what was handed over first.
  ~BodySyncer();

  void submit(Item item);
  bool runs_on_own_thread() const;
  // For tests: rounds run so far.
  std::size_t rounds() const;

 private:
  using Result = BodySink::Result;
  using FinishDone = BodySink::FinishDone;

  void loop();
  void round(std::vector<Item>& items);
  bool sync(Item& item);
  bool place(Item& item);
  static void restore(const Item& item);
  void write_rows(const std::vector<Item*>& placed);

  const std::shared_ptr<BatchWriter> writer_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Item> queue_;
  std::size_t rounds_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tamberlow::traffic_storage
