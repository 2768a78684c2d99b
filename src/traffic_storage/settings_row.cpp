#include "tamberlow/traffic_storage/settings_row.hpp"

#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kSettingsKey = "app_settings";
constexpr std::string_view kSelect = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

}  // namespace

std::expected<shared_types::AppSettings, StorageError> load_settings(const Storage& storage) {
  std::optional<std::string> stored;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto statement = (*connection)->cached(kSelect);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = (*statement)->bind(1, kSettingsKey); !bound) {
      return std::unexpected(bound.error());
    }
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (*stepped) {
      auto value = row_get_string((*statement)->row(), "value");
      if (!value) return std::unexpected(value.error());
      stored = std::move(*value);
    }
  }
  if (!stored) {
    const shared_types::AppSettings defaults = shared_types::AppSettings::defaults();
    storage.set_body_limit(defaults.capture.body_limit_bytes);
    return defaults;
  }
  auto settings = shared_types::app_settings_from_json(*stored);
  if (!settings) return std::unexpected(serialization_error(settings.error()));
  if (auto valid = settings->validate(); !valid) {
    return std::unexpected(StorageError::app(valid.error()));
  }
  storage.set_body_limit(settings->capture.body_limit_bytes);
  return std::move(*settings);
}

std::expected<void, StorageError> save_settings(const Storage& storage,
                                                const shared_types::AppSettings& settings) {
  if (auto valid = settings.validate(); !valid) {
    return std::unexpected(StorageError::app(valid.error()));
  }
  const std::string text = shared_types::serialize_app_settings(settings);
  const std::string updated_at = format_time(storage.now());
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kUpsert);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto bound = s.bind(1, kSettingsKey); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(2, text); !bound) return std::unexpected(bound.error());
  if (auto bound = s.bind(3, updated_at); !bound) return std::unexpected(bound.error());
  if (auto ran = s.run(); !ran) return std::unexpected(ran.error());
  storage.set_body_limit(settings.capture.body_limit_bytes);
  return {};
}

}  // namespace tamberlow::traffic_storage
