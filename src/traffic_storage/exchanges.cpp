#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "body_sync_internal.hpp"
#include "tamberlow/traffic_model/connection.hpp"
#include "tamberlow/traffic_model/exchange.hpp"
#include "tamberlow/traffic_storage/bodies.hpp"
#include "tamberlow/traffic_storage/classification.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "writer_internal.hpp"

namespace tamberlow::traffic_storage {

namespace tm = traffic_model;

namespace {

// Column order is fixed: the 37 parameters bind in this order.
constexpr std::string_view kUpsertExchange =
    "INSERT INTO traffic_exchanges (id, session_id, sequence, method, scheme, host, port, path, "
    "query_string, query_params_json, http_version, response_http_version, protocol, "
    "status_code, status_text, request_body_id, response_body_id, client_address, upload_bytes, "
    "download_bytes, request_headers_bytes, response_headers_bytes, tls_json, timing_json, "
    "websocket_json, state, error, content_type, request_content_type, response_content_type, "
    "content_kind, user_agent, client_app, is_websocket, duration_ms, started_at, completed_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET session_id = excluded.session_id, "
    "sequence = excluded.sequence, method = excluded.method, scheme = excluded.scheme, "
    "host = excluded.host, port = excluded.port, path = excluded.path, "
    "query_string = excluded.query_string, query_params_json = excluded.query_params_json, "
    "http_version = excluded.http_version, "
    "response_http_version = excluded.response_http_version, protocol = excluded.protocol, "
    "status_code = excluded.status_code, status_text = excluded.status_text, "
    "request_body_id = COALESCE(excluded.request_body_id, traffic_exchanges.request_body_id), "
    "response_body_id = COALESCE(excluded.response_body_id, traffic_exchanges.response_body_id), "
    "client_address = excluded.client_address, upload_bytes = excluded.upload_bytes, "
    "download_bytes = excluded.download_bytes, "
    "request_headers_bytes = excluded.request_headers_bytes, "
    "response_headers_bytes = excluded.response_headers_bytes, tls_json = excluded.tls_json, "
    "timing_json = excluded.timing_json, websocket_json = excluded.websocket_json, "
    "state = excluded.state, error = excluded.error, content_type = excluded.content_type, "
    "request_content_type = excluded.request_content_type, "
    "response_content_type = excluded.response_content_type, "
    "content_kind = excluded.content_kind, user_agent = excluded.user_agent, "
    "client_app = excluded.client_app, is_websocket = excluded.is_websocket, "
    "duration_ms = excluded.duration_ms, started_at = excluded.started_at, "
    "completed_at = excluded.completed_at";

// The same save as kUpsertExchange (the same parameters), for an exchange already stored with
// the same values in the indexed columns that a later save of an exchange does not change: only
// the indexes of the columns it sets are written again, where the upsert rewrites every index
// of the table. Changes no row when the stored exchange differs in one of those columns, or
// is not stored yet.
constexpr std::string_view kUpdateStoredExchange =
    "UPDATE traffic_exchanges SET path = ?8, port = ?7, query_string = ?9, "
    "query_params_json = ?10, http_version = ?11, response_http_version = ?12, "
    "status_code = ?14, status_text = ?15, "
    "request_body_id = COALESCE(?16, request_body_id), "
    "response_body_id = COALESCE(?17, response_body_id), client_address = ?18, "
    "upload_bytes = ?19, download_bytes = ?20, request_headers_bytes = ?21, "
    "response_headers_bytes = ?22, tls_json = ?23, timing_json = ?24, websocket_json = ?25, "
    "state = ?26, error = ?27, content_type = ?28, response_content_type = ?30, "
    "content_kind = ?31, user_agent = ?32, duration_ms = ?35, completed_at = ?37 "
    "WHERE id = ?1 AND session_id = ?2 AND sequence = ?3 AND method = ?4 AND scheme = ?5 "
    "AND host = ?6 AND protocol = ?13 AND request_content_type IS ?29 AND client_app IS ?33 "
    "AND is_websocket = ?34 AND started_at = ?36";

constexpr std::string_view kDeleteHeaders =
    "DELETE FROM traffic_headers WHERE exchange_id = ? AND direction = ?";
// Header rows written by one statement at most; each takes three parameters.
constexpr std::size_t kHeadersPerInsert = 32;
constexpr std::string_view kDeleteTags = "DELETE FROM traffic_tags WHERE exchange_id = ?";
constexpr std::string_view kInsertTag = "INSERT INTO traffic_tags (exchange_id, tag) VALUES (?, ?)";

constexpr std::string_view kSelectExchange =
    "SELECT id, session_id, sequence, method, scheme, host, port, path, query_string, "
    "query_params_json, http_version, response_http_version, protocol, status_code, status_text, "
    "request_body_id, response_body_id, client_address, upload_bytes, download_bytes, "
    "request_headers_bytes, response_headers_bytes, tls_json, timing_json, websocket_json, "
    "state, error, content_type, response_content_type, started_at, completed_at "
    "FROM traffic_exchanges WHERE id = ?";
constexpr std::string_view kSelectBody =
    "SELECT id, direction, content_type, size_bytes, captured_bytes, truncated, sha256 "
    "FROM traffic_bodies WHERE id = ?";
constexpr std::string_view kSelectHeaders =
    "SELECT name, value FROM traffic_headers WHERE exchange_id = ? AND direction = ? "
    "ORDER BY position";
constexpr std::string_view kSelectTags =
    "SELECT tag FROM traffic_tags WHERE exchange_id = ? ORDER BY tag";

using Status = std::expected<void, StorageError>;

#define TRY_STATUS(expr)                                 \
  do {                                                   \
    if (auto status_ = (expr); !status_) return status_; \
  } while (false)

// Every derived value of one save, computed before the database is touched.
struct ExchangeRow {
  std::string id;
  std::string session_id;
  std::string query_params_json;
  std::string timing_json;
  std::optional<std::string> tls_json;
  std::optional<std::string> websocket_json;
  std::optional<std::string> request_body_id;
  std::optional<std::string> response_body_id;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> request_content_type;
  std::optional<std::string_view> response_content_type;
  std::string_view content_kind;
  std::optional<std::string_view> user_agent;
  std::optional<std::string> client_app;
  std::string started_at;
  std::optional<std::string> completed_at;
  // Each tag once, in the record's order.
  std::vector<std::string_view> tags;
};

ExchangeRow derive(const tm::TrafficExchange& ex) {
  ExchangeRow row;
  row.id = ex.id.to_string();
  row.session_id = ex.session_id.to_string();
  row.query_params_json = tm::serialize_name_value_list(ex.request.query_params);
  row.timing_json = tm::serialize_timing_info(ex.timing);
  if (ex.tls) row.tls_json = tm::serialize_tls_info(*ex.tls);
  if (ex.websocket) row.websocket_json = tm::serialize_websocket_upgrade(*ex.websocket);
  if (ex.request.body) row.request_body_id = ex.request.body->id.to_string();
  if (ex.response && ex.response->body) row.response_body_id = ex.response->body->id.to_string();

  row.request_content_type = ex.request.content_type();
  if (ex.response && ex.response->content_type) {
    row.response_content_type = *ex.response->content_type;
  }
  row.content_type =
      row.response_content_type ? row.response_content_type : row.request_content_type;
  row.content_kind = content_kind(row.request_content_type, row.response_content_type,
                                  row.content_type, ex.request.path, ex.request.query_string);
  row.user_agent = tm::find_header_value(ex.request.headers, "user-agent");
  if (row.user_agent) row.client_app = classify_client_app(*row.user_agent);

  row.started_at = format_time(ex.timing.started_at);
  if (ex.timing.completed_at) row.completed_at = format_time(*ex.timing.completed_at);

  // A repeated tag would break the (exchange_id, tag) key and lose the whole save.
  std::set<std::string_view> seen;
  for (const std::string& tag : ex.tags) {
    if (seen.insert(tag).second) row.tags.push_back(tag);
  }
  return row;
}

std::optional<std::int64_t> clamped(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return clamp_to_i64(*value);
}

// Texts are bound without a copy: they are the record's and the row's, which outlive the lease
// of the statement.
Status bind_exchange(sql::Statement& s, const tm::TrafficExchange& ex, const ExchangeRow& row) {
  const tm::RequestRecord& req = ex.request;
  const tm::ResponseRecord* resp = ex.response ? &*ex.response : nullptr;
  TRY_STATUS(s.bind_unowned(1, row.id));
  TRY_STATUS(s.bind_unowned(2, row.session_id));
  TRY_STATUS(s.bind(3, clamp_to_i64(ex.sequence)));
  TRY_STATUS(s.bind_unowned(4, req.method));
  TRY_STATUS(s.bind_unowned(5, req.scheme));
  TRY_STATUS(s.bind_unowned(6, req.host));
  TRY_STATUS(s.bind(7, std::int64_t{req.port}));
  TRY_STATUS(s.bind_unowned(8, req.path));
  TRY_STATUS(s.bind_unowned(9, req.query_string));
  TRY_STATUS(s.bind_unowned(10, row.query_params_json));
  TRY_STATUS(s.bind_unowned(11, req.http_version));
  TRY_STATUS(s.bind_unowned(
      12, resp ? std::optional<std::string_view>(resp->http_version) : std::nullopt));
  TRY_STATUS(s.bind_unowned(13, tm::protocol_text(ex.protocol)));
  TRY_STATUS(s.bind(14, resp ? std::optional<std::int64_t>(resp->status) : std::nullopt));
  TRY_STATUS(
      s.bind_unowned(15, resp ? std::optional<std::string_view>(resp->status_text) : std::nullopt));
  TRY_STATUS(s.bind_unowned(16, row.request_body_id));
  TRY_STATUS(s.bind_unowned(17, row.response_body_id));
  TRY_STATUS(s.bind_unowned(18, ex.client_address));
  TRY_STATUS(s.bind(19, clamp_to_i64(ex.sizes.upload_bytes)));
  TRY_STATUS(s.bind(20, clamp_to_i64(ex.sizes.download_bytes)));
  TRY_STATUS(s.bind(21, clamp_to_i64(req.headers_bytes)));
  TRY_STATUS(s.bind(22, resp ? clamp_to_i64(resp->headers_bytes) : std::int64_t{0}));
  TRY_STATUS(s.bind_unowned(23, row.tls_json));
  TRY_STATUS(s.bind_unowned(24, row.timing_json));
  TRY_STATUS(s.bind_unowned(25, row.websocket_json));
  TRY_STATUS(s.bind_unowned(26, tm::state_text(ex.state)));
  TRY_STATUS(s.bind_unowned(27, ex.error));
  TRY_STATUS(s.bind_unowned(28, row.content_type));
  TRY_STATUS(s.bind_unowned(29, row.request_content_type));
  TRY_STATUS(s.bind_unowned(30, row.response_content_type));
  TRY_STATUS(s.bind_unowned(31, row.content_kind));
  TRY_STATUS(s.bind_unowned(32, row.user_agent));
  TRY_STATUS(s.bind_unowned(33, row.client_app));
  TRY_STATUS(s.bind(34, std::int64_t{ex.websocket ? 1 : 0}));
  TRY_STATUS(s.bind(35, clamped(ex.timing.duration_ms)));
  TRY_STATUS(s.bind_unowned(36, row.started_at));
  TRY_STATUS(s.bind_unowned(37, row.completed_at));
  return {};
}

// "INSERT ... VALUES (?1, ?2, ?3, ?4, ?5), (?1, ?2, ?6, ?7, ?8), ..." for `rows` rows: the
// exchange and the direction are bound once.
const std::string& insert_headers_text(std::size_t rows) {
  static const auto texts = [] {
    std::array<std::string, kHeadersPerInsert + 1> out;
    for (std::size_t n = 1; n <= kHeadersPerInsert; ++n) {
      std::string& text = out[n];
      text = "INSERT INTO traffic_headers (exchange_id, direction, position, name, value) VALUES ";
      for (std::size_t r = 0; r < n; ++r) {
        const std::size_t first = 3 + 3 * r;
        text += fmt::format("{}(?1, ?2, ?{}, ?{}, ?{})", r == 0 ? "" : ", ", first, first + 1,
                            first + 2);
      }
    }
    return out;
  }();
  return texts[rows];
}

// A statement per `kHeadersPerInsert` rows instead of one per header. The texts are the
// record's, which outlive the lease of the statement: bound without a copy.
Status insert_headers(sql::Connection& db, std::string_view exchange_id, std::string_view direction,
                      const std::vector<tm::HeaderEntry>& headers) {
  for (std::size_t at = 0; at < headers.size();) {
    const std::size_t rows = std::min(headers.size() - at, kHeadersPerInsert);
    auto insert = db.cached(insert_headers_text(rows));
    if (!insert) return std::unexpected(insert.error());
    TRY_STATUS((*insert)->bind_unowned(1, exchange_id));
    TRY_STATUS((*insert)->bind_unowned(2, direction));
    for (std::size_t r = 0; r < rows; ++r) {
      const tm::HeaderEntry& header = headers[at + r];
      const int first = static_cast<int>(3 + 3 * r);
      TRY_STATUS((*insert)->bind(first, static_cast<std::int64_t>(at + r)));
      TRY_STATUS((*insert)->bind_unowned(first + 1, header.name));
      TRY_STATUS((*insert)->bind_unowned(first + 2, header.value));
    }
    TRY_STATUS((*insert)->run());
    at += rows;
  }
  return {};
}

// The text of a column of the current row; a value that is not text never matches one.
std::optional<std::string_view> column_text(sql::Statement& statement, int column) {
  sqlite3_stmt* handle = statement.handle();
  if (sqlite3_column_type(handle, column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(handle, column));
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(handle, column)));
}

struct StoredHeaders {
  bool any = false;
  bool same = false;
};

// Whether the exchange already holds headers of this direction, and whether they are exactly
// `headers` in order.
std::expected<StoredHeaders, StorageError> stored_headers(
    sql::Connection& db, std::string_view exchange_id, std::string_view direction,
    const std::vector<tm::HeaderEntry>& headers) {
  auto select = db.cached(kSelectHeaders);
  if (!select) return std::unexpected(select.error());
  if (auto r = (*select)->bind(1, exchange_id); !r) return std::unexpected(r.error());
  if (auto r = (*select)->bind(2, direction); !r) return std::unexpected(r.error());
  StoredHeaders stored;
  stored.same = true;
  std::size_t count = 0;
  while (true) {
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    stored.any = true;
    if (count >= headers.size() || column_text(**select, 0) != headers[count].name ||
        column_text(**select, 1) != headers[count].value) {
      stored.same = false;
      break;
    }
    ++count;
  }
  stored.same = stored.same && count == headers.size();
  return stored;
}

// Makes the exchange's headers of one direction `headers`. The final save of an exchange
// carries the request headers its pending save wrote; rows that would be deleted and written
// again unchanged are left as they are.
Status replace_headers(sql::Connection& db, std::string_view exchange_id,
                       std::string_view direction, const std::vector<tm::HeaderEntry>& headers) {
  auto stored = stored_headers(db, exchange_id, direction, headers);
  if (!stored) return std::unexpected(stored.error());
  if (stored->same) return {};
  if (stored->any) {
    auto remove = db.cached(kDeleteHeaders);
    if (!remove) return std::unexpected(remove.error());
    TRY_STATUS((*remove)->bind(1, exchange_id));
    TRY_STATUS((*remove)->bind(2, direction));
    TRY_STATUS((*remove)->run());
  }
  return insert_headers(db, exchange_id, direction, headers);
}

Status run_with_id(sql::Connection& db, std::string_view statement, std::string_view id) {
  auto prepared = db.cached(statement);
  if (!prepared) return std::unexpected(prepared.error());
  TRY_STATUS((*prepared)->bind(1, id));
  return (*prepared)->run();
}

// Writes the exchange's row: a save after the first changes only some columns in place.
Status write_exchange_row(sql::Connection& db, const tm::TrafficExchange& ex,
                          const ExchangeRow& row) {
  if (ex.state != tm::ExchangeState::Pending) {
    auto update = db.cached(kUpdateStoredExchange);
    if (!update) return std::unexpected(update.error());
    TRY_STATUS(bind_exchange(**update, ex, row));
    TRY_STATUS((*update)->run());
    if (db.changes() > 0) return {};
  }
  auto upsert = db.cached(kUpsertExchange);
  if (!upsert) return std::unexpected(upsert.error());
  TRY_STATUS(bind_exchange(**upsert, ex, row));
  return (*upsert)->run();
}

// Writes one derived exchange inside the caller's transaction.
Status write_exchange(sql::Connection& db, const tm::TrafficExchange& ex, const ExchangeRow& row) {
  TRY_STATUS(write_exchange_row(db, ex, row));
  TRY_STATUS(replace_headers(db, row.id, "request", ex.request.headers));
  static const std::vector<tm::HeaderEntry> kNone;
  TRY_STATUS(replace_headers(db, row.id, "response", ex.response ? ex.response->headers : kNone));
  TRY_STATUS(run_with_id(db, kDeleteTags, row.id));
  if (row.tags.empty()) return {};
  auto insert = db.cached(kInsertTag);
  if (!insert) return std::unexpected(insert.error());
  TRY_STATUS((*insert)->bind(1, row.id));
  for (std::string_view tag : row.tags) {
    TRY_STATUS((*insert)->bind(2, tag));
    TRY_STATUS((*insert)->run());
    (*insert)->rewind();
  }
  return {};
}

template <class T>
std::expected<T, StorageError> json_field(std::expected<T, common::json::JsonError> value) {
  if (!value) return std::unexpected(serialization_error(value.error()));
  return std::move(*value);
}

// Every column, header and tag of a save replaces the earlier save's, except a body id that this
// save does not carry: those are the parts an earlier save may set that a later one must cover.
BatchWriter::Key save_key(const ExchangeRow& row) {
  return {row.id, (row.request_body_id ? 1u : 0u) | (row.response_body_id ? 2u : 0u)};
}

}  // namespace

