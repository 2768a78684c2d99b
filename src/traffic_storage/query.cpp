#include "tamberlow/traffic_storage/query.hpp"
#include "tamberlow/traffic_storage/exchange_count.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tamberlow/common/log.hpp"
#include "tamberlow/common/text.hpp"
#include "tamberlow/traffic_storage/row.hpp"

namespace tamberlow::traffic_storage {

namespace {

constexpr std::string_view kSummaryColumns =
    "id, session_id, sequence, method, scheme, host, port, path, query_string, protocol, "
    "status_code, duration_ms, upload_bytes, download_bytes, content_type, request_content_type, "
    "response_content_type, content_kind, state, error, is_websocket, started_at, client_app, "
    "user_agent";

constexpr std::string_view kListOrder = " ORDER BY started_at DESC, sequence DESC";

// The closed list of stored content kinds; the only words that may enter the SQL text.
constexpr std::array<std::string_view, 9> kContentKinds = {
    "json", "form", "xml", "js", "css", "graphql", "document", "media", "other"};

// Whether lower(method || ' ' || host || ' ' || ... || coalesce(cast(status_code as text), ''))
// contains the search text, with SQLite's ASCII-only lower(), computed without building and
// lower-casing a joined string per row in the database.
constexpr std::string_view kSearchFunction = "tamberlow_search_match";
constexpr std::string_view kSearchCondition =
    "tamberlow_search_match(?, method, host, path, query_string, client_app, content_type, "
    "request_content_type, response_content_type, status_code)";

// Arguments: the folded search text, then the nine joined columns; the first four are not
// coalesced, so a NULL among them makes the joined text NULL and nothing matches.
void search_match(sqlite3_context* context, int argc, sqlite3_value** argv) {
  thread_local std::string haystack;
  haystack.clear();
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_int(context, 0);
    return;
  }
  for (int i = 1; i < argc; ++i) {
    const bool null = sqlite3_value_type(argv[i]) == SQLITE_NULL;
    if (null && i <= 4) {
      sqlite3_result_int(context, 0);
      return;
    }
    if (i > 1) haystack.push_back(' ');
    if (null) continue;
    const auto* text = sqlite3_value_text(argv[i]);
    const int size = sqlite3_value_bytes(argv[i]);
    for (int j = 0; j < size; ++j) {
      const char c = static_cast<char>(text[j]);
      haystack.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  const std::string_view needle(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                                static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  // instr() compares at character starts only, never inside a UTF-8 sequence.
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    if ((static_cast<unsigned char>(haystack[at]) & 0xC0) != 0x80) {
      sqlite3_result_int(context, 1);
      return;
    }
  }
  sqlite3_result_int(context, 0);
}

// Connections that have the search function; SQLite drops an entry when its connection closes.
std::mutex search_function_mutex;
std::unordered_set<sqlite3*> search_function_connections;

void forget_search_function(void* db) {
  std::lock_guard lock(search_function_mutex);
  search_function_connections.erase(static_cast<sqlite3*>(db));
}

std::expected<void, StorageError> ensure_search_function(sql::Connection& connection) {
  sqlite3* db = connection.handle();
  {
    std::lock_guard lock(search_function_mutex);
    if (search_function_connections.contains(db)) return {};
  }
  // Unlocked: SQLite calls forget_search_function at once when the registration fails, and the
  // pool hands a connection to one borrower at a time.
  const int rc = sqlite3_create_function_v2(
      db, kSearchFunction.data(), 10, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, db,
      &search_match, nullptr, nullptr, &forget_search_function);
  if (rc != SQLITE_OK) return std::unexpected(StorageError::database(sqlite3_errmsg(db), rc));
  std::lock_guard lock(search_function_mutex);
  search_function_connections.insert(db);
  return {};
}

constexpr std::string_view kTransportWebsocket = "(is_websocket = 1 OR protocol = 'websocket')";

// A text filter counts when present and neither empty nor "all" after trimming.
std::optional<std::string_view> active(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = common::trim_unicode_whitespace(*value);
  if (trimmed.empty() || trimmed == "all") return std::nullopt;
  return trimmed;
}

std::uint32_t clamp_limit(std::uint32_t limit, std::uint32_t max) {
  return std::clamp<std::uint32_t>(limit, 1, max);
}

std::int64_t clamp_offset(std::uint64_t offset) {
  return clamp_to_i64(offset);
}

std::expected<void, StorageError> bind_texts(sql::Statement& statement,
                                             const std::vector<std::string>& texts, int index = 1) {
  for (const std::string& text : texts) {
    if (auto bound = statement.bind(index++, text); !bound) return bound;
  }
  return {};
}

// Beyond this many, a long term's trigrams are sampled evenly: any subset only narrows less.
constexpr std::size_t kMaxTrigrams = 32;

// For a search term, the traffic_search query that names every finished row whose searched text
// can contain it: three-character windows of it without a space (the index holds no window
// across two columns, and each of those holds the joining space), quoted, all required. Windows
// that do not overlap the one taken before, and the last: overlapping ones narrow little more,
// and each costs a walk of its row list (a term of 14 characters over 1,000,000 rows: 0.14 s with
// all 12 windows, 0.04 s with 5). The index keeps no positions, so the rows it names are
// candidates, tested by the search condition itself. A term without such a window (shorter than
// three characters, or a space in every window) has none: nullopt, and the search scans.
std::optional<std::string> trigram_query(std::string_view folded) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if ((static_cast<unsigned char>(folded[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < 3) return std::nullopt;
  starts.push_back(folded.size());
  std::vector<std::string_view> grams;
  std::unordered_set<std::string_view> seen;
  std::optional<std::size_t> taken;
  std::string_view last;
  for (std::size_t k = 0; k + 3 < starts.size(); ++k) {
    const std::string_view gram = folded.substr(starts[k], starts[k + 3] - starts[k]);
    if (gram.find(' ') != std::string_view::npos) continue;
    last = gram;
    if (taken && k < *taken + 3) continue;
    taken = k;
    if (seen.insert(gram).second) grams.push_back(gram);
  }
  if (!last.empty() && seen.insert(last).second) grams.push_back(last);
  if (grams.empty()) return std::nullopt;
  const std::size_t picked = std::min(grams.size(), kMaxTrigrams);
  std::string out;
  for (std::size_t i = 0; i < picked; ++i) {
    const std::string_view gram =
        grams[picked == grams.size() ? i : i * (grams.size() - 1) / (picked - 1)];
    if (!out.empty()) out += " AND ";
    out.push_back('"');
    for (char c : gram) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// A term that at least this many rows may hold is looked for by the scan in list order instead:
// its page fills within the first rows, and listing every candidate costs more than scanning.
constexpr std::int64_t kDenseCandidates = 20000;

// The rows the trigram index names, or nullopt when it names at least kDenseCandidates; only the
// index is read.
std::expected<std::optional<std::vector<std::int64_t>>, StorageError> indexed_candidates(
    const Storage& storage, const std::string& trigrams) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      (*connection)
          ->cached("SELECT rowid AS id FROM traffic_search WHERE traffic_search MATCH ? LIMIT ?");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = (*statement)->bind(1, trigrams); !bound) return std::unexpected(bound.error());
  if (auto bound = (*statement)->bind(2, kDenseCandidates); !bound) {
    return std::unexpected(bound.error());
  }
  std::vector<std::int64_t> ids;
  while (true) {
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    ids.push_back(sqlite3_column_int64((*statement)->handle(), 0));
  }
  if (ids.size() >= static_cast<std::size_t>(kDenseCandidates)) {
    return std::optional<std::vector<std::int64_t>>{};
  }
  return std::optional(std::move(ids));
}

// One value of the list order, compared as SQLite's ORDER BY compares values: NULL first, then
// numbers by value, then text and blobs by their bytes (BINARY).
struct OrderValue {
  int rank = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  std::int64_t integer = 0;
  double real = 0;
  bool is_real = false;
  std::string bytes;

  static OrderValue read(sqlite3_stmt* statement, int index) {
    OrderValue v;
    switch (sqlite3_column_type(statement, index)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        v.rank = 1;
        v.integer = sqlite3_column_int64(statement, index);
        break;
      case SQLITE_FLOAT:
        v.rank = 1;
        v.is_real = true;
        v.real = sqlite3_column_double(statement, index);
        break;
      default: {
        v.rank = sqlite3_column_type(statement, index) == SQLITE_TEXT ? 2 : 3;
        const void* data = v.rank == 2
                               ? static_cast<const void*>(sqlite3_column_text(statement, index))
                               : sqlite3_column_blob(statement, index);
        const int size = sqlite3_column_bytes(statement, index);
        if (data != nullptr)
          v.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(size));
      }
    }
    return v;
  }

  friend int compare(const OrderValue& a, const OrderValue& b) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    if (a.rank == 1) {
      if (!a.is_real && !b.is_real) return a.integer < b.integer ? -1 : a.integer > b.integer;
      const long double x = a.is_real ? a.real : static_cast<long double>(a.integer);
      const long double y = b.is_real ? b.real : static_cast<long double>(b.integer);
      return x < y ? -1 : x > y;
    }
    // std::string compares its chars as unsigned, as memcmp does.
    const int c = a.bytes.compare(b.bytes);
    return c < 0 ? -1 : c > 0;
  }
};

struct Match {
  std::int64_t rowid;
  OrderValue started_at;
  OrderValue sequence;
};

// Newest first: started_at, then sequence, both descending; equal keys by rowid, newest first.
bool before_in_list(const Match& a, const Match& b) {
  if (int c = compare(a.started_at, b.started_at); c != 0) return c > 0;
  if (int c = compare(a.sequence, b.sequence); c != 0) return c > 0;
  return a.rowid > b.rowid;
}

// A search narrowed by the trigram index, in one pass: each candidate (the rows the index names,
// the queued rows and the pending rows, none of which the index holds yet) is looked up once and
// tested by the whole condition; the matches are counted and only their sort keys kept, and the
// page's rows are read afterwards by rowid. Counting, then sorting, in separate statements read
// every candidate row two or three times.
std::expected<std::vector<ExchangeSummary>, StorageError> search_candidates(
    const Storage& storage, const WhereClause& where, const std::vector<std::int64_t>& indexed,
    std::uint32_t limit, std::uint64_t offset, std::uint64_t& total) {
  std::string ids = "[";
  for (std::int64_t id : indexed) {
    if (ids.size() > 1) ids.push_back(',');
    ids += std::to_string(id);
  }
  ids.push_back(']');

  std::vector<Match> matches;
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  if (auto ready = ensure_search_function(**connection); !ready) {
    return std::unexpected(ready.error());
  }
  {
    auto statement = (*connection)
                         ->prepare(fmt::format(
                             "SELECT traffic_exchanges.rowid, started_at, sequence FROM (SELECT "
                             "value AS candidate FROM json_each(?) UNION SELECT id FROM "
                             "traffic_search_queue UNION SELECT rowid FROM traffic_exchanges WHERE "
                             "state = 'pending') CROSS JOIN traffic_exchanges ON "
                             "traffic_exchanges.rowid = candidate WHERE {}",
                             where.condition));
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_unowned(1, ids); !bound) return std::unexpected(bound.error());
    if (auto bound = bind_texts(*statement, where.bindings, 2); !bound) {
      return std::unexpected(bound.error());
    }
    while (true) {
      auto stepped = statement->step();
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped) break;
      sqlite3_stmt* s = statement->handle();
      matches.push_back(
          {sqlite3_column_int64(s, 0), OrderValue::read(s, 1), OrderValue::read(s, 2)});
    }
  }
  total = matches.size();
  if (offset >= matches.size()) return std::vector<ExchangeSummary>{};
  const std::size_t end =
      std::min<std::uint64_t>(matches.size(), offset + static_cast<std::uint64_t>(limit));
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(end),
                    matches.end(), before_in_list);

