#include "tamberlow/common/blocking_pool.hpp"

namespace tamberlow::common {

BlockingPool::BlockingPool(size_t threads) : threads_(threads) {}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Runs what was accepted first; its results reach the awaiting coroutines' executors.
  threads_.stop();
}

}  // namespace tamberlow::common