std::expected<void, StorageError> Storage::save_exchange(
    const tm::TrafficExchange& exchange) const {
  const ExchangeRow row = derive(exchange);
  return writer_->run([&](sql::Connection& db) { return write_exchange(db, exchange, row); },
                      save_key(row));
}

void Storage::save_exchange_async(const tm::TrafficExchange& exchange, SaveDone done) const {
  struct Save {
    tm::TrafficExchange exchange;
    ExchangeRow row;
  };
  // The row's views point into the record, so both live together.
  auto save = std::make_shared<Save>(Save{exchange, {}});
  save->row = derive(save->exchange);
  BatchWriter::Key key = save_key(save->row);
  writer_->submit(
      [save](sql::Connection& db) { return write_exchange(db, save->exchange, save->row); },
      std::move(key), std::move(done));
}

void Storage::save_exchange_async(const tm::TrafficExchange& exchange,
                                  std::vector<PlacedBody> bodies, BodyRowFailed row_failed,
                                  SaveDone done) const {
  if (bodies.empty()) {
    save_exchange_async(exchange, std::move(done));
    return;
  }
  struct Save {
    tm::TrafficExchange exchange;
    ExchangeRow row;
    std::vector<PlacedBody> bodies;
    BodyRowFailed row_failed;
    // The bodies whose rows failed, undone whatever the save's outcome.
    std::vector<char> failed;
    // The record as given, when a failed body row changed `exchange`: a second run of the work
    // starts from it again.
    std::optional<tm::TrafficExchange> original;
  };
  auto save = std::make_shared<Save>(
      Save{exchange, {}, std::move(bodies), std::move(row_failed), {}, std::nullopt});
  save->row = derive(save->exchange);
  save->failed.assign(save->bodies.size(), 0);
  auto work = [save](sql::Connection& db) -> Status {
    if (save->original) {
      save->exchange = *save->original;
      save->row = derive(save->exchange);
      save->original.reset();
    }
    for (std::size_t i = 0; i < save->bodies.size(); ++i) {
      PlacedBody& body = save->bodies[i];
      const tm::BodyKind kind = body.reference().kind;
      auto id = PlacedBodyAccess::write_row(db, body);
      save->failed[i] = id ? 0 : 1;
      if (!id) {
        // A failure SQLite answers by rolling the transaction back fails the whole save.
        if (!db.in_transaction()) return std::unexpected(id.error());
        if (!save->original) save->original = save->exchange;
        if (kind == tm::BodyKind::Request) {
          save->exchange.request.body.reset();
          save->row.request_body_id.reset();
        } else {
          if (save->exchange.response) save->exchange.response->body.reset();
          save->row.response_body_id.reset();
        }
        if (save->row_failed) save->row_failed(save->exchange, kind, id.error());
        continue;
      }
      // The record names each body by the id its row has.
      const std::string text = id->to_string();
      if (kind == tm::BodyKind::Request) {
        if (save->exchange.request.body) save->exchange.request.body->id = *id;
        save->row.request_body_id = text;
      } else {
        if (save->exchange.response && save->exchange.response->body) {
          save->exchange.response->body->id = *id;
        }
        save->row.response_body_id = text;
      }
    }
    return write_exchange(db, save->exchange, save->row);
  };
  // Without a key: a later save of the exchange must not take this one's place, or the bodies'
  // rows would never be written.
  writer_->submit(std::move(work), std::nullopt, [save, done = std::move(done)](Status saved) {
    for (std::size_t i = 0; i < save->bodies.size(); ++i) {
      PlacedBodyAccess::settle(save->bodies[i], saved.has_value() && !save->failed[i]);
    }
    done(std::move(saved));
  });
}