  auto statement = (*connection)
                       ->cached(fmt::format("SELECT {} FROM traffic_exchanges WHERE rowid = ?",
                                            kSummaryColumns));
  if (!statement) return std::unexpected(statement.error());
  std::vector<ExchangeSummary> rows;
  for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
    (*statement)->reset();
    if (auto bound = (*statement)->bind(1, matches[i].rowid); !bound) {
      return std::unexpected(bound.error());
    }
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    // Deleted since the matches were read (each statement reads on its own).
    if (!*stepped) continue;
    auto summary = row_to_summary((*statement)->row());
    if (!summary) return std::unexpected(summary.error());
    rows.push_back(std::move(*summary));
  }
  return rows;
}

// The rows a statement reads: the table, by `order_index` when one is named.
std::string from_text(std::string_view order_index = {}) {
  return order_index.empty() ? std::string("traffic_exchanges")
                             : fmt::format("traffic_exchanges INDEXED BY {}", order_index);
}

std::optional<std::string> session_text(const std::optional<common::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// The facets count the session (or everything), never the other filters.
std::string_view facet_scope(const std::optional<std::string>& session) {
  return session ? "session_id = ?" : "1 = 1";
}

std::expected<std::uint64_t, StorageError> read_count(const sql::Row& row, std::string_view column,
                                                      std::string_view label) {
  auto value = row_get_i64(row, column);
  if (!value) return std::unexpected(value.error());
  return row_u64(*value, label);
}

// Without a search every condition reads only columns that traffic_list_counts groups by, so the
// same condition over the groups sums to the number of matching rows.
std::expected<std::uint64_t, StorageError> count_matches(const Storage& storage,
                                                         const WhereClause& where) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)
                       ->prepare(fmt::format("SELECT COALESCE(SUM(exchanges), 0) AS total FROM "
                                             "traffic_list_counts WHERE {}",
                                             where.condition));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_texts(*statement, where.bindings); !bound) {
    return std::unexpected(bound.error());
  }
  auto stepped = statement->step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) return std::uint64_t{0};
  auto total = row_get_i64(statement->row(), "total");
  if (!total) return std::unexpected(total.error());
  return *total < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*total);
}

