#include "tamberlow/traffic_storage/saved_filters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace j = common::json;

namespace {

constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxSearchChars = 512;
constexpr std::size_t kMaxChoiceChars = 64;
constexpr std::size_t kMaxLabelChars = 255;

constexpr std::array<std::string_view, 4> kTransports = {"all", "http", "https", "websocket"};
constexpr std::array<std::string_view, 10> kContents = {
    "all", "json", "form", "xml", "js", "css", "graphql", "document", "media", "other"};
constexpr std::array<std::string_view, 6> kStatuses = {"all",          "success",      "redirect",
                                                       "client-error", "server-error", "failed"};

constexpr std::string_view kUpsert =
    "INSERT INTO saved_filters (id, name, filter_json, created_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET name = excluded.name, filter_json = excluded.filter_json";
constexpr std::string_view kSelectOne =
    "SELECT id, name, filter_json, created_at FROM saved_filters WHERE id = ?";
constexpr std::string_view kSelectAll =
    "SELECT id, name, filter_json, created_at FROM saved_filters "
    "ORDER BY created_at DESC, id DESC";
constexpr std::string_view kDelete = "DELETE FROM saved_filters WHERE id = ?";

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& words, std::string_view value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

std::expected<void, StorageError> check_label(const std::optional<std::string>& value,
                                              std::string_view label) {
  if (value && common::code_point_count(*value) > kMaxLabelChars) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("saved filter {} must be at most 255 characters", label)));
  }
  return {};
}

}  // namespace

std::expected<SavedTrafficFilterSet, j::JsonError> saved_traffic_filter_set_from_json(
    std::string_view text) {
  return j::from_text<SavedTrafficFilterSet>(text);
}

std::expected<SavedTrafficFilterSet, j::JsonError> saved_traffic_filter_set_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<SavedTrafficFilterSet>(value);
}

std::expected<SavedFilterInput, j::JsonError> saved_filter_input_from_json(std::string_view text) {
  return j::from_text<SavedFilterInput>(text);
}

std::expected<SavedFilterInput, j::JsonError> saved_filter_input_from_value(
    const nlohmann::ordered_json& value) {
  return j::from_value<SavedFilterInput>(value);
}

std::string serialize_saved_traffic_filter_set(const SavedTrafficFilterSet& filter) {
  return j::to_text(filter);
}

std::string serialize_saved_filter(const SavedFilter& filter) {
  return j::to_text(filter);
}

std::expected<std::string, StorageError> normalize_filter_choice(std::string_view value,
                                                                 std::string_view label) {
  std::string normalized = common::ascii_lower(common::trim_unicode_whitespace(value));
  if (normalized.empty()) return default_all_filter();
  if (common::code_point_count(normalized) > kMaxChoiceChars) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("saved filter {} is too long", label)));
  }
  return normalized;
}

std::expected<SavedTrafficFilterSet, StorageError> validated_saved_filter(
    const SavedTrafficFilterSet& filter) {
  SavedTrafficFilterSet out;
  out.search = std::string(common::trim_unicode_whitespace(filter.search));
  if (common::code_point_count(out.search) > kMaxSearchChars) {
    return std::unexpected(
        StorageError::invalid_data("saved filter search must be at most 512 characters"));
  }
  auto transport = normalize_filter_choice(filter.transport, "transport");
  if (!transport) return std::unexpected(transport.error());
  auto content = normalize_filter_choice(filter.content, "content");
  if (!content) return std::unexpected(content.error());
  auto status = normalize_filter_choice(filter.status, "status");
  if (!status) return std::unexpected(status.error());
  if (!is_one_of(kTransports, *transport)) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("unsupported transport filter: {}", *transport)));
  }
  if (!is_one_of(kContents, *content)) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("unsupported content filter: {}", *content)));
  }
  if (!is_one_of(kStatuses, *status)) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("unsupported status filter: {}", *status)));
  }
  if (auto checked = check_label(filter.app, "app"); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_label(filter.domain, "domain"); !checked) {
    return std::unexpected(checked.error());
  }
  out.transport = std::move(*transport);
  out.content = std::move(*content);
  out.status = std::move(*status);
  out.app = filter.app;
  out.domain = filter.domain;
  return out;
}

std::expected<SavedFilter, StorageError> save_saved_filter(const Storage& storage,
                                                           const SavedFilterInput& input) {
  const std::string name(common::trim_unicode_whitespace(input.name));
  const std::size_t name_chars = common::code_point_count(name);
  if (name_chars == 0 || name_chars > kMaxNameChars) {
    return std::unexpected(
        StorageError::invalid_data("saved filter name must be 1\u201380 characters"));
  }
  auto filter = validated_saved_filter(input.filter);
  if (!filter) return std::unexpected(filter.error());
  const std::string filter_json = serialize_saved_traffic_filter_set(*filter);
  const common::Uuid id = input.id.value_or(common::Uuid::v7());
  const std::string id_text = id.to_string();

  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto statement = (*connection)->cached(kUpsert);
    if (!statement) return std::unexpected(statement.error());
    sql::Statement& s = **statement;
    if (auto bound = s.bind(1, id_text); !bound) return std::unexpected(bound.error());
    if (auto bound = s.bind(2, name); !bound) return std::unexpected(bound.error());
    if (auto bound = s.bind(3, filter_json); !bound) return std::unexpected(bound.error());
    if (auto bound = s.bind(4, format_time(storage.now())); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto ran = s.run(); !ran) return std::unexpected(ran.error());
  }

  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectOne);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto bound = s.bind(1, id_text); !bound) return std::unexpected(bound.error());
  auto stepped = s.step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) {
    return std::unexpected(
        StorageError::database(fmt::format("saved filter {} vanished after its save", id_text)));
  }
  auto saved = row_to_saved_filter(s.row());
  if (!saved) return std::unexpected(saved.error());
  saved->id = id;
  return saved;
}

std::expected<std::vector<SavedFilter>, StorageError> list_saved_filters(const Storage& storage) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kSelectAll);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  std::vector<SavedFilter> out;
  while (true) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    auto filter = row_to_saved_filter(s.row());
    if (!filter) return std::unexpected(filter.error());
    out.push_back(std::move(*filter));
  }
}

std::expected<bool, StorageError> delete_saved_filter(const Storage& storage,
                                                      const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(kDelete);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = (*statement)->bind(1, id.to_string()); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto ran = (*statement)->run(); !ran) return std::unexpected(ran.error());
  return (*connection)->changes() != 0;
}

std::expected<SavedFilter, StorageError> row_to_saved_filter(const sql::Row& row) {
  auto filter_json = row_get_string(row, "filter_json");
  if (!filter_json) return std::unexpected(filter_json.error());
  auto id_text = row_get_string(row, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = parse_uuid(*id_text, "saved filter id");
  if (!id) return std::unexpected(id.error());
  auto name = row_get_string(row, "name");
  if (!name) return std::unexpected(name.error());
  auto filter = saved_traffic_filter_set_from_json(*filter_json);
  if (!filter) return std::unexpected(serialization_error(filter.error()));
  auto created_text = row_get_string(row, "created_at");
  if (!created_text) return std::unexpected(created_text.error());
  auto created = parse_time(*created_text);
  if (!created) return std::unexpected(created.error());
  return SavedFilter{*id, std::move(*name), std::move(*filter), *created};
}

}  // namespace tamberlow::traffic_storage