namespace {

std::expected<tm::BodyReference, StorageError> body_reference_from_row(const sql::Row& r) {
  tm::BodyReference body;
  auto direction = row_get_string(r, "direction");
  if (!direction) return std::unexpected(direction.error());
  body.kind = *direction == "response" ? tm::BodyKind::Response : tm::BodyKind::Request;
  auto id_text = row_get_string(r, "id");
  if (!id_text) return std::unexpected(id_text.error());
  auto id = parse_uuid(*id_text, "body id");
  if (!id) return std::unexpected(id.error());
  body.id = *id;
  auto content_type = row_get_optional_string(r, "content_type");
  if (!content_type) return std::unexpected(content_type.error());
  body.content_type = std::move(*content_type);
  auto size = row_get_i64(r, "size_bytes");
  if (!size) return std::unexpected(size.error());
  auto size_u = row_u64(*size, "body size");
  if (!size_u) return std::unexpected(size_u.error());
  body.size_bytes = *size_u;
  auto captured = row_get_i64(r, "captured_bytes");
  if (!captured) return std::unexpected(captured.error());
  auto captured_u = row_u64(*captured, "captured size");
  if (!captured_u) return std::unexpected(captured_u.error());
  body.captured_bytes = *captured_u;
  auto truncated = row_get_i64(r, "truncated");
  if (!truncated) return std::unexpected(truncated.error());
  body.truncated = *truncated != 0;
  auto sha = row_get_string(r, "sha256");
  if (!sha) return std::unexpected(sha.error());
  body.sha256 = std::move(*sha);
  return body;
}

std::expected<tm::HeaderEntry, StorageError> header_from_row(const sql::Row& r) {
  auto name = row_get_string(r, "name");
  if (!name) return std::unexpected(name.error());
  auto value = row_get_string(r, "value");
  if (!value) return std::unexpected(value.error());
  return tm::HeaderEntry{std::move(*name), std::move(*value)};
}

}  // namespace

