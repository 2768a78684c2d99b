#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "seed_store.hpp"
#include "tamberlow/common/log.hpp"
#include "tamberlow/traffic_storage/classification.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/migrations.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::seed_store_without_list_tables;
using testing::TempRoot;

// Reads the database with a connection of its own, outside any store handle.
std::unique_ptr<sql::Connection> raw(const DataPaths& paths) {
  auto opened = sql::Connection::open({.file = paths.database_file()});
  EXPECT_TRUE(opened) << opened.error().to_string();
  return std::move(*opened);
}

std::vector<std::string> column_texts(sql::Connection& db, std::string_view query) {
  std::vector<std::string> out;
  auto statement = db.prepare(query);
  EXPECT_TRUE(statement) << statement.error().to_string();
  while (statement->step().value_or(false)) {
    out.push_back(statement->row().get_string("v").value_or("<not text>"));
  }
  return out;
}

std::int64_t single_i64(sql::Connection& db, std::string_view query) {
  auto statement = db.prepare(query);
  EXPECT_TRUE(statement) << statement.error().to_string();
  EXPECT_TRUE(statement->step().value_or(false));
  return statement->row().get_i64("v").value_or(-1);
}

class StorageOpenTest : public ::testing::Test {
 protected:
  TempRoot temp_;
  DataPaths paths_ = DataPaths::make(temp_.path() / "root");
};

TEST_F(StorageOpenTest, EmptyRootGetsTheWholeSchemaAndPrivateFiles) {
  auto storage = Storage::open(paths_);
  ASSERT_TRUE(storage) << storage.error().to_string();

  auto db = raw(paths_);
  const auto tables =
      column_texts(*db, "SELECT name AS v FROM sqlite_master WHERE type = 'table' ORDER BY name");
  const std::vector<std::string> expected = {"ai_analyses",
                                             "ai_provider_settings",
                                             "breakpoints",
                                             "collections",
                                             "environment_variables",
                                             "environments",
                                             "interceptor_rules",
                                             "interceptor_state",
                                             "mcp_approval_requests",
                                             "mcp_audit_log",
                                             "migration_ledger",
                                             "proxy_rules",
                                             "redaction_profiles",
                                             "saved_filters",
                                             "saved_requests",
                                             "script_shared_state",
                                             "scripts",
                                             "sessions",
                                             "settings",
                                             "sqlite_sequence",
                                             "traffic_bodies",
                                             "traffic_exchanges",
                                             "traffic_headers",
                                             "traffic_list_counts",
                                             "traffic_search",
                                             "traffic_search_config",
                                             "traffic_search_data",
                                             "traffic_search_idx",
                                             "traffic_search_queue",
                                             "traffic_tags",
                                             "websocket_frames",
                                             "websocket_sessions"};
  EXPECT_EQ(tables, expected);

  auto ledger = db->prepare(
      "SELECT version, description, success, checksum, execution_time FROM migration_ledger "
      "ORDER BY version");
  ASSERT_TRUE(ledger);
  std::int64_t next = 1;
  for (const Migration& m : builtin_migrations()) {
    ASSERT_TRUE(ledger->step().value_or(false)) << "missing version " << next;
    const sql::Row row = ledger->row();
    EXPECT_EQ(row.get_i64("version").value_or(0), next);
    EXPECT_EQ(row.get_string("description").value_or(""), m.description);
    EXPECT_EQ(row.get_i64("success").value_or(0), 1);
    auto checksum = row.get_blob("checksum");
    ASSERT_TRUE(checksum);
    ASSERT_EQ(checksum->size(), 48u);
    const MigrationChecksum built = migration_checksum(m);
    EXPECT_TRUE(std::equal(built.begin(), built.end(), checksum->begin()));
    EXPECT_GE(row.get_i64("execution_time").value_or(-1), 0);
    ++next;
  }
  EXPECT_EQ(next, static_cast<std::int64_t>(builtin_migrations().size()) + 1);
  EXPECT_FALSE(ledger->step().value_or(true));

  const std::string file = paths_.database_file().native();
  for (const std::string& f : {file, file + "-wal", file + "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_EQ(mode_of(f), 0600u) << f;
  }
  EXPECT_EQ(mode_of(paths_.bodies), 0700u);
  EXPECT_EQ(storage->body_limit(), 10485760u);
}

TEST_F(StorageOpenTest, ReopeningAppliesNothing) {
  { ASSERT_TRUE(Storage::open(paths_)); }
  auto db = raw(paths_);
  const auto before = column_texts(
      *db,
      "SELECT version || ' ' || installed_on || ' ' || execution_time AS v FROM migration_ledger");
  ASSERT_EQ(before.size(), builtin_migrations().size());

  auto again = Storage::open(paths_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(column_texts(*db,
                         "SELECT version || ' ' || installed_on || ' ' || execution_time AS v "
                         "FROM migration_ledger"),
            before);
}

// The list's tables are built from the stored rows once, on the first open with them; with
// traffic already stored that takes a while, and the open says so. The covering index of earlier
// versions goes.
TEST_F(StorageOpenTest, BuildingTheListTablesOverStoredTrafficIsLogged) {
  constexpr std::string_view kBuilding =
      "preparing the traffic list: counting and indexing stored exchanges";
  auto sink = std::make_shared<common::log::MemorySink>();
  auto previous = common::log::set_sink(sink);
  ASSERT_TRUE(seed_store_without_list_tables(paths_, 1));
  EXPECT_FALSE(sink->contains(kBuilding));
  ASSERT_TRUE(
      raw(paths_)->exec("CREATE INDEX idx_list_facets ON traffic_exchanges (session_id, scheme)"));
  { ASSERT_TRUE(Storage::open(paths_)); }
  { ASSERT_TRUE(Storage::open(paths_)); }
  common::log::set_sink(previous);
  const auto records = sink->records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [&](const auto& r) { return r.message == kBuilding; }),
            1);
  EXPECT_EQ(single_i64(*raw(paths_), "SELECT SUM(exchanges) AS v FROM traffic_list_counts"), 1);
  EXPECT_EQ(single_i64(*raw(paths_),
                       "SELECT count(*) AS v FROM sqlite_master WHERE name = 'idx_list_facets'"),
            0);
}

