#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tamberlow/traffic_storage/pool.hpp"

namespace tamberlow::traffic_storage::testing {

// Every pooled connection taken and held inside a read, as long list searches hold them.
struct HeldReaders {
  std::vector<PooledConnection> connections;
  std::vector<sql::Statement> reads;

  template <class Acquire>
  void hold(Acquire acquire, const std::string& table, int count = 5) {
    for (int i = 0; i < count; ++i) {
      auto connection = acquire();
      ASSERT_TRUE(connection);
      connections.push_back(std::move(*connection));
      ASSERT_TRUE(connections.back()->exec("BEGIN"));
      auto read = connections.back()->prepare("SELECT count(*) FROM " + table);
      ASSERT_TRUE(read);
      reads.push_back(std::move(*read));
      ASSERT_TRUE(reads.back().step());
    }
  }

  void release() {
    reads.clear();
    connections.clear();
  }
};

}  // namespace tamberlow::traffic_storage::testing
