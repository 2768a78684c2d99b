#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tamberlow/proxy_core/engine.hpp"

namespace tamberlow::proxy_core {
namespace {

TEST(SharedValue, ConcurrentEditsThroughUpdateAllSurvive) {
  SharedValue<std::vector<int>> value;
  constexpr int kEdits = 2000;
  auto editor = [&](int base) {
    for (int i = 0; i < kEdits; ++i)
      value.update([&](std::vector<int>& v) { v.push_back(base + i); });
  };
  std::thread a(editor, 0);
  std::thread b(editor, kEdits);
  a.join();
  b.join();
  auto edited = value.snapshot();
  EXPECT_EQ(edited.size(), 2u * kEdits);
  std::sort(edited.begin(), edited.end());
  for (int i = 0; i < 2 * kEdits; ++i) ASSERT_EQ(edited[static_cast<size_t>(i)], i);
  EXPECT_EQ(value.update([](std::vector<int>& v) { return v.size(); }), 2u * kEdits);
}

}  // namespace
}  // namespace tamberlow::proxy_core