// An exit while a large store builds its list tables must not wait for the build: a stop asked
// for while it runs ends the open, and the build is rolled back, to be done by the next open.
TEST_F(StorageOpenTest, AStopDuringTheListBuildEndsTheOpenAndTheNextOpenBuildsIt) {
  constexpr std::int64_t kRows = 400;
  ASSERT_TRUE(seed_store_without_list_tables(paths_, kRows));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  StorageOptions stopping;
  stopping.stop = stop;
  std::int64_t told = 0;
  stopping.on_list_build = [&](std::int64_t exchanges) {
    told = exchanges;
    stop->store(true);
  };
  EXPECT_FALSE(Storage::open(paths_, stopping).has_value());
  EXPECT_EQ(told, kRows);
  EXPECT_EQ(
      single_i64(*raw(paths_), "SELECT count(*) AS v FROM migration_ledger WHERE version >= 12"),
      0);

  StorageOptions again;
  again.stop = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(Storage::open(paths_, again).has_value());
  EXPECT_EQ(single_i64(*raw(paths_), "SELECT SUM(exchanges) AS v FROM traffic_list_counts"), kRows);
}

TEST_F(StorageOpenTest, ExistingDatabaseFileIsMadePrivate) {
  ASSERT_TRUE(paths_.ensure());
  { raw(paths_); }
  ASSERT_EQ(::chmod(paths_.database_file().c_str(), 0644), 0);
  ASSERT_TRUE(Storage::open(paths_));
  EXPECT_EQ(mode_of(paths_.database_file()), 0600u);
}

TEST_F(StorageOpenTest, RootThatCannotBeCreatedIsAnIoErrorBeforeAnyDatabaseWork) {
  std::ofstream(temp_.path() / "file") << "x";
  auto storage = Storage::open(DataPaths::make(temp_.path() / "file" / "root"));
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), StorageErrorKind::Io);
}

