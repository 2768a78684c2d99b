#include "tamberlow/traffic_storage/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <ostream>

#include "temp_root.hpp"

namespace tamberlow::traffic_storage::sql {
namespace {

using testing::TempRoot;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open({.file = temp_.path() / "t.db"});
    ASSERT_TRUE(opened) << opened.error().to_string();
    db_ = std::move(*opened);
    ASSERT_TRUE(
        db_->exec("CREATE TABLE t (i INTEGER, s TEXT, r REAL, n TEXT);"
                  "INSERT INTO t VALUES (42, 'text', 1.5, NULL);"
                  "CREATE TABLE k (v INTEGER PRIMARY KEY);"));
  }

  // Runs one getter on the single row of t.
  template <class F>
  auto read(F getter) {
    auto statement = db_->cached("SELECT i, s, r, n FROM t");
    EXPECT_TRUE(statement);
    EXPECT_TRUE((*statement)->step().value_or(false));
    return getter((*statement)->row());
  }

  std::int64_t count_k() {
    auto statement = db_->cached("SELECT count(*) AS c FROM k");
    EXPECT_TRUE((*statement)->step().value_or(false));
    return (*statement)->row().get_i64("c").value_or(-1);
  }

  TempRoot temp_;
  std::unique_ptr<Connection> db_;
};

TEST_F(SqliteTest, ConnectionSettingsAreApplied) {
  auto statement = db_->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(statement->step().value_or(false));
  EXPECT_EQ(statement->row().get_string("journal_mode").value_or(""), "wal");
  auto fk = db_->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk->step().value_or(false));
  EXPECT_EQ(fk->row().get_i64("foreign_keys").value_or(-1), 1);
}

TEST_F(SqliteTest, ReadsMatchingStorageClasses) {
  EXPECT_EQ(read([](Row r) { return r.get_i64("i"); }).value_or(0), 42);
  EXPECT_EQ(read([](Row r) { return r.get_string("s"); }).value_or(""), "text");
  auto null_text = read([](Row r) { return r.get_optional_string("n"); });
  ASSERT_TRUE(null_text);
  EXPECT_FALSE(null_text->has_value());
  auto present = read([](Row r) { return r.get_optional_i64("i"); });
  ASSERT_TRUE(present);
  EXPECT_EQ(present->value_or(0), 42);
}

// SQLite would silently convert every one of these; the getters refuse them.
struct MismatchCase {
  const char* name;
  std::function<std::expected<void, StorageError>(const Row&)> read;
};

std::ostream& operator<<(std::ostream& out, const MismatchCase& c) {
  return out << c.name;
}

class StrictReadTest : public SqliteTest, public ::testing::WithParamInterface<MismatchCase> {};

template <class T>
std::expected<void, StorageError> drop(std::expected<T, StorageError> value) {
  if (!value) return std::unexpected(value.error());
  return {};
}

TEST_P(StrictReadTest, WrongStorageClassIsADatabaseError) {
  auto result = read([&](Row r) { return GetParam().read(r); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StorageErrorKind::Database);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReadTest,
    ::testing::Values(
        MismatchCase{"IntegerAsText", [](const Row& r) { return drop(r.get_string("i")); }},
        MismatchCase{"IntegerAsOptionalText",
                     [](const Row& r) { return drop(r.get_optional_string("i")); }},
        MismatchCase{"TextAsInteger", [](const Row& r) { return drop(r.get_i64("s")); }},
        MismatchCase{"RealAsInteger", [](const Row& r) { return drop(r.get_i64("r")); }},
        MismatchCase{"RealAsOptionalInteger",
                     [](const Row& r) { return drop(r.get_optional_i64("r")); }},
        MismatchCase{"NullAsText", [](const Row& r) { return drop(r.get_string("n")); }},
        MismatchCase{"NullAsInteger", [](const Row& r) { return drop(r.get_i64("n")); }},
        MismatchCase{"MissingColumn", [](const Row& r) { return drop(r.get_string("x")); }},
        MismatchCase{"TextAsBlob", [](const Row& r) { return drop(r.get_blob("s")); }}),
    [](const auto& case_info) { return case_info.param.name; });

TEST_F(SqliteTest, CachedStatementIsPreparedOnceAndResetAfterUse) {
  sqlite3_stmt* first = nullptr;
  {
    auto statement = db_->cached("SELECT v FROM k WHERE v = ?");
    ASSERT_TRUE(statement);
    first = (*statement)->handle();
    ASSERT_TRUE((*statement)->bind(1, std::int64_t{7}));
  }
  auto again = db_->cached("SELECT v FROM k WHERE v = ?");
  EXPECT_EQ((*again)->handle(), first);
  // Bindings were cleared: the parameter is NULL now and matches nothing.
  EXPECT_FALSE((*again)->step().value_or(true));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db_->exec("INSERT INTO k VALUES (1)"));
  }
  EXPECT_FALSE(db_->in_transaction());
  EXPECT_EQ(count_k(), 0);

  {
    auto tx = Transaction::begin(*db_);
    ASSERT_TRUE(db_->exec("INSERT INTO k VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count_k(), 1);
}

TEST_F(SqliteTest, ConstraintFailureCarriesTheCode) {
  ASSERT_TRUE(db_->exec("INSERT INTO k VALUES (1)"));
  auto again = db_->exec("INSERT INTO k VALUES (1)");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(again.error().sqlite_code() & 0xff, SQLITE_CONSTRAINT);
  EXPECT_EQ(again.error().to_string().rfind("database error: ", 0), 0u);
}

}  // namespace
}  // namespace tamberlow::traffic_storage::sql