// A search's exact total where the trigram index does not narrow it: every row is tested. The
// table is cut into rowid ranges of `kCountRange`, counted by up to `kCountParts` threads at
// once, each range a statement of its own on a pooled connection (none held while another is
// awaited, so two such counts cannot hold the pool against each other). Short statements matter
// beside the speed: a read that lasts keeps the writer from starting its log over, and the
// writer waits for such a read to end before each restart.
constexpr int kCountParts = 4;
constexpr std::int64_t kCountRange = 32768;

std::expected<std::uint64_t, StorageError> count_search_matches(const Storage& storage,
                                                                const WhereClause& where) {
  std::int64_t last = 0;
  {
    auto connection = storage.connection();
    if (!connection) return std::unexpected(connection.error());
    auto statement =
        (*connection)->cached("SELECT COALESCE(MAX(rowid), 0) AS last FROM traffic_exchanges");
    if (!statement) return std::unexpected(statement.error());
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    auto value = row_get_i64((*statement)->row(), "last");
    if (!value) return std::unexpected(value.error());
    last = *value;
  }
  const std::string text = fmt::format(
      "SELECT COUNT(*) AS total FROM traffic_exchanges WHERE rowid BETWEEN ? AND ? AND {}",
      where.condition);
  // Range i holds the rowids (i * kCountRange, (i + 1) * kCountRange], the first one also every
  // rowid below; together they hold every row that was there when the largest was read.
  const std::int64_t ranges = last <= 0 ? 1 : (last - 1) / kCountRange + 1;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::uint64_t> total{0};
  std::mutex failure_mutex;
  std::optional<StorageError> failure;
  const auto count_ranges = [&] {
    const auto fail = [&](StorageError error) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(error);
      next = ranges;
    };
    for (std::int64_t i = next++; i < ranges; i = next++) {
      auto connection = storage.connection();
      if (!connection) return fail(connection.error());
      if (auto ready = ensure_search_function(**connection); !ready) return fail(ready.error());
      auto statement = (*connection)->cached(text);
      if (!statement) return fail(statement.error());
      const std::int64_t first =
          i == 0 ? std::numeric_limits<std::int64_t>::min() : i * kCountRange + 1;
      if (auto bound = (*statement)->bind(1, first); !bound) return fail(bound.error());
      if (auto bound = (*statement)->bind(2, i == ranges - 1 ? last : (i + 1) * kCountRange);
          !bound) {
        return fail(bound.error());
      }
      if (auto bound = bind_texts(**statement, where.bindings, 3); !bound) {
        return fail(bound.error());
      }
      auto stepped = (*statement)->step();
      if (!stepped) return fail(stepped.error());
      auto counted = row_get_i64((*statement)->row(), "total");
      if (!counted) return fail(counted.error());
      if (*counted > 0) total += static_cast<std::uint64_t>(*counted);
    }
  };
  {
    std::vector<std::jthread> helpers;
    const std::int64_t threads = std::min<std::int64_t>(kCountParts, ranges);
    for (std::int64_t i = 1; i < threads; ++i) helpers.emplace_back(count_ranges);
    count_ranges();
  }
  if (failure) return std::unexpected(std::move(*failure));
  return total.load();
}