TEST_F(StorageOpenTest, FolderWhereTheDatabaseFileBelongsIsADatabaseError) {
  std::filesystem::create_directories(paths_.database_file());
  auto storage = Storage::open(paths_);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), StorageErrorKind::Database);
}

TEST_F(StorageOpenTest, BodyLimitCellIsSharedByCopies) {
  auto storage = Storage::open(paths_);
  ASSERT_TRUE(storage);
  const Storage copy = *storage;
  EXPECT_EQ(copy.body_limit(), Storage::kDefaultBodyLimit);
  storage->set_body_limit(1234);
  EXPECT_EQ(copy.body_limit(), 1234u);
}

TEST_F(StorageOpenTest, PoolTimeOutIsTakenFromTheOptions) {
  auto storage = Storage::open(paths_, {.pool = {.acquire_timeout = 30ms}});
  ASSERT_TRUE(storage);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 5; ++i) held.push_back(std::move(*storage->connection()));
  auto sixth = storage->connection();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().kind(), StorageErrorKind::Database);
}

struct LedgerTamperCase {
  const char* name;
  const char* statement;
  const char* message;
};

std::ostream& operator<<(std::ostream& out, const LedgerTamperCase& c) {
  return out << c.name;
}

class LedgerCheckTest : public StorageOpenTest,
                        public ::testing::WithParamInterface<LedgerTamperCase> {};

