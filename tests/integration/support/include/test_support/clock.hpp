#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "tamberlow/common/clock.hpp"

namespace tamberlow::test_support {

// True once `count` coroutines sleep on `clock`, under a generous bound. A pause or hold is
// listed a moment before its deadline starts: advancing the clock in between would miss it.
inline bool sleepers_reach(const common::ManualClock& clock, std::size_t count) {
  for (int i = 0; i < 3000; ++i) {
    if (clock.sleeper_count() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tamberlow::test_support