std::expected<std::vector<ExchangeSummary>, StorageError> page_rows(const Storage& storage,
                                                                    const WhereClause& where,
                                                                    std::string_view order_index,
                                                                    std::uint32_t limit,
                                                                    std::uint64_t offset) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  if (auto ready = ensure_search_function(**connection); !ready) {
    return std::unexpected(ready.error());
  }
  auto statement =
      (*connection)
          ->prepare(fmt::format("SELECT {} FROM {} WHERE {}{} LIMIT ? OFFSET ?", kSummaryColumns,
                                from_text(order_index), where.condition, kListOrder));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = bind_texts(*statement, where.bindings); !bound) {
    return std::unexpected(bound.error());
  }
  const int next = 1 + static_cast<int>(where.bindings.size());
  if (auto bound = statement->bind(next, static_cast<std::int64_t>(limit)); !bound) {
    return std::unexpected(bound.error());
  }
  if (auto bound = statement->bind(next + 1, clamp_offset(offset)); !bound) {
    return std::unexpected(bound.error());
  }
  return collect_exchange_summaries(*statement);
}

// The index a page without a search is read by, or none for the planner's choice. That choice
// is the index of a filtered column (status, host, client), whose matches are then all sorted
// into list order: 0.2 s for 16% of 300,000 rows. Read in list order instead, a page stops once
// it is full, after about (offset + limit) * scope / matches rows: chosen when that is fewer
// than the matches. The content filter has an index in list order of its own.
std::expected<std::string_view, StorageError> list_order_index(
    const Storage& storage, const std::optional<std::string>& session, std::uint64_t matches,
    const ExchangePage& page) {
  if (matches == 0) return std::string_view{};
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)
                       ->cached(fmt::format("SELECT COALESCE(SUM(exchanges), 0) AS total FROM "
                                            "traffic_list_counts WHERE {}",
                                            facet_scope(session)));
  if (!statement) return std::unexpected(statement.error());
  if (session) {
    if (auto bound = (*statement)->bind(1, *session); !bound) {
      return std::unexpected(bound.error());
    }
  }
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  auto scope = row_get_i64((*statement)->row(), "total");
  if (!scope) return std::unexpected(scope.error());
  const double read_in_order = (static_cast<double>(page.offset) + page.limit) *
                               static_cast<double>(*scope) / static_cast<double>(matches);
  if (read_in_order >= static_cast<double>(matches)) return std::string_view{};
  return session ? std::string_view("idx_traffic_exchanges_session_started")
                 : std::string_view("idx_traffic_exchanges_started_at");
}

// Counts per text value, looked up by the column's own bytes without building a key per row.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TextCounts = std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>>;

// Groups of one session often repeat the previous group's value: the last entry is kept to skip
// the hash for a run of equal values.
struct ValueCounter {
  TextCounts counts;
  std::string_view last;
  std::uint64_t* last_count = nullptr;

  // `value` is valid until the statement steps; `last` always points into a stored key.
  void add(std::string_view value, std::uint64_t rows) {
    if (last_count == nullptr || value != last) {
      auto found = counts.find(value);
      if (found == counts.end()) found = counts.emplace(std::string(value), 0).first;
      last = found->first;
      last_count = &found->second;
    }
    *last_count += rows;
  }
};

std::string_view column_text(sqlite3_stmt* statement, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))};
}

// SQLite's `column = 'word'` on a text column: NULL is never true, a blob never equals text.
bool text_equals(sqlite3_stmt* statement, int index, std::string_view word) {
  return sqlite3_column_type(statement, index) == SQLITE_TEXT &&
         column_text(statement, index) == word;
}

bool text_differs(sqlite3_stmt* statement, int index, std::string_view word) {
  const int type = sqlite3_column_type(statement, index);
  if (type == SQLITE_NULL) return false;
  return type != SQLITE_TEXT || column_text(statement, index) != word;
}

// SQLite's `column = number` on an integer column.
bool number_equals(sqlite3_stmt* statement, int index, int number) {
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(statement, index) == number;
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, index) == number;
    default:
      return false;
  }
}

// SQLite's `column >= low AND column < high` (no upper bound when high is 0): NULL is never in
// range, and text and blobs sort above every number.
bool in_range(sqlite3_stmt* statement, int index, int low, int high) {
  double value = 0;
  switch (sqlite3_column_type(statement, index)) {
    case SQLITE_NULL:
      return false;
    case SQLITE_INTEGER:
      value = static_cast<double>(sqlite3_column_int64(statement, index));
      break;
    case SQLITE_FLOAT:
      value = sqlite3_column_double(statement, index);
      break;
    default:
      return high == 0;
  }
  return value >= low && (high == 0 || value < high);
}

