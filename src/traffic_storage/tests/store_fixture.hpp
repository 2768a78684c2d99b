#pragma once

// A store in a fresh folder on a manual clock, with the sqlite3 tool at hand to write and read
// its database behind its back, as a foreign writer would.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/time.hpp"
#include "tamberlow/common/uuid.hpp"
#include "tamberlow/traffic_storage/error.hpp"
#include "tamberlow/traffic_storage/storage.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage::testing {

inline common::Uuid uuid(std::string_view text) {
  return *common::Uuid::parse(text);
}

// A stored row damaged as a foreign writer could (`update` is the SET clause), and the error that
// listing the table must then fail with.
struct BadRowCase {
  const char* label;
  std::string update;
  StorageErrorKind kind;
  std::string detail;
};

inline std::ostream& operator<<(std::ostream& out, const BadRowCase& c) {
  return out << c.label;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  static common::Timestamp at(std::string_view text) {
    return *common::parse_rfc3339_checked(text);
  }

  // Runs SQL that returns nothing.
  void plant(const std::string& sql) {
    const auto script = temp_.path() / "plant.sql";
    std::ofstream(script) << sql;
    const std::string line = "sqlite3 -bail '" + database() + "' < '" + script.string() + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  // Applies the case's damage to the row `id` of `table`, with the schema's CHECK constraints
  // off so that values they refuse can be planted too.
  void damage(const std::string& table, const std::string& id, const BadRowCase& c) {
    plant("PRAGMA ignore_check_constraints = ON; UPDATE " + table + " SET " + c.update +
          " WHERE id = '" + id + "';");
  }

  // One bad row fails the whole list with that row's error.
  template <class Listed>
  static void expect_failure(const Listed& listed, const BadRowCase& c) {
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), c.kind);
    EXPECT_EQ(listed.error().detail(), c.detail);
  }

  // What sqlite3 prints for a query, without the last line end.
  std::string query(const std::string& sql) {
    const auto script = temp_.path() / "query.sql";
    std::ofstream(script) << sql;
    const std::string line = "sqlite3 -bail '" + database() + "' < '" + script.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
    std::string out;
    std::array<char, 4096> buffer{};
    while (pipe) {
      const auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get());
      if (n == 0) break;
      out.append(buffer.data(), n);
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ =
      std::make_shared<common::ManualClock>(at("2026-06-01T00:00:00Z"));
  std::optional<Storage> storage_;

 private:
  std::string database() const { return storage_->paths().database_file().string(); }
};

}  // namespace tamberlow::traffic_storage::testing
