#include "tamberlow/traffic_storage/stats.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <system_error>

#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

std::expected<std::uint64_t, StorageError> single_count(const Storage& storage,
                                                        std::string_view statement) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto prepared = (*connection)->cached(statement);
  if (!prepared) return std::unexpected(prepared.error());
  auto stepped = (*prepared)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::uint64_t{0};
  auto value = row_get_i64((*prepared)->row(), "value");
  if (!value) return std::unexpected(value.error());
  return *value < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*value);
}

}  // namespace

std::expected<std::uint64_t, StorageError> file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec) return static_cast<std::uint64_t>(size);
  if (ec == std::errc::no_such_file_or_directory) return std::uint64_t{0};
  return std::unexpected(
      StorageError::io(fmt::format("cannot read the size of {}: {}", path.string(), ec.message())));
}

std::expected<StorageStats, StorageError> stats(const Storage& storage) {
  StorageStats out;
  const std::array<std::pair<std::string_view, std::uint64_t*>, 5> counts = {{
      {"SELECT COUNT(*) AS value FROM traffic_exchanges", &out.exchanges},
      {"SELECT COUNT(*) AS value FROM sessions", &out.sessions},
      {"SELECT COUNT(*) AS value FROM traffic_bodies", &out.stored_bodies},
      {"SELECT COALESCE(SUM(captured_bytes), 0) AS value FROM traffic_bodies", &out.body_bytes},
      {"SELECT COALESCE(SUM(captured_bytes), 0) AS value FROM websocket_frames",
       &out.websocket_bytes},
  }};
  for (const auto& [statement, target] : counts) {
    auto value = single_count(storage, statement);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }

  std::filesystem::path database = storage.paths().database_file();
  auto database_size = file_size_or_zero(database);
  if (!database_size) return std::unexpected(database_size.error());
  auto wal_size = file_size_or_zero(std::filesystem::path(database).replace_extension("db-wal"));
  if (!wal_size) return std::unexpected(wal_size.error());
  out.database_bytes = *database_size + *wal_size;

  out.capture_limit_bytes = storage.body_limit();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  out.payload_bytes =
      out.body_bytes > kMax - out.websocket_bytes ? kMax : out.body_bytes + out.websocket_bytes;
  return out;
}

std::string serialize_storage_stats(const StorageStats& stats) {
  return common::json::to_text(stats);
}

}  // namespace tamberlow::traffic_storage
