#pragma once

// Stores as an earlier version left them, for the tests of what the first open builds.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/traffic_storage/list_counts.hpp"
#include "tamberlow/traffic_storage/sqlite.hpp"
#include "tamberlow/traffic_storage/storage.hpp"

namespace tamberlow::traffic_storage::testing {

// A store at `paths` holding `rows` GET exchanges (paths "/1", "/2", …) of one session, taken back
// to before the list's tables were built.
inline ::testing::AssertionResult seed_store_without_list_tables(const DataPaths& paths,
                                                                 std::uint64_t rows) {
  {
    auto storage = Storage::open(paths);
    if (!storage) return ::testing::AssertionFailure() << storage.error().to_string();
    auto session = storage->create_session("capture");
    if (!session) return ::testing::AssertionFailure() << session.error().to_string();
    for (std::uint64_t i = 1; i <= rows; ++i) {
      traffic_model::RequestRecord request;
      request.method = "GET";
      request.scheme = "http";
      request.host = "example.test";
      request.port = 80;
      request.path = "/" + std::to_string(i);
      request.http_version = "HTTP/1.1";
      auto saved = storage->save_exchange(traffic_model::TrafficExchange::create(
          session->id, i, request, common::ManualClock::kDefaultStart));
      if (!saved) return ::testing::AssertionFailure() << saved.error().to_string();
    }
  }
  auto db = sql::Connection::open({.file = paths.database_file()});
  if (!db) return ::testing::AssertionFailure() << db.error().to_string();
  auto done = (*db)->exec(kWithoutListTablesSql);
  if (!done) return ::testing::AssertionFailure() << done.error().to_string();
  return ::testing::AssertionSuccess();
}

}  // namespace tamberlow::traffic_storage::testing