// The top 50 by count descending, then value ascending (byte order, as SQLite's BINARY).
std::vector<FacetCount> top_fifty(const TextCounts& counts) {
  std::vector<FacetCount> out;
  out.reserve(counts.size());
  for (const auto& [value, count] : counts) out.push_back({value, count});
  const auto before = [](const FacetCount& a, const FacetCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.value < b.value;
  };
  const std::size_t keep = std::min<std::size_t>(out.size(), 50);
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
                    before);
  out.resize(keep);
  return out;
}

enum FacetColumn : int { Scheme, Websocket, Protocol, Status, State, Kind, App, Host, Rows };

// Every facet from the scope's groups of traffic_list_counts (a few hundred per session) instead of
// four statements over the rows. The groups keep apart every difference the facet tests can see.
std::expected<void, StorageError> scope_facets(const Storage& storage,
                                               const std::optional<std::string>& session,
                                               ExchangeFacets& facets) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      (*connection)
          ->cached(fmt::format(
              "SELECT scheme, is_websocket, protocol, status_code, state, content_kind, "
              "client_app, host, exchanges FROM traffic_list_counts WHERE {}",
              facet_scope(session)));
  if (!statement) return std::unexpected(statement.error());
  if (session) {
    if (auto bound = (*statement)->bind(1, *session); !bound) return bound;
  }
  sqlite3_stmt* s = (*statement)->handle();
  std::uint64_t total = 0;
  std::array<std::uint64_t, 8> sums{};
  ValueCounter kinds;
  ValueCounter apps;
  ValueCounter hosts;
  while (true) {
    auto stepped = (*statement)->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) break;
    // The group values are read as strictly as the row helpers read them.
    for (auto [index, column] : {std::pair{Kind, "content_kind"}, std::pair{Host, "host"}}) {
      if (sqlite3_column_type(s, index) != SQLITE_TEXT) {
        auto read = row_get_string((*statement)->row(), column);
        return std::unexpected(read.error());
      }
    }
    const int app_type = sqlite3_column_type(s, App);
    if (app_type != SQLITE_TEXT && app_type != SQLITE_NULL) {
      auto read = row_get_optional_string((*statement)->row(), "client_app");
      return std::unexpected(read.error());
    }
    const auto rows = static_cast<std::uint64_t>(sqlite3_column_int64(s, Rows));
    total += rows;
    const bool plain = number_equals(s, Websocket, 0) && text_differs(s, Protocol, "websocket");
    sums[0] += (plain && text_equals(s, Scheme, "http")) ? rows : 0;
    sums[1] += (plain && text_equals(s, Scheme, "https")) ? rows : 0;
    sums[2] += (number_equals(s, Websocket, 1) || text_equals(s, Protocol, "websocket")) ? rows : 0;
    sums[3] += (in_range(s, Status, 100, 300)) ? rows : 0;
    sums[4] += (in_range(s, Status, 300, 400)) ? rows : 0;
    sums[5] += (in_range(s, Status, 400, 500)) ? rows : 0;
    sums[6] += (in_range(s, Status, 500, 0)) ? rows : 0;
    sums[7] += (text_differs(s, State, "completed")) ? rows : 0;
    kinds.add(column_text(s, Kind), rows);
    apps.add(app_type == SQLITE_NULL ? std::string_view("Other") : column_text(s, App), rows);
    hosts.add(column_text(s, Host), rows);
  }
  constexpr std::array<std::string_view, 8> keys = {"http",         "https",    "websocket",
                                                    "success",      "redirect", "client-error",
                                                    "server-error", "failed"};
  facets.total = total;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    (i < 3 ? facets.transports : facets.statuses)[std::string(keys[i])] = sums[i];
  }
  for (std::string_view kind : kContentKinds) facets.contents[std::string(kind)] = 0;
  for (auto& [kind, count] : kinds.counts) facets.contents[kind] = count;
  facets.apps = top_fifty(apps.counts);
  facets.domains = top_fifty(hosts.counts);
  return {};
}

// Runs one suggestion statement (value, count), binding the session (when the scope has one), the
// pattern and, when `limit` is given, the limit. A NULL value is `null_value` where one is given
// and an error otherwise.
std::expected<std::vector<SearchSuggestion>, StorageError> suggestion_rows(
    const Storage& storage, std::string_view text, std::string_view kind, std::string_view label,
    const std::optional<std::string>& session, const std::string& pattern,
    std::optional<std::uint32_t> limit, std::optional<std::string_view> null_value) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)->cached(text);
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  int index = 1;
  if (session) {
    if (auto bound = s.bind(index++, *session); !bound) return std::unexpected(bound.error());
  }
  if (auto bound = s.bind(index++, pattern); !bound) return std::unexpected(bound.error());
  if (limit) {
    if (auto bound = s.bind(index, static_cast<std::int64_t>(*limit)); !bound) {
      return std::unexpected(bound.error());
    }
  }
  std::vector<SearchSuggestion> out;
  while (true) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    const sql::Row row = s.row();
    auto value = row_get_optional_string(row, "value");
    if (!value) return std::unexpected(value.error());
    if (!*value && !null_value) {
      auto strict = row_get_string(row, "value");
      return std::unexpected(strict.error());
    }
    auto count = read_count(row, "count", label);
    if (!count) return std::unexpected(count.error());
    out.push_back(
        {std::string(kind), *value ? std::move(**value) : std::string(*null_value), *count});
  }
}

bool more_frequent(const SearchSuggestion& a, const SearchSuggestion& b) {
  if (a.count != b.count) return a.count > b.count;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.value < b.value;
}