std::expected<std::optional<tm::BodyReference>, StorageError> Storage::load_body_reference(
    std::optional<std::string_view> body_id) const {
  if (!body_id) return std::optional<tm::BodyReference>();
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto select = (*connection)->cached(kSelectBody);
  if (!select) return std::unexpected(select.error());
  if (auto r = (*select)->bind(1, *body_id); !r) return std::unexpected(r.error());
  auto stepped = (*select)->step();
  if (!stepped) return std::unexpected(stepped.error());
  // A body row that is gone reads as no body.
  if (!*stepped) return std::optional<tm::BodyReference>();
  auto body = body_reference_from_row((*select)->row());
  if (!body) return std::unexpected(body.error());
  return std::optional<tm::BodyReference>(std::move(*body));
}

std::expected<std::vector<tm::HeaderEntry>, StorageError> Storage::load_headers(
    std::string_view exchange_id, std::string_view direction) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto select = (*connection)->cached(kSelectHeaders);
  if (!select) return std::unexpected(select.error());
  if (auto r = (*select)->bind(1, exchange_id); !r) return std::unexpected(r.error());
  if (auto r = (*select)->bind(2, direction); !r) return std::unexpected(r.error());
  std::vector<tm::HeaderEntry> headers;
  while (true) {
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    auto header = header_from_row((*select)->row());
    if (!header) return std::unexpected(header.error());
    headers.push_back(std::move(*header));
  }
  return headers;
}

