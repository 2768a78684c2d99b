#include "tamberlow/traffic_storage/settings_row.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/row.hpp"
#include "tamberlow/traffic_storage/stats.hpp"
#include "temp_root.hpp"

namespace tamberlow::traffic_storage {
namespace {

using namespace std::chrono_literals;
using shared_types::AppSettings;
using testing::TempRoot;

struct StoredRow {
  std::string value;
  std::string updated_at;
};

class SettingsRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Storage::open(DataPaths::make(temp_.path() / "root"), {.clock = clock_});
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage_.emplace(std::move(*opened));
  }

  std::vector<StoredRow> rows() {
    std::vector<StoredRow> out;
    auto connection = storage_->connection();
    EXPECT_TRUE(connection);
    auto statement = (*connection)->prepare("SELECT key, value, updated_at FROM settings");
    EXPECT_TRUE(statement);
    while (*statement->step()) {
      EXPECT_EQ(*row_get_string(statement->row(), "key"), "app_settings");
      out.push_back({*row_get_string(statement->row(), "value"),
                     *row_get_string(statement->row(), "updated_at")});
    }
    return out;
  }

  void store(std::string_view value) {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    auto statement =
        (*connection)
            ->prepare(
                "INSERT INTO settings (key, value, updated_at) VALUES ('app_settings', ?, "
                "'2026-01-01T00:00:00.000Z')");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind(1, value));
    ASSERT_TRUE(statement->run());
  }

  TempRoot temp_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  std::optional<Storage> storage_;
};

AppSettings with_body_limit(std::uint64_t bytes) {
  AppSettings settings;
  settings.capture.body_limit_bytes = bytes;
  return settings;
}

TEST_F(SettingsRowTest, EmptyDatabaseGivesDefaultsAndWritesNothing) {
  storage_->set_body_limit(4096);
  auto loaded = load_settings(*storage_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, AppSettings::defaults());
  EXPECT_EQ(storage_->body_limit(), 10485760u);
  EXPECT_TRUE(rows().empty());
}

TEST_F(SettingsRowTest, SaveThenLoadRoundTrips) {
  clock_->set(common::ManualClock::kDefaultStart + 1234567us);
  ASSERT_TRUE(save_settings(*storage_, AppSettings::defaults()));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value, shared_types::serialize_app_settings(AppSettings::defaults()));
  EXPECT_EQ(stored[0].updated_at, "2026-01-01T00:00:01.234Z");

  AppSettings second = with_body_limit(2097152);
  second.general.language = "de";
  clock_->advance(1s);
  ASSERT_TRUE(save_settings(*storage_, second));
  stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value, shared_types::serialize_app_settings(second));
  EXPECT_EQ(stored[0].updated_at, "2026-01-01T00:00:02.234Z");

  storage_->set_body_limit(1);
  auto loaded = load_settings(*storage_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, second);
  EXPECT_EQ(storage_->body_limit(), 2097152u);
}

struct StoredValueCase {
  const char* label;
  std::string value;
  StorageErrorKind kind;
  std::string message;  // the configuration message; empty for other kinds
};

std::ostream& operator<<(std::ostream& out, const StoredValueCase& c) {
  return out << c.label;
}

class StoredSettingsTest : public SettingsRowTest,
                           public ::testing::WithParamInterface<StoredValueCase> {};

TEST_P(StoredSettingsTest, UnreadableOrInvalidRowIsReportedAndKept) {
  const StoredValueCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(store(c.value));
  storage_->set_body_limit(2048);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = load_settings(*storage_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), c.kind);
    if (c.kind == StorageErrorKind::App) {
      ASSERT_TRUE(loaded.error().app_error());
      EXPECT_EQ(loaded.error().app_error()->kind(), shared_types::AppErrorKind::Configuration);
      EXPECT_EQ(loaded.error().app_error()->message(), c.message);
    }
  }
  EXPECT_EQ(storage_->body_limit(), 2048u);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].value, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoredSettingsTest,
    ::testing::Values(StoredValueCase{"VersionTwo", R"({"version":2})", StorageErrorKind::App,
                                      "unsupported settings version 2, expected 1"},
                      StoredValueCase{"LimitOutOfRange", R"({"capture":{"bodyLimitBytes":10}})",
                                      StorageErrorKind::App,
                                      "body capture limit must be between 1 KiB and 512 MiB"},
                      StoredValueCase{"NotJson", "not json", StorageErrorKind::Serialization, ""},
                      StoredValueCase{"NullMember", R"({"version":null})",
                                      StorageErrorKind::Serialization, ""}),
    [](const auto& param_info) { return param_info.param.label; });

TEST_F(SettingsRowTest, EmptyObjectLoadsTheDefaults) {
  ASSERT_NO_FATAL_FAILURE(store("{}"));
  storage_->set_body_limit(2048);
  auto loaded = load_settings(*storage_);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(*loaded, AppSettings::defaults());
  EXPECT_EQ(storage_->body_limit(), 10485760u);
}

TEST_F(SettingsRowTest, InvalidRecordIsNotSaved) {
  storage_->set_body_limit(4096);
  auto saved = save_settings(*storage_, with_body_limit(1023));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::App);
  ASSERT_TRUE(saved.error().app_error());
  EXPECT_EQ(saved.error().app_error()->message(),
            "body capture limit must be between 1 KiB and 512 MiB");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(storage_->body_limit(), 4096u);
}

TEST_F(SettingsRowTest, BodyLimitIsSeenByCopiesAndStatistics) {
  const Storage copy = *storage_;
  ASSERT_TRUE(save_settings(*storage_, with_body_limit(2097152)));
  EXPECT_EQ(copy.body_limit(), 2097152u);
  auto reported = stats(copy);
  ASSERT_TRUE(reported) << reported.error().to_string();
  EXPECT_EQ(reported->capture_limit_bytes, 2097152u);

  {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->exec("UPDATE settings SET value = '{}'"));
  }
  ASSERT_TRUE(load_settings(copy));
  EXPECT_EQ(storage_->body_limit(), 10485760u);
}

TEST_F(SettingsRowTest, FailedWriteLeavesTheCell) {
  storage_->set_body_limit(4096);
  {
    auto connection = storage_->connection();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->exec("DROP TABLE settings"));
  }
  auto saved = save_settings(*storage_, with_body_limit(2097152));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::Database);
  EXPECT_EQ(storage_->body_limit(), 4096u);
}

}  // namespace
}  // namespace tamberlow::traffic_storage