std::expected<std::vector<SearchSuggestion>, StorageError> host_suggestions(
    const Storage& storage, const std::optional<std::string>& session, const std::string& pattern,
    std::uint32_t limit) {
  return suggestion_rows(
      storage,
      fmt::format(
          "SELECT host AS value, SUM(exchanges) AS count FROM traffic_list_counts WHERE {} "
          "AND host LIKE ? ESCAPE '\\' GROUP BY host ORDER BY count DESC, value ASC LIMIT ?",
          facet_scope(session)),
      "host", "host suggestion", session, pattern, limit, std::nullopt);
}

// Grouped by the stored column rather than by COALESCE(client_app, 'Other'); the NULL group then
// joins a stored "Other" here, and the order and limit are applied to the merged groups.
std::expected<std::vector<SearchSuggestion>, StorageError> client_suggestions(
    const Storage& storage, const std::optional<std::string>& session, const std::string& pattern,
    std::uint32_t limit) {
  auto groups = suggestion_rows(
      storage,
      fmt::format(
          "SELECT client_app AS value, SUM(exchanges) AS count FROM traffic_list_counts "
          "WHERE {} AND COALESCE(client_app, 'Other') LIKE ? ESCAPE '\\' GROUP BY client_app",
          facet_scope(session)),
      "client", "client suggestion", session, pattern, std::nullopt, "Other");
  if (!groups) return groups;
  std::vector<SearchSuggestion> merged;
  for (SearchSuggestion& group : *groups) {
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const SearchSuggestion& m) { return m.value == group.value; });
    if (same == merged.end()) {
      merged.push_back(std::move(group));
    } else {
      same->count += group.count;
    }
  }
  std::sort(merged.begin(), merged.end(), more_frequent);
  if (merged.size() > limit) merged.resize(limit);
  return merged;
}

template <class T>
std::expected<std::optional<T>, StorageError> optional_number(
    const sql::Row& row, std::string_view column, std::string_view label,
    std::expected<T, StorageError> (*convert)(std::int64_t, std::string_view)) {
  auto value = row_get_optional_i64(row, column);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<T>();
  auto converted = convert(**value, label);
  if (!converted) return std::unexpected(converted.error());
  return std::optional<T>(*converted);
}

}  // namespace

std::expected<void, StorageError> ensure_list_indexes(sql::Connection& connection) {
  // The facets' covering index of earlier versions: traffic_list_counts answers its queries now,
  // and every final save paid for it.
  return connection.exec("DROP INDEX IF EXISTS idx_list_facets");
}

std::expected<WhereClause, StorageError> exchange_where(const ExchangeQuery& query) {
  std::vector<std::string> conditions;
  WhereClause where;

  if (query.session_id) {
    conditions.emplace_back("session_id = ?");
    where.bindings.push_back(query.session_id->to_string());
  }
  if (auto search = active(query.search)) {
    conditions.emplace_back(kSearchCondition);
    // SQLite's lower() folds ASCII letters only; folding the typed text the same way keeps
    // text typed exactly as stored (É, Ä, ...) matching.
    where.bindings.push_back(common::ascii_lower(*search));
  }
  if (auto transport = active(query.transport)) {
    if (*transport == "http") {
      conditions.emplace_back("scheme = 'http' AND is_websocket = 0 AND protocol <> 'websocket'");
    } else if (*transport == "https") {
      conditions.emplace_back("scheme = 'https' AND is_websocket = 0 AND protocol <> 'websocket'");
    } else if (*transport == "websocket") {
      conditions.emplace_back(kTransportWebsocket);
    } else {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("unsupported transport filter: {}", *transport)));
    }
  }
  if (auto content = active(query.content)) {
    const auto* kind = std::find(kContentKinds.begin(), kContentKinds.end(), *content);
    if (kind == kContentKinds.end()) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("unsupported content filter: {}", *content)));
    }
    conditions.push_back(fmt::format("content_kind = '{}'", *kind));
  }
  if (auto status = active(query.status)) {
    if (*status == "success") {
      conditions.emplace_back(
          "status_code IS NOT NULL AND status_code >= 100 AND status_code < 300");
    } else if (*status == "redirect") {
      conditions.emplace_back(
          "status_code IS NOT NULL AND status_code >= 300 AND status_code < 400");
    } else if (*status == "client-error") {
      conditions.emplace_back(
          "status_code IS NOT NULL AND status_code >= 400 AND status_code < 500");
    } else if (*status == "server-error") {
      conditions.emplace_back("status_code IS NOT NULL AND status_code >= 500");
    } else if (*status == "failed") {
      conditions.emplace_back("state <> 'completed'");
    } else {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("unsupported status filter: {}", *status)));
    }
  }
  if (auto app = active(query.app)) {
    conditions.emplace_back("coalesce(client_app, 'Other') = ?");
    where.bindings.emplace_back(*app);
  }
  if (auto domain = active(query.domain)) {
    conditions.emplace_back("host = ?");
    where.bindings.emplace_back(*domain);
  }

  if (conditions.empty()) {
    where.condition = "1 = 1";
    return where;
  }
  for (const std::string& condition : conditions) {
    if (!where.condition.empty()) where.condition += " AND ";
    where.condition += condition;
  }
  return where;
}