namespace {

// A column of the exchange row, copied out while the row was current (so that the connection can
// go back to the pool before the other tables are read). The mapping checks the columns in its
// own order, so each keeps its own outcome and the first failure by that order is reported.
struct Column {
  std::expected<std::optional<std::string>, StorageError> text = std::optional<std::string>();
  std::expected<std::optional<std::int64_t>, StorageError> integer = std::optional<std::int64_t>();
};
// The columns by name; few enough that a list searched in order beats a tree.
class ExchangeColumns {
 public:
  ExchangeColumns() { columns_.reserve(32); }
  Column& operator[](std::string_view name) {
    for (auto& [key, column] : columns_) {
      if (key == name) return column;
    }
    return columns_.emplace_back(name, Column{}).second;
  }

 private:
  std::vector<std::pair<std::string_view, Column>> columns_;
};

enum class ReadAs { Text, Integer, Unused };

// The columns of the exchange selects, in their order, and how the record reads each.
constexpr std::pair<std::string_view, ReadAs> kExchangeColumns[] = {
    {"id", ReadAs::Text},
    {"session_id", ReadAs::Text},
    {"sequence", ReadAs::Integer},
    {"method", ReadAs::Text},
    {"scheme", ReadAs::Text},
    {"host", ReadAs::Text},
    {"port", ReadAs::Integer},
    {"path", ReadAs::Text},
    {"query_string", ReadAs::Text},
    {"query_params_json", ReadAs::Text},
    {"http_version", ReadAs::Text},
    {"response_http_version", ReadAs::Text},
    {"protocol", ReadAs::Text},
    {"status_code", ReadAs::Integer},
    {"status_text", ReadAs::Text},
    {"request_body_id", ReadAs::Text},
    {"response_body_id", ReadAs::Text},
    {"client_address", ReadAs::Text},
    {"upload_bytes", ReadAs::Integer},
    {"download_bytes", ReadAs::Integer},
    {"request_headers_bytes", ReadAs::Integer},
    {"response_headers_bytes", ReadAs::Integer},
    {"tls_json", ReadAs::Text},
    {"timing_json", ReadAs::Text},
    {"websocket_json", ReadAs::Text},
    {"state", ReadAs::Text},
    {"error", ReadAs::Text},
    {"content_type", ReadAs::Unused},
    {"response_content_type", ReadAs::Text},
    {"started_at", ReadAs::Unused},
    {"completed_at", ReadAs::Unused},
};

// The current row's columns. Each is read by its place, where the statement has it; a value of
// another storage class (or a column elsewhere) goes through the named getters, for their error.
ExchangeColumns exchange_columns(sql::Statement& statement) {
  const sql::Row r = statement.row();
  sqlite3_stmt* handle = statement.handle();
  const int count = sqlite3_column_count(handle);
  ExchangeColumns columns;
  for (int place = 0; place < static_cast<int>(std::size(kExchangeColumns)); ++place) {
    const auto [name, read_as] = kExchangeColumns[place];
    if (read_as == ReadAs::Unused) continue;
    const bool in_place = place < count && name == sqlite3_column_name(handle, place);
    const int type = in_place ? sqlite3_column_type(handle, place) : SQLITE_BLOB;
    Column& column = columns[name];
    if (read_as == ReadAs::Text) {
      if (type == SQLITE_NULL) {
        column.text = std::optional<std::string>();
      } else if (type == SQLITE_TEXT) {
        column.text = std::optional<std::string>(*column_text(statement, place));
      } else {
        column.text = row_get_optional_string(r, name);
      }
    } else if (type == SQLITE_NULL) {
      column.integer = std::optional<std::int64_t>();
    } else if (type == SQLITE_INTEGER) {
      column.integer = std::optional<std::int64_t>(sqlite3_column_int64(handle, place));
    } else {
      column.integer = row_get_optional_i64(r, name);
    }
  }
  return columns;
}

// The exchange of its row's columns and of the rows of the other tables, which `parts` gives:
// `body(id)` the body reference of a body id (none when there is no id or no row), `headers
// (direction)` and `tags()`. They are asked for in this order, after the column they depend on,
// so a failure is reported at the same step however the parts are read.
template <class Parts>
std::expected<tm::TrafficExchange, StorageError> assemble_exchange(ExchangeColumns& columns,
                                                                   Parts& parts) {
  // Getters: NULL where the column is required fails like the row getters do.
  const auto text = [&](std::string_view name) -> std::expected<std::string, StorageError> {
    auto& value = columns[name].text;
    if (!value) return std::unexpected(value.error());
    if (!value->has_value()) {
      return std::unexpected(StorageError::database(
          fmt::format("column `{}` holds NULL where TEXT was expected", name)));
    }
    return **value;
  };
  const auto optional_text =
      [&](std::string_view name) -> std::expected<std::optional<std::string>, StorageError> {
    return columns[name].text;
  };
  const auto integer = [&](std::string_view name) -> std::expected<std::int64_t, StorageError> {
    auto& value = columns[name].integer;
    if (!value) return std::unexpected(value.error());
    if (!value->has_value()) {
      return std::unexpected(StorageError::database(
          fmt::format("column `{}` holds NULL where INTEGER was expected", name)));
    }
    return **value;
  };

  auto request_body_id = optional_text("request_body_id");
  if (!request_body_id) return std::unexpected(request_body_id.error());
  auto request_body = parts.body(*request_body_id);
  if (!request_body) return std::unexpected(request_body.error());
  auto response_body_id = optional_text("response_body_id");
  if (!response_body_id) return std::unexpected(response_body_id.error());
  auto response_body = parts.body(*response_body_id);
  if (!response_body) return std::unexpected(response_body.error());
  auto request_headers = parts.headers("request");
  if (!request_headers) return std::unexpected(request_headers.error());
  auto response_headers = parts.headers("response");
  if (!response_headers) return std::unexpected(response_headers.error());
  auto tags = parts.tags();
  if (!tags) return std::unexpected(tags.error());

  tm::TrafficExchange ex;
  tm::RequestRecord& req = ex.request;

#define TRY_ASSIGN(target, expr)                                    \
  do {                                                              \
    auto value_ = (expr);                                           \
    if (!value_) return std::unexpected(std::move(value_.error())); \
    target = std::move(*value_);                                    \
  } while (false)

  {
    std::string params;
    TRY_ASSIGN(params, text("query_params_json"));
    TRY_ASSIGN(req.query_params, json_field(tm::query_params_from_json(params)));
    std::string timing;
    TRY_ASSIGN(timing, text("timing_json"));
    TRY_ASSIGN(ex.timing, json_field(tm::timing_info_from_json(timing)));
    std::optional<std::string> tls;
    TRY_ASSIGN(tls, optional_text("tls_json"));
    TRY_ASSIGN(ex.tls, json_field(tm::tls_info_from_json(tls ? std::optional<std::string_view>(*tls)
                                                             : std::nullopt)));
    std::optional<std::string> websocket;
    TRY_ASSIGN(websocket, optional_text("websocket_json"));
    TRY_ASSIGN(ex.websocket,
               json_field(tm::websocket_upgrade_from_json(
                   websocket ? std::optional<std::string_view>(*websocket) : std::nullopt)));
  }
  {
    std::int64_t port = 0;
    TRY_ASSIGN(port, integer("port"));
    TRY_ASSIGN(req.port, row_u16(port, "port"));
  }
  TRY_ASSIGN(req.method, text("method"));
  TRY_ASSIGN(req.scheme, text("scheme"));
  TRY_ASSIGN(req.host, text("host"));
  TRY_ASSIGN(req.path, text("path"));
  TRY_ASSIGN(req.query_string, text("query_string"));
  TRY_ASSIGN(req.http_version, text("http_version"));
  {
    std::int64_t bytes = 0;
    TRY_ASSIGN(bytes, integer("request_headers_bytes"));
    TRY_ASSIGN(req.headers_bytes, row_u64(bytes, "headers"));
  }
  req.headers = std::move(*request_headers);
  req.body = std::move(*request_body);

  std::optional<std::int64_t> status;
  TRY_ASSIGN(status, columns["status_code"].integer);
  if (status) {
    if (*status < 0 || *status > 65535) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("invalid HTTP status code {}", *status)));
    }
    tm::ResponseRecord resp;
    resp.status = static_cast<std::uint16_t>(*status);
    std::optional<std::string> status_text;
    TRY_ASSIGN(status_text, optional_text("status_text"));
    resp.status_text = status_text.value_or("");
    std::optional<std::string> version;
    TRY_ASSIGN(version, optional_text("response_http_version"));
    resp.http_version = version.value_or("HTTP/1.1");
    std::int64_t bytes = 0;
    TRY_ASSIGN(bytes, integer("response_headers_bytes"));
    TRY_ASSIGN(resp.headers_bytes, row_u64(bytes, "headers"));
    TRY_ASSIGN(resp.content_type, optional_text("response_content_type"));
    resp.headers = std::move(*response_headers);
    resp.body = std::move(*response_body);
    ex.response = std::move(resp);
  }

  {
    std::int64_t sequence = 0;
    TRY_ASSIGN(sequence, integer("sequence"));
    TRY_ASSIGN(ex.sequence, row_u64(sequence, "sequence"));
    std::string state;
    TRY_ASSIGN(state, text("state"));
    ex.state = tm::parse_exchange_state(state);
    std::string protocol;
    TRY_ASSIGN(protocol, text("protocol"));
    ex.protocol = tm::parse_exchange_protocol(protocol);
    std::string stored_id;
    TRY_ASSIGN(stored_id, text("id"));
    TRY_ASSIGN(ex.id, parse_uuid(stored_id, "exchange id"));
    std::string session;
    TRY_ASSIGN(session, text("session_id"));
    TRY_ASSIGN(ex.session_id, parse_uuid(session, "session id"));
    std::int64_t upload = 0;
    TRY_ASSIGN(upload, integer("upload_bytes"));
    TRY_ASSIGN(ex.sizes.upload_bytes, row_u64(upload, "upload size"));
    std::int64_t download = 0;
    TRY_ASSIGN(download, integer("download_bytes"));
    TRY_ASSIGN(ex.sizes.download_bytes, row_u64(download, "download size"));
    TRY_ASSIGN(ex.error, optional_text("error"));
    TRY_ASSIGN(ex.client_address, optional_text("client_address"));
  }
