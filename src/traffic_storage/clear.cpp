#include "tamberlow/traffic_storage/clear.hpp"

#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/payload_files.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

std::expected<std::uint64_t, StorageError> clear_all_traffic(const Storage& storage) {
  std::uint64_t count = 0;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto counted = (*connection)->cached("SELECT COUNT(*) AS value FROM traffic_exchanges");
    if (!counted) return std::unexpected(counted.error());
    auto stepped = (*counted)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped) {
      auto value = row_get_i64((*counted)->row(), "value");
      if (!value) return std::unexpected(value.error());
      count = *value < 0 ? 0 : static_cast<std::uint64_t>(*value);
    }
  }
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    // Rolled back on the way out unless committed: nothing is deleted then.
    auto tx = sql::Transaction::begin(**connection);
    if (!tx) return std::unexpected(tx.error());
    for (const std::string_view statement :
         {"DELETE FROM traffic_exchanges", "DELETE FROM sessions"}) {
      if (auto deleted = (*connection)->exec(statement); !deleted) {
        return std::unexpected(deleted.error());
      }
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  }
  for (const auto* folder : {&storage.paths().bodies, &storage.paths().websocket}) {
    if (auto reset = cleanup::reset_payload_folder(*folder); !reset) {
      common::log::warn(kClearLogTarget, "could not reset payload folder after clearing traffic",
                        {{"folder", folder->string()}, {"error", reset.error().to_string()}});
    }
  }
  auto connection = storage.connection();
  std::expected<void, StorageError> vacuumed =
      connection ? (*connection)->exec("VACUUM")
                 : std::expected<void, StorageError>(std::unexpected(connection.error()));
  if (!vacuumed) {
    common::log::warn(kClearLogTarget, "database vacuum after clear failed",
                      {{"error", vacuumed.error().to_string()}});
  } else {
    // VACUUM renumbers the rows that capture saved since the delete, and the search index names
    // rows by number.
    if (auto reindexed = rebuild_search_index(**connection); !reindexed) {
      common::log::warn(kClearLogTarget, "search index rebuild after clear failed",
                        {{"error", reindexed.error().to_string()}});
    }
    // The compacted pages sit in the write-ahead log until a checkpoint; copying them now gives
    // the space back at once. A busy log only delays that to the next checkpoint.
    (void)(*connection)->checkpoint(true);
  }
  return count;
}

}  // namespace tamberlow::traffic_storage