std::string escape_like_prefix(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::expected<ExchangeSummary, StorageError> row_to_summary(const sql::Row& row) {
  ExchangeSummary s;
  auto id = row_get_string(row, "id");
  if (!id) return std::unexpected(id.error());
  auto parsed_id = parse_uuid(*id, "exchange id");
  if (!parsed_id) return std::unexpected(parsed_id.error());
  s.id = *parsed_id;

  auto session = row_get_string(row, "session_id");
  if (!session) return std::unexpected(session.error());
  auto parsed_session = parse_uuid(*session, "session id");
  if (!parsed_session) return std::unexpected(parsed_session.error());
  s.session_id = *parsed_session;

  auto sequence = row_get_i64(row, "sequence");
  if (!sequence) return std::unexpected(sequence.error());
  auto sequence_value = row_u64(*sequence, "sequence");
  if (!sequence_value) return std::unexpected(sequence_value.error());
  s.sequence = *sequence_value;

  for (auto [column, target] : {std::pair{"method", &s.method}, std::pair{"scheme", &s.scheme},
                                std::pair{"host", &s.host}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  auto port = row_get_i64(row, "port");
  if (!port) return std::unexpected(port.error());
  auto port_value = row_u16(*port, "port");
  if (!port_value) return std::unexpected(port_value.error());
  s.port = *port_value;

  for (auto [column, target] :
       {std::pair{"path", &s.path}, std::pair{"query_string", &s.query_string},
        std::pair{"protocol", &s.protocol}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  auto status = optional_number<std::uint16_t>(row, "status_code", "status code", &row_u16);
  if (!status) return std::unexpected(status.error());
  s.status_code = *status;
  auto duration = optional_number<std::uint64_t>(row, "duration_ms", "duration", &row_u64);
  if (!duration) return std::unexpected(duration.error());
  s.duration_ms = *duration;

  for (auto [column, label, target] :
       {std::tuple{"upload_bytes", "upload size", &s.upload_bytes},
        std::tuple{"download_bytes", "download size", &s.download_bytes}}) {
    auto value = row_get_i64(row, column);
    if (!value) return std::unexpected(value.error());
    auto converted = row_u64(*value, label);
    if (!converted) return std::unexpected(converted.error());
    *target = *converted;
  }

  for (auto [column, target] : {std::pair{"content_type", &s.content_type},
                                std::pair{"request_content_type", &s.request_content_type},
                                std::pair{"response_content_type", &s.response_content_type}}) {
    auto text = row_get_optional_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  for (auto [column, target] :
       {std::pair{"content_kind", &s.content_kind}, std::pair{"state", &s.state}}) {
    auto text = row_get_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }

  auto error = row_get_optional_string(row, "error");
  if (!error) return std::unexpected(error.error());
  s.error = std::move(*error);

  auto websocket = row_get_i64(row, "is_websocket");
  if (!websocket) return std::unexpected(websocket.error());
  s.is_websocket = *websocket != 0;

  auto started = row_get_string(row, "started_at");
  if (!started) return std::unexpected(started.error());
  auto started_at = parse_time(*started);
  if (!started_at) return std::unexpected(started_at.error());
  s.started_at = *started_at;

  for (auto [column, target] :
       {std::pair{"client_app", &s.client_app}, std::pair{"user_agent", &s.user_agent}}) {
    auto text = row_get_optional_string(row, column);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  return s;
}

std::expected<std::vector<ExchangeSummary>, StorageError> collect_exchange_summaries(
    sql::Statement& statement) {
  std::vector<ExchangeSummary> rows;
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return rows;
    auto summary = row_to_summary(statement.row());
    if (!summary) return std::unexpected(summary.error());
    rows.push_back(std::move(*summary));
  }
}

std::expected<ExchangePage, StorageError> query_exchanges(const Storage& storage,
                                                          const ExchangeQuery& query) {
  ExchangePage page;
  page.limit = clamp_limit(query.limit.value_or(kDefaultPageLimit), kMaxPageLimit);
  page.offset = query.offset.value_or(0);

  auto where = exchange_where(query);
  if (!where) return std::unexpected(where.error());
  const std::optional<std::string_view> search = active(query.search);
  const std::optional<std::string> trigrams =
      search ? trigram_query(common::ascii_lower(*search)) : std::nullopt;
  // The rows the trigram index names, when it narrows the search enough to read them all.
  std::optional<std::vector<std::int64_t>> indexed;
  if (trigrams) {
    auto named = indexed_candidates(storage, *trigrams);
    if (!named) return std::unexpected(named.error());
    indexed = std::move(*named);
  }

  // Without a search the total comes from the counts first, and picks how the page is read.
  std::optional<std::uint64_t> counted;
  std::string_view order_index;
  if (!search) {
    auto total = count_matches(storage, *where);
    if (!total) return std::unexpected(total.error());
    counted = *total;
    if (!active(query.content)) {
      auto picked = list_order_index(storage, session_text(query.session_id), *total, page);
      if (!picked) return std::unexpected(picked.error());
      order_index = *picked;
    }
  }

  if (indexed) {
    auto rows = search_candidates(storage, *where, *indexed, page.limit, page.offset, page.total);
    if (!rows) return std::unexpected(rows.error());
    page.rows = std::move(*rows);
    counted = page.total;
  } else {
    auto rows = page_rows(storage, *where, order_index, page.limit, page.offset);
    if (!rows) return std::unexpected(rows.error());
    page.rows = std::move(*rows);
  }

  // A page that ended before its limit saw every match after the offset, so the total is known
  // without a second pass over the filter (the costly part of a search).
  const bool page_saw_the_end =
      page.rows.size() < page.limit &&
      page.offset <= static_cast<std::uint64_t>(clamp_offset(page.offset)) &&
      (!page.rows.empty() || page.offset == 0);
  if (counted) {
    page.total = *counted;
  } else if (page_saw_the_end) {
    page.total = page.offset + page.rows.size();
  } else {
    auto total = count_search_matches(storage, *where);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
  }

  if (auto done = scope_facets(storage, session_text(query.session_id), page.facets); !done) {
    return std::unexpected(done.error());
  }

  const std::uint64_t seen = page.rows.size();
  const std::uint64_t end = seen > std::numeric_limits<std::uint64_t>::max() - page.offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : page.offset + seen;
  page.has_more = end < page.total;
  return page;
}

std::expected<std::vector<FacetCount>, StorageError> facet_counts(
    const Storage& storage, std::string_view statement, std::string_view label,
    std::optional<std::string_view> session_id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto prepared = (*connection)->cached(statement);
  if (!prepared) return std::unexpected(prepared.error());
  sql::Statement& s = **prepared;
  if (session_id) {
    if (auto bound = s.bind(1, *session_id); !bound) return std::unexpected(bound.error());
  }
  std::vector<FacetCount> out;
  while (true) {
    auto stepped = s.step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return out;
    const sql::Row row = s.row();
    auto value = row_get_string(row, "value");
    if (!value) return std::unexpected(value.error());
    auto count = read_count(row, "count", label);
    if (!count) return std::unexpected(count.error());
    out.push_back({std::move(*value), *count});
  }
}

std::expected<std::vector<SearchSuggestion>, StorageError> search_exchange_suggestions(
    const Storage& storage, std::string_view prefix, std::optional<common::Uuid> session_id,
    std::optional<std::uint32_t> limit) {
  const std::string_view trimmed = common::trim_unicode_whitespace(prefix);
  if (common::code_point_count(trimmed) < 2) return std::vector<SearchSuggestion>{};
  const std::uint32_t effective =
      clamp_limit(limit.value_or(kDefaultSuggestionLimit), kMaxSuggestionLimit);
  const std::string pattern = escape_like_prefix(trimmed) + "%";
  const std::optional<std::string> session = session_text(session_id);

  auto hosts = host_suggestions(storage, session, pattern, effective);
  if (!hosts) return std::unexpected(hosts.error());
  auto clients = client_suggestions(storage, session, pattern, effective);
  if (!clients) return std::unexpected(clients.error());

  std::vector<SearchSuggestion> merged = std::move(*hosts);
  merged.insert(merged.end(), std::make_move_iterator(clients->begin()),
                std::make_move_iterator(clients->end()));
  std::stable_sort(merged.begin(), merged.end(), more_frequent);
  if (merged.size() > effective) merged.resize(effective);
  return merged;
}

std::expected<std::vector<ExchangeSummary>, StorageError> list_exchange_summaries(
    const Storage& storage, std::optional<common::Uuid> session_id, std::uint32_t limit,
    std::uint64_t offset) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  // Two statements rather than "(? IS NULL OR session_id = ?)": with that condition SQLite walks
  // the start-time index over the whole table even for a small session.
  auto statement = (*connection)
                       ->cached(fmt::format("SELECT {} FROM traffic_exchanges{}{} LIMIT ? OFFSET ?",
                                            kSummaryColumns,
                                            session_id ? " WHERE session_id = ?" : "", kListOrder));
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  int index = 1;
  if (session_id) {
    if (auto bound = s.bind(index++, session_id->to_string()); !bound) {
      return std::unexpected(bound.error());
    }
  }
  if (auto bound =
          s.bind(index++, static_cast<std::int64_t>(clamp_limit(limit, kMaxSessionListing)));
      !bound) {
    return std::unexpected(bound.error());
  }
  if (auto bound = s.bind(index, clamp_offset(offset)); !bound) {
    return std::unexpected(bound.error());
  }
  return collect_exchange_summaries(s);
}

std::expected<std::uint64_t, StorageError> count_exchanges(const Storage& storage,
                                                           std::optional<common::Uuid> session_id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = (*connection)
                       ->cached(session_id ? "SELECT COUNT(*) AS total FROM traffic_exchanges "
                                             "WHERE session_id = ?"
                                           : "SELECT COUNT(*) AS total FROM traffic_exchanges");
  if (!statement) return std::unexpected(statement.error());
  if (session_id) {
    if (auto bound = (*statement)->bind(1, session_id->to_string()); !bound) {
      return std::unexpected(bound.error());
    }
  }
  auto stepped = (*statement)->step();
  if (!stepped) return std::unexpected(stepped.error());
  auto total = (*statement)->row().get_i64("total");
  if (!total) return std::unexpected(total.error());
  return static_cast<std::uint64_t>(*total);
}

std::expected<ExchangeSummary, StorageError> get_exchange_summary(const Storage& storage,
                                                                  const common::Uuid& id) {
  auto connection = storage.connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement =
      (*connection)
          ->cached(fmt::format("SELECT {} FROM traffic_exchanges WHERE id = ?", kSummaryColumns));
  if (!statement) return std::unexpected(statement.error());
  sql::Statement& s = **statement;
  if (auto bound = s.bind(1, id.to_string()); !bound) return std::unexpected(bound.error());
  auto stepped = s.step();
  if (!stepped) return std::unexpected(stepped.error());
  if (!*stepped) {
    return std::unexpected(
        StorageError::not_found(fmt::format("exchange {} was not found", id.to_string())));
  }
  return row_to_summary(s.row());
}

}  // namespace tamberlow::traffic_storage
