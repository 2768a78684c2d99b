#pragma once

// The family of rule-like tables (proxy rules, scripts, breakpoints, interceptor rules): one
// set of list, get, save, delete and enable operations, written once. A member is one struct
// that names its table and says how its record meets a row:
//
//   struct ProxyRuleTable {
//     using Record = traffic_rules::ProxyRule;
//     static constexpr std::string_view table = "proxy_rules";
//     // Schema order, `id` first; an upsert replaces every column but `id` and `created_at`.
//     static constexpr std::array<std::string_view, 9> columns = {"id", "name", ...};
//     static constexpr std::string_view order_by = "enabled DESC, priority ASC, name ASC, id ASC";
//     // {} is the id as hyphenated text.
//     static constexpr std::string_view not_found = "rule {} was not found";
//     // The message of the InvalidData error that refuses the record, wrapped as the member's
//     // errors read ("invalid breakpoint: {}").
//     static std::expected<void, std::string> validate(const Record& record);
//     // Binds the values of `columns`, in that order, to parameters 1..N.
//     static std::expected<void, StorageError> bind(sql::Statement& upsert, const Record& record);
//     static std::expected<Record, StorageError> read_row(const sql::Row& row);
//   };
//
// and five one-line public functions that call the templates below with it.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tamberlow/common/text.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage::rule_table {

// ---------------------------------------------------------------------------------------------
// Column helpers the members' row readers and binders share

// Names are stored without surrounding Unicode white space.
inline std::string trimmed(std::string_view text) {
  return std::string(common::trim_unicode_whitespace(text));
}

inline std::int64_t flag_value(bool flag) {
  return flag ? 1 : 0;
}

// Any stored value but 0 reads as true.
inline std::expected<bool, StorageError> read_flag(const sql::Row& row, std::string_view column) {
  auto value = row_get_i64(row, column);
  if (!value) return std::unexpected(value.error());
  return *value != 0;
}

// A priority outside 0..4294967295 is InvalidData with `message`.
inline std::expected<std::uint32_t, StorageError> read_priority(const sql::Row& row,
                                                                std::string_view column,
                                                                std::string_view message) {
  auto value = row_get_i64(row, column);
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StorageError::invalid_data(std::string(message)));
  }
  return static_cast<std::uint32_t>(*value);
}

inline std::expected<common::Uuid, StorageError> read_id(const sql::Row& row,
                                                         std::string_view label) {
  auto text = row_get_string(row, "id");
  if (!text) return std::unexpected(text.error());
  return parse_uuid(*text, label);
}

inline std::expected<common::Timestamp, StorageError> read_time(const sql::Row& row,
                                                                std::string_view column) {
  auto text = row_get_string(row, column);
  if (!text) return std::unexpected(text.error());
  return parse_time(*text);
}

// The columns a rule record shares with the others of its family: `id` (an unreadable one is
// InvalidData naming `id_label`), `name`, `enabled`, `created_at` and `updated_at`.
template <class Record>
std::expected<void, StorageError> read_common_columns(const sql::Row& row,
                                                      std::string_view id_label, Record& record) {
  auto id = read_id(row, id_label);
  if (!id) return std::unexpected(id.error());
  record.id = *id;
  auto name = row_get_string(row, "name");
  if (!name) return std::unexpected(name.error());
  record.name = std::move(*name);
  auto enabled = read_flag(row, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  record.enabled = *enabled;
  auto created_at = read_time(row, "created_at");
  if (!created_at) return std::unexpected(created_at.error());
  record.created_at = *created_at;
  auto updated_at = read_time(row, "updated_at");
  if (!updated_at) return std::unexpected(updated_at.error());
  record.updated_at = *updated_at;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The statements, built once per member from its table and columns

struct Statements {
  std::string list;
  std::string get;
  std::string upsert;
  std::string remove;
  std::string set_enabled;
};

template <class Member>
const Statements& statements() {
  static const Statements built = [] {
    const std::string table(Member::table);
    const std::string columns = fmt::format("{}", fmt::join(Member::columns, ", "));
    std::vector<std::string> placeholders;
    std::vector<std::string> replaced;
    for (std::string_view column : Member::columns) {
      placeholders.emplace_back("?");
      if (column != "id" && column != "created_at") {
        replaced.push_back(fmt::format("{0} = excluded.{0}", column));
      }
    }
    const std::string select = fmt::format("SELECT {} FROM {}", columns, table);
    return Statements{
        fmt::format("{} ORDER BY {}", select, Member::order_by),
        fmt::format("{} WHERE id = ?", select),
        fmt::format("INSERT INTO {} ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {}", table,
                    columns, fmt::join(placeholders, ", "), fmt::join(replaced, ", ")),
        fmt::format("DELETE FROM {} WHERE id = ?", table),
        fmt::format("UPDATE {} SET enabled = ?, updated_at = ? WHERE id = ?", table),
    };
  }();
  return built;
}

template <class Member>
StorageError not_found(const common::Uuid& id) {
  return StorageError::not_found(fmt::format(fmt::runtime(Member::not_found), id.to_string()));
}

// ---------------------------------------------------------------------------------------------
// The five operations

// Every row in the member's order; the first row that does not read fails the whole list.
template <class Member>
std::expected<std::vector<typename Member::Record>, StorageError> list(const Storage& storage) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(statements<Member>().list);
  if (!statement) return std::unexpected(statement.error());
  std::vector<typename Member::Record> out;
  while (true) {
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    auto record = Member::read_row((*statement)->row());
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
}

template <class Member>
std::expected<typename Member::Record, StorageError> get(const Storage& storage,
                                                         const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(statements<Member>().get);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = (*statement)->bind(1, id.to_string()); !bound) {
    return std::unexpected(bound.error());
  }
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::unexpected(not_found<Member>(id));
  return Member::read_row((*statement)->row());
}

// Validates, then inserts or updates by id in one statement; an existing row keeps created_at.
template <class Member>
std::expected<void, StorageError> save(const Storage& storage,
                                       const typename Member::Record& record) {
  if (auto valid = Member::validate(record); !valid) {
    return std::unexpected(StorageError::invalid_data(std::move(valid.error())));
  }
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(statements<Member>().upsert);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = Member::bind(**statement, record); !bound) return bound;
  return (*statement)->run();
}

// Whether a row was removed; an unknown id is no error.
template <class Member>
std::expected<bool, StorageError> remove(const Storage& storage, const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(statements<Member>().remove);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = (*statement)->bind(1, id.to_string()); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto ran = (*statement)->run(); !ran) return std::unexpected(ran.error());
  return (*connection)->changes() != 0;
}

// Sets the flag and updated_at to now, then reads the record back; NotFound when no row has
// the id (also when it vanished between the two statements).
template <class Member>
std::expected<typename Member::Record, StorageError> set_enabled(const Storage& storage,
                                                                 const common::Uuid& id,
                                                                 bool enabled) {
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto statement = (*connection)->cached(statements<Member>().set_enabled);
    if (!statement) return std::unexpected(statement.error());
    sql::Statement& s = **statement;
    if (auto bound = s.bind(1, flag_value(enabled)); !bound) return std::unexpected(bound.error());
    if (auto bound = s.bind(2, format_time(storage.now())); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto bound = s.bind(3, id.to_string()); !bound) return std::unexpected(bound.error());
    if (auto ran = s.run(); !ran) return std::unexpected(ran.error());
    if ((*connection)->changes() == 0) return std::unexpected(not_found<Member>(id));
  }
  return get<Member>(storage, id);
}

}  // namespace tamberlow::traffic_storage::rule_table
