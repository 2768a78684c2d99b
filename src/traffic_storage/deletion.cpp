#include "tamberlow/traffic_storage/deletion.hpp"

#include <string>
#include <vector>

#include "tamberlow/traffic_storage/payload_files.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"

namespace tamberlow::traffic_storage {
namespace {

constexpr std::string_view kBodyPaths =
    "SELECT file_path FROM traffic_bodies WHERE exchange_id = ?";
constexpr std::string_view kFramePaths =
    "SELECT f.payload_file FROM websocket_frames f "
    "JOIN websocket_sessions ws ON ws.id = f.websocket_session_id "
    "WHERE ws.exchange_id = ? AND f.payload_file IS NOT NULL";

// Appends the text column `column` of every row.
std::expected<void, StorageError> collect_texts(sql::Connection& connection,
                                                std::string_view statement, std::string_view column,
                                                const std::string& id,
                                                std::vector<std::string>& out) {
  auto select = connection.cached(statement);
  if (!select) return std::unexpected(select.error());
  if (auto bound = (*select)->bind(1, id); !bound) return bound;
  while (true) {
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return {};
    auto text = (*select)->row().get_string(column);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
}

}  // namespace

std::expected<bool, StorageError> delete_exchange(const Storage& storage, const common::Uuid& id) {
  const std::string id_text = id.to_string();
  std::vector<std::string> body_paths;
  std::vector<std::string> frame_paths;
  bool deleted = false;
  // The writer may run the work again after SQLite drops its transaction: start afresh each time.
  auto written =
      storage.write([&](sql::Connection& connection) -> std::expected<void, StorageError> {
        body_paths.clear();
        frame_paths.clear();
        deleted = false;
        if (auto r = collect_texts(connection, kBodyPaths, "file_path", id_text, body_paths); !r)
          return r;
        if (auto r = collect_texts(connection, kFramePaths, "payload_file", id_text, frame_paths);
            !r)
          return r;
        auto remove = connection.cached("DELETE FROM traffic_exchanges WHERE id = ?");
        if (!remove) return std::unexpected(remove.error());
        if (auto r = (*remove)->bind(1, id_text); !r) return r;
        if (auto r = (*remove)->run(); !r) return r;
        deleted = connection.changes() != 0;
        return {};
      });
  if (!written) return std::unexpected(written.error());
  if (deleted) {
    cleanup::remove_payload_files(storage.paths(), storage.paths().bodies, body_paths);
    cleanup::remove_payload_files(storage.paths(), storage.paths().websocket, frame_paths);
  }
  return deleted;
}

}  // namespace tamberlow::traffic_storage
