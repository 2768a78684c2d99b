#include <fmt/format.h>

#include <algorithm>

#include "session_internal.hpp"
#include "tamberlow/common/json.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/session.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kSelectSession =
    "SELECT id, name, started_at, ended_at, exchange_count, notes FROM sessions WHERE id = ?";

void write_session(common::json::Writer& w, const Session& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id.to_string());
  w.key("name");
  w.string(s.name);
  w.key("startedAt");
  w.string(common::format_json_time(s.started_at));
  w.key("endedAt");
  if (s.ended_at) {
    w.string(common::format_json_time(*s.ended_at));
  } else {
    w.null();
  }
  w.key("exchangeCount");
  w.unsigned_integer(s.exchange_count);
  w.key("notes");
  if (s.notes) {
    w.string(*s.notes);
  } else {
    w.null();
  }
  w.end_object();
}

StorageError session_not_found(const Uuid& id) {
  return StorageError::not_found(fmt::format("session {} was not found", id.to_string()));
}

}  // namespace

std::expected<Session, StorageError> row_to_session(const sql::Row& row) {
  auto id_text = row_get_string(row, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = parse_uuid(*id_text, "session id");
  if (!id) return std::unexpected(id.error());
  auto name = row_get_string(row, "name");
  if (!name) return std::unexpected(name.error());
  auto started_text = row_get_string(row, "started_at");
  if (!started_text) return std::unexpected(started_text.error());
  auto started = parse_time(*started_text);
  if (!started) return std::unexpected(started.error());
  auto ended_text = row_get_optional_string(row, "ended_at");
  if (!ended_text) return std::unexpected(ended_text.error());
  std::optional<Timestamp> ended;
  if (*ended_text) {
    auto parsed = parse_time(**ended_text);
    if (!parsed) return std::unexpected(parsed.error());
    ended = *parsed;
  }
  auto count_value = row_get_i64(row, "exchange_count");
  if (!count_value) return std::unexpected(count_value.error());
  auto count = row_u64(*count_value, "exchange count");
  if (!count) return std::unexpected(count.error());
  auto notes = row_get_optional_string(row, "notes");
  if (!notes) return std::unexpected(notes.error());
  return Session{*id, std::move(*name), *started, ended, *count, std::move(*notes)};
}

std::string serialize_session(const Session& session) {
  std::string out;
  common::json::Writer w(out);
  write_session(w, session);
  return out;
}

std::string serialize_session_list(std::span<const Session> sessions) {
  std::string out;
  common::json::Writer w(out);
  w.begin_array();
  for (const Session& s : sessions) {
    w.element();
    write_session(w, s);
  }
  w.end_array();
  return out;
}

nlohmann::json session_to_value(std::span<const Session> sessions) {
  nlohmann::json list = nlohmann::json::array();
  for (const Session& s : sessions) {
    nlohmann::json item = nlohmann::json::object();
    item["id"] = s.id.to_string();
    item["name"] = s.name;
    item["startedAt"] = common::format_json_time(s.started_at);
    item["endedAt"] = s.ended_at ? nlohmann::json(common::format_json_time(*s.ended_at))
                                 : nlohmann::json(nullptr);
    item["exchangeCount"] = s.exchange_count;
    item["notes"] = s.notes ? nlohmann::json(*s.notes) : nlohmann::json(nullptr);
    list.push_back(std::move(item));
  }
  return list;
}

std::expected<Session, StorageError> new_session(const Storage& storage,
                                                 std::string_view requested) {
  const std::string_view name = common::trim_unicode_whitespace(requested);
  if (name.empty()) {
    return std::unexpected(StorageError::invalid_data("session name must not be empty"));
  }
  if (common::code_point_count(name) > 120) {
    return std::unexpected(
        StorageError::invalid_data("session name must be 120 characters or fewer"));
  }
  if (common::contains_control(name)) {
    return std::unexpected(
        StorageError::invalid_data("session name must not contain control characters"));
  }
  return Session{.id = Uuid::v7(), .name = std::string(name), .started_at = storage.now()};
}

std::expected<void, StorageError> insert_session(const Storage& storage, const Session& session) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto insert =
      (*connection)->cached("INSERT INTO sessions (id, name, started_at) VALUES (?, ?, ?)");
  if (!insert) return std::unexpected(insert.error());
  const std::string id_text = session.id.to_string();
  if (auto r = (*insert)->bind(1, id_text); !r) return r;
  if (auto r = (*insert)->bind(2, session.name); !r) return r;
  if (auto r = (*insert)->bind(3, format_time(session.started_at)); !r) return r;
  return (*insert)->run();
}

std::expected<Session, StorageError> Storage::create_session(std::string_view requested) const {
  auto session = new_session(*this, requested);
  if (!session) return session;
  if (auto inserted = insert_session(*this, *session); !inserted) {
    return std::unexpected(inserted.error());
  }
  return session;
}

std::expected<Session, StorageError> Storage::end_session(const Uuid& id) const {
  const std::string ended = format_time(now());
  const std::string id_text = id.to_string();
  {
    auto connection = this->connection();
    if (!connection) return std::unexpected(connection.error());
    auto update =
        (*connection)->cached("UPDATE sessions SET ended_at = COALESCE(ended_at, ?) WHERE id = ?");
    if (!update) return std::unexpected(update.error());
    if (auto r = (*update)->bind(1, ended); !r) return std::unexpected(r.error());
    if (auto r = (*update)->bind(2, id_text); !r) return std::unexpected(r.error());
    if (auto r = (*update)->run(); !r) return std::unexpected(r.error());
    if ((*connection)->changes() == 0) return std::unexpected(session_not_found(id));
  }
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto select = (*connection)->cached(kSelectSession);
  if (!select) return std::unexpected(select.error());
  if (auto r = (*select)->bind(1, id_text); !r) return std::unexpected(r.error());
  auto stepped = (*select)->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::unexpected(session_not_found(id));
  return row_to_session((*select)->row());
}

std::expected<std::vector<Session>, StorageError> Storage::list_sessions(
    std::uint32_t limit) const {
  const std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 500);
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto select =
      (*connection)
          ->cached(
              "SELECT id, name, started_at, ended_at, exchange_count, notes FROM sessions "
              "ORDER BY started_at DESC LIMIT ?");
  if (!select) return std::unexpected(select.error());
  if (auto r = (*select)->bind(1, clamped); !r) return std::unexpected(r.error());
  std::vector<Session> sessions;
  while (true) {
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    auto session = row_to_session((*select)->row());
    if (!session) return std::unexpected(session.error());
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

}  // namespace tamberlow::traffic_storage