TEST_P(LedgerCheckTest, RefusesALedgerThisProgramDidNotWrite) {
  { ASSERT_TRUE(Storage::open(paths_)); }
  {
    auto db = raw(paths_);
    ASSERT_TRUE(db->exec(GetParam().statement));
  }
  auto storage = Storage::open(paths_);
  ASSERT_FALSE(storage);
  EXPECT_EQ(storage.error().kind(), StorageErrorKind::Migration);
  EXPECT_EQ(storage.error().to_string(), std::string("migration error: ") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerCheckTest,
    ::testing::Values(
        LedgerTamperCase{"UnknownVersion",
                         "INSERT INTO migration_ledger (version, description, success, checksum, "
                         "execution_time) VALUES (99, 'future', TRUE, zeroblob(48), 0)",
                         "migration 99 was previously applied but is missing in the resolved "
                         "migrations"},
        LedgerTamperCase{"ChangedChecksum",
                         "UPDATE migration_ledger SET checksum = zeroblob(48) WHERE version = 3",
                         "migration 3 was previously applied but has been modified"},
        LedgerTamperCase{"PartlyApplied",
                         "UPDATE migration_ledger SET success = FALSE WHERE version = 11",
                         "migration 11 is only partly applied; repair the database and remove "
                         "version 11 from the migration_ledger table"}),
    [](const auto& case_info) { return case_info.param.name; });

// Rows as an older program stored them, before migration 10 added content_kind.
struct BackfillCase {
  const char* request_type;   // nullptr for NULL
  const char* response_type;  // nullptr for NULL
  const char* summary_type;   // nullptr for NULL
  const char* path;
  const char* query;
  const char* kind;
};

constexpr BackfillCase kBackfillCases[] = {
    {nullptr, "application/json; charset=utf-8", "application/json; charset=utf-8", "/api", "",
     "json"},
    {nullptr, nullptr, nullptr, "/graphql", "", "graphql"},
    {nullptr, nullptr, nullptr, "/", "", "other"},
    {nullptr, nullptr, nullptr, "/api", "op=GraphQL", "graphql"},
    {"application/x-www-form-urlencoded", "application/json", "application/json", "/login", "",
     "form"},
    {nullptr, "text/html", "text/html", "/graphql", "", "document"},
    {"application/json", "application/json", "application/json", "/GraphQL", "", "graphql"},
    {nullptr, "application/problem+json", nullptr, "/", "", "json"},
    {nullptr, "application/xhtml+xml", nullptr, "/", "", "document"},
    {nullptr, "image/svg+xml", nullptr, "/", "", "xml"},
    {nullptr, "TEXT/CSS; charset=utf-8", nullptr, "/", "", "css"},
    {"application/json", "text/html", "text/html", "/", "", "document"},
    {"application/json", "; charset=utf-8", nullptr, "/", "", "json"},
    {nullptr, "application/javascript", nullptr, "/", "", "js"},
    {nullptr, "application/pdf", nullptr, "/", "", "document"},
    {nullptr, "application/msword", nullptr, "/", "", "document"},
    {nullptr, "image/png", nullptr, "/", "", "media"},
    {nullptr, "video/mp4", nullptr, "/", "", "media"},
    {nullptr, "application/octet-stream", nullptr, "/", "", "other"},
    {nullptr, "text/plain", nullptr, "/", "", "other"},
    {nullptr, nullptr, "multipart/form-data; boundary=x", "/", "", "form"},
    {nullptr, "  text/html  ", nullptr, "/", "", "document"},
};

TEST_F(StorageOpenTest, MigrationTenClassifiesOlderRowsLikeTheWriter) {
  ASSERT_TRUE(paths_.ensure());
  {
    auto db = raw(paths_);
    ASSERT_TRUE(run_migrations(*db, builtin_migrations().first(9)));
    ASSERT_TRUE(
        db->exec("INSERT INTO sessions (id, name, started_at) VALUES ('s', 'old', "
                 "'2026-01-01T00:00:00.000Z')"));
    auto insert = db->prepare(
        "INSERT INTO traffic_exchanges (id, session_id, method, scheme, host, port, path, "
        "query_string, timing_json, started_at, request_content_type, response_content_type, "
        "content_type) VALUES (?, 's', 'GET', 'http', 'h', 80, ?, ?, '{}', "
        "'2026-01-01T00:00:00.000Z', ?, ?, ?)");
    ASSERT_TRUE(insert);
    int i = 0;
    for (const BackfillCase& c : kBackfillCases) {
      insert->reset();
      ASSERT_TRUE(insert->bind(1, std::to_string(i++)));
      ASSERT_TRUE(insert->bind(2, c.path));
      ASSERT_TRUE(insert->bind(3, c.query));
      const auto opt = [](const char* t) {
        return t ? std::optional<std::string_view>(t) : std::nullopt;
      };
      ASSERT_TRUE(insert->bind(4, opt(c.request_type)));
      ASSERT_TRUE(insert->bind(5, opt(c.response_type)));
      ASSERT_TRUE(insert->bind(6, opt(c.summary_type)));
      ASSERT_TRUE(insert->run());
    }
  }

  ASSERT_TRUE(Storage::open(paths_));
  auto db = raw(paths_);
  const auto kinds = column_texts(
      *db, "SELECT content_kind AS v FROM traffic_exchanges ORDER BY CAST(id AS INTEGER)");
  ASSERT_EQ(kinds.size(), std::size(kBackfillCases));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const BackfillCase& c = kBackfillCases[i];
    const auto opt = [](const char* t) {
      return t ? std::optional<std::string_view>(t) : std::nullopt;
    };
    EXPECT_EQ(kinds[i], c.kind) << "case " << i;
    // The write-time classifier agrees on every input without non-space white space.
    EXPECT_EQ(kinds[i], content_kind(opt(c.request_type), opt(c.response_type), opt(c.summary_type),
                                     c.path, c.query))
        << "case " << i;
  }
}

// Both the desktop application and the MCP mode may open one root at the same moment.
TEST_F(StorageOpenTest, ProcessesOpeningOneFreshRootTogetherAllSucceed) {
  constexpr int kProcesses = 4;
  for (int round = 0; round < 3; ++round) {
    const DataPaths paths = DataPaths::make(paths_.root / std::to_string(round));
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        (void)::read(gate[0], &byte, 1);  // returns once the parent closes its end
        auto storage = Storage::open(paths);
        if (!storage) {
          std::fprintf(stderr, "child %d: %s\n", i, storage.error().to_string().c_str());
        }
        ::_exit(storage ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    auto db = raw(paths);
    EXPECT_EQ(single_i64(*db, "SELECT count(*) AS v FROM migration_ledger"),
              static_cast<std::int64_t>(builtin_migrations().size()));
  }
}

}  // namespace
}  // namespace tamberlow::traffic_storage