#undef TRY_ASSIGN
  ex.tags = std::move(*tags);
  return ex;
}

}  // namespace

std::expected<tm::TrafficExchange, StorageError> Storage::get_exchange(const Uuid& id) const {
  const std::string id_text = id.to_string();
  ExchangeColumns columns;
  {
    auto connection = this->connection();
    if (!connection) return std::unexpected(connection.error());
    auto select = (*connection)->cached(kSelectExchange);
    if (!select) return std::unexpected(select.error());
    if (auto r = (*select)->bind(1, id_text); !r) return std::unexpected(r.error());
    auto stepped = (*select)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) {
      return std::unexpected(
          StorageError::not_found(fmt::format("exchange {} was not found", id_text)));
    }
    columns = exchange_columns(**select);
  }

  struct Parts {
    const Storage& storage;
    const std::string& id_text;
    std::expected<std::optional<tm::BodyReference>, StorageError> body(
        const std::optional<std::string>& body_id) const {
      return storage.load_body_reference(body_id);
    }
    std::expected<std::vector<tm::HeaderEntry>, StorageError> headers(
        std::string_view direction) const {
      return storage.load_headers(id_text, direction);
    }
    std::expected<std::vector<std::string>, StorageError> tags() const {
      auto connection = storage.connection();
      if (!connection) return std::unexpected(connection.error());
      auto select = (*connection)->cached(kSelectTags);
      if (!select) return std::unexpected(select.error());
      if (auto r = (*select)->bind(1, id_text); !r) return std::unexpected(r.error());
      std::vector<std::string> tags;
      while (true) {
        auto stepped = (*select)->step();
        if (!stepped) return std::unexpected(stepped.error());
        if (!*stepped) break;
        auto tag = row_get_string((*select)->row(), "tag");
        if (!tag) return std::unexpected(tag.error());
        tags.push_back(std::move(*tag));
      }
      return tags;
    }
  };
  Parts parts{*this, id_text};
  return assemble_exchange(columns, parts);
}

