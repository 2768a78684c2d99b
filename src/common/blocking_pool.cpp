#include "tamberlow/common/blocking_pool.hpp"

#include <algorithm>

namespace tamberlow::common {

BlockingPool::BlockingPool(size_t threads) : pool_(std::max<size_t>(threads, 1)) {}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Without a prior thread_pool::stop, join waits for every queued task to run.
  std::call_once(joined_, [this] { pool_.join(); });
}

}  // namespace tamberlow::common
