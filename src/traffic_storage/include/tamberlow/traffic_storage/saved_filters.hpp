#pragma once

// Named sets of traffic-list filter choices that the user stores and applies again later. The
// accepted words are the traffic list's, so a stored filter always names values the list takes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tamberlow/common/json.hpp"
#include "tamberlow/common/json_types.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

inline std::string default_all_filter() {
  return "all";
}

struct SavedTrafficFilterSet {
  std::string search;
  std::string transport = default_all_filter();
  std::string content = default_all_filter();
  std::string status = default_all_filter();
  std::optional<std::string> app;
  std::optional<std::string> domain;

  friend bool operator==(const SavedTrafficFilterSet&, const SavedTrafficFilterSet&) = default;
};

struct SavedFilter {
  common::Uuid id;
  std::string name;
  SavedTrafficFilterSet filter;
  common::Timestamp created_at{};

  friend bool operator==(const SavedFilter&, const SavedFilter&) = default;
};

// What a save receives; no id means a new filter.
struct SavedFilterInput {
  std::optional<common::Uuid> id;
  std::string name;
  SavedTrafficFilterSet filter;

  friend bool operator==(const SavedFilterInput&, const SavedFilterInput&) = default;
};

// Every member defaulted, so the array form may leave out trailing values.
inline constexpr auto json_record(common::json::Tag<SavedTrafficFilterSet>) {
  namespace j = common::json;
  using F = SavedTrafficFilterSet;
  return j::record<F>("SavedTrafficFilterSet", j::defaulted("search", &F::search),
                      j::defaulted("transport", &F::transport),
                      j::defaulted("content", &F::content), j::defaulted("status", &F::status),
                      j::defaulted("app", &F::app), j::defaulted("domain", &F::domain));
}

inline constexpr auto json_record(common::json::Tag<SavedFilter>) {
  namespace j = common::json;
  using F = SavedFilter;
  return j::record<F>("SavedFilter", j::required("id", &F::id), j::required("name", &F::name),
                      j::required("filter", &F::filter), j::required("createdAt", &F::created_at));
}

inline constexpr auto json_record(common::json::Tag<SavedFilterInput>) {
  namespace j = common::json;
  using F = SavedFilterInput;
  return j::record<F>("SavedFilterInput", j::optional("id", &F::id), j::required("name", &F::name),
                      j::required("filter", &F::filter));
}

std::expected<SavedTrafficFilterSet, common::json::JsonError> saved_traffic_filter_set_from_json(
    std::string_view text);
std::expected<SavedTrafficFilterSet, common::json::JsonError> saved_traffic_filter_set_from_value(
    const nlohmann::ordered_json& value);
std::expected<SavedFilterInput, common::json::JsonError> saved_filter_input_from_json(
    std::string_view text);
std::expected<SavedFilterInput, common::json::JsonError> saved_filter_input_from_value(
    const nlohmann::ordered_json& value);

std::string serialize_saved_traffic_filter_set(const SavedTrafficFilterSet& filter);
std::string serialize_saved_filter(const SavedFilter& filter);

// Trimmed, ASCII letters lower-cased, empty as "all"; InvalidData "saved filter {label} is too
// long" above 64 characters.
std::expected<std::string, StorageError> normalize_filter_choice(std::string_view value,
                                                                 std::string_view label);

// The filter as it is stored, or InvalidData with the first rule it breaks.
std::expected<SavedTrafficFilterSet, StorageError> validated_saved_filter(
    const SavedTrafficFilterSet& filter);

// Inserts or updates by id (an existing row keeps its created_at) and reads the row back.
std::expected<SavedFilter, StorageError> save_saved_filter(const Storage& storage,
                                                           const SavedFilterInput& input);
// Newest created first; at equal times the larger id first.
std::expected<std::vector<SavedFilter>, StorageError> list_saved_filters(const Storage& storage);
// Whether a row was removed; an unknown id is no error.
std::expected<bool, StorageError> delete_saved_filter(const Storage& storage,
                                                      const common::Uuid& id);

std::expected<SavedFilter, StorageError> row_to_saved_filter(const sql::Row& row);

}  // namespace tamberlow::traffic_storage