namespace {

// Ids bound by one statement of a batched read; unused places are bound to NULL, which matches
// nothing, so each table needs one statement text.
constexpr std::size_t kIdsPerRead = 64;

std::string in_list(std::string_view head, std::size_t places, std::string_view tail) {
  std::string text(head);
  text += " IN (";
  for (std::size_t i = 0; i < places; ++i) text += i == 0 ? "?" : ", ?";
  text += ")";
  text += tail;
  return text;
}

const std::string& select_exchanges_text() {
  static const std::string text =
      in_list(kSelectExchange.substr(0, kSelectExchange.size() - 4), kIdsPerRead, "");
  return text;
}
const std::string& select_bodies_text() {
  static const std::string text =
      in_list(kSelectBody.substr(0, kSelectBody.size() - 4), 2 * kIdsPerRead, "");
  return text;
}
const std::string& select_headers_text() {
  static const std::string text =
      in_list("SELECT exchange_id, direction, name, value FROM traffic_headers WHERE exchange_id",
              kIdsPerRead, " ORDER BY exchange_id, direction, position");
  return text;
}
const std::string& select_tags_text() {
  static const std::string text =
      in_list("SELECT exchange_id, tag FROM traffic_tags WHERE exchange_id", kIdsPerRead,
              " ORDER BY exchange_id, tag");
  return text;
}

Status bind_texts(sql::Statement& statement, std::span<const std::string_view> texts,
                  std::size_t places) {
  for (std::size_t i = 0; i < places; ++i) {
    const int place = static_cast<int>(i + 1);
    TRY_STATUS(i < texts.size() ? statement.bind_unowned(place, texts[i])
                                : statement.bind_null(place));
  }
  return {};
}

// Steps the statement to its end, handing each row to `each`.
template <class Each>
Status for_each_row(sql::Statement& statement, Each&& each) {
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return {};
    each(statement.row());
  }
}

// What one chunk's statements read of one exchange.
struct ChunkSlot {
  std::optional<ExchangeColumns> columns;
  std::expected<std::vector<tm::HeaderEntry>, StorageError> request_headers =
      std::vector<tm::HeaderEntry>();
  std::expected<std::vector<tm::HeaderEntry>, StorageError> response_headers =
      std::vector<tm::HeaderEntry>();
  std::expected<std::vector<std::string>, StorageError> tags = std::vector<std::string>();
};

using BodyRows = std::unordered_map<std::string, std::expected<tm::BodyReference, StorageError>>;

struct ChunkParts {
  const BodyRows& bodies;
  ChunkSlot& slot;
  std::expected<std::optional<tm::BodyReference>, StorageError> body(
      const std::optional<std::string>& body_id) const {
    if (!body_id) return std::optional<tm::BodyReference>();
    auto found = bodies.find(*body_id);
    // A body row that is gone reads as no body.
    if (found == bodies.end()) return std::optional<tm::BodyReference>();
    if (!found->second) return std::unexpected(found->second.error());
    return std::optional<tm::BodyReference>(*found->second);
  }
  std::expected<std::vector<tm::HeaderEntry>, StorageError> headers(
      std::string_view direction) const {
    return std::move(direction == "request" ? slot.request_headers : slot.response_headers);
  }
  std::expected<std::vector<std::string>, StorageError> tags() const {
    return std::move(slot.tags);
  }
};

// Keeps a row's first failure in `slot` and adds the rest of its values while there is none.
template <class T>
void add_part(std::expected<std::vector<T>, StorageError>& slot,
              std::expected<T, StorageError> value) {
  if (!slot) return;
  if (!value) {
    slot = std::unexpected(std::move(value.error()));
    return;
  }
  slot->push_back(std::move(*value));
}

// Appends the exchanges of at most kIdsPerRead ids to `out`, in the ids' order.
Status read_chunk(sql::Connection& db, std::span<const Uuid> ids,
                  std::vector<std::expected<tm::TrafficExchange, StorageError>>& out) {
  std::vector<std::string> id_texts;
  id_texts.reserve(ids.size());
  for (const Uuid& id : ids) id_texts.push_back(id.to_string());
  // Each id once (a list may name an exchange twice); slots by id text.
  std::vector<std::string_view> unique;
  std::unordered_map<std::string_view, ChunkSlot> slots;
  for (const std::string& text : id_texts) {
    if (slots.try_emplace(text).second) unique.push_back(text);
  }
  const auto slot_of = [&](sql::Statement& statement) -> ChunkSlot* {
    auto text = column_text(statement, 0);
    if (!text) return nullptr;
    auto found = slots.find(*text);
    return found == slots.end() ? nullptr : &found->second;
  };

  {
    auto select = db.cached(select_exchanges_text());
    if (!select) return std::unexpected(select.error());
    TRY_STATUS(bind_texts(**select, unique, kIdsPerRead));
    TRY_STATUS(for_each_row(**select, [&](const sql::Row&) {
      if (ChunkSlot* slot = slot_of(**select)) slot->columns = exchange_columns(**select);
    }));
  }

  // Body ids as the rows name them; a column that does not read is reported by the mapping.
  std::vector<std::string> body_ids;
  for (std::string_view id : unique) {
    ChunkSlot& slot = slots.at(id);
    if (!slot.columns) continue;
    for (std::string_view column : {"request_body_id", "response_body_id"}) {
      const auto& value = (*slot.columns)[column].text;
      if (value && value->has_value()) body_ids.push_back(**value);
    }
  }
  BodyRows bodies;
  if (!body_ids.empty()) {
    const std::vector<std::string_view> views(body_ids.begin(), body_ids.end());
    auto select = db.cached(select_bodies_text());
    if (!select) return std::unexpected(select.error());
    TRY_STATUS(bind_texts(**select, views, 2 * kIdsPerRead));
    TRY_STATUS(for_each_row(**select, [&](const sql::Row& row) {
      if (auto id = column_text(**select, 0)) bodies.emplace(*id, body_reference_from_row(row));
    }));
  }

  {
    auto select = db.cached(select_headers_text());
    if (!select) return std::unexpected(select.error());
    TRY_STATUS(bind_texts(**select, unique, kIdsPerRead));
    TRY_STATUS(for_each_row(**select, [&](const sql::Row& row) {
      ChunkSlot* slot = slot_of(**select);
      if (slot == nullptr) return;
      auto& headers =
          column_text(**select, 1) == "request" ? slot->request_headers : slot->response_headers;
      // Text, the usual case, is read by place; anything else through the named getters, which
      // give its error.
      auto name = column_text(**select, 2);
      auto value = column_text(**select, 3);
      add_part(headers, name && value ? tm::HeaderEntry{std::string(*name), std::string(*value)}
                                      : header_from_row(row));
    }));
  }
  {
    auto select = db.cached(select_tags_text());
    if (!select) return std::unexpected(select.error());
    TRY_STATUS(bind_texts(**select, unique, kIdsPerRead));
    TRY_STATUS(for_each_row(**select, [&](const sql::Row& row) {
      if (ChunkSlot* slot = slot_of(**select)) add_part(slot->tags, row_get_string(row, "tag"));
    }));
  }

  const std::size_t first = out.size();
  for (std::size_t i = 0; i < id_texts.size(); ++i) {
    // A repeated id takes a copy of its first reading: the slot's parts were moved out then.
    auto earlier =
        std::find(id_texts.begin(), id_texts.begin() + static_cast<std::ptrdiff_t>(i), id_texts[i]);
    if (earlier != id_texts.begin() + static_cast<std::ptrdiff_t>(i)) {
      out.push_back(out[first + static_cast<std::size_t>(earlier - id_texts.begin())]);
      continue;
    }
    ChunkSlot& slot = slots.at(id_texts[i]);
    if (!slot.columns) {
      out.push_back(std::unexpected(
          StorageError::not_found(fmt::format("exchange {} was not found", id_texts[i]))));
      continue;
    }
    ChunkParts parts{bodies, slot};
    out.push_back(assemble_exchange(*slot.columns, parts));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::expected<tm::TrafficExchange, StorageError>>, StorageError>
Storage::get_exchanges(std::span<const Uuid> ids) const {
  std::vector<std::expected<tm::TrafficExchange, StorageError>> out;
  out.reserve(ids.size());
  if (ids.empty()) return out;
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  // One snapshot for every table, so an exchange saved meanwhile is read whole or not at all.
  auto reading = sql::Transaction::begin(**connection, sql::TransactionMode::Deferred);
  if (!reading) return std::unexpected(reading.error());
  for (std::size_t at = 0; at < ids.size(); at += kIdsPerRead) {
    auto read =
        read_chunk(**connection, ids.subspan(at, std::min(kIdsPerRead, ids.size() - at)), out);
    if (!read) return std::unexpected(read.error());
  }
  // Nothing was written: ending the transaction only lets the snapshot go.
  if (auto ended = reading->commit(); !ended) return std::unexpected(ended.error());
  return out;
}

}  // namespace tamberlow::traffic_storage
