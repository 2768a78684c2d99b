#include "tamberlow/common/async_mutex.hpp"

namespace tamberlow::common {

namespace asio = boost::asio;

asio::awaitable<void> AsyncMutex::lock() {
  // Named: g++ 12 frees a capturing lambda built inside a co_await expression twice.
  auto enqueue = [this](std::move_only_function<void()> resume) {
    std::unique_lock guard(mutex_);
    if (!locked_) {
      locked_ = true;
      guard.unlock();
      resume();
      return;
    }
    waiters_.push_back(std::move(resume));
  };
  co_await suspend_until(std::move(enqueue));
}

bool AsyncMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

std::size_t AsyncMutex::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::move_only_function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Ownership passes straight to the next waiter: the lock never looks free in between.
  next();
}

asio::awaitable<AsyncMutex::Lock> AsyncMutex::acquire() {
  co_await lock();
  co_return Lock(*this);
}

asio::awaitable<void> AsyncSharedMutex::lock() {
  // Named: g++ 12 frees a capturing lambda built inside a co_await expression twice.
  auto enqueue = [this](std::move_only_function<void()> resume) {
    std::unique_lock guard(mutex_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      guard.unlock();
      resume();
      return;
    }
    waiters_.push_back(Waiter{true, std::move(resume)});
  };
  co_await suspend_until(std::move(enqueue));
}

asio::awaitable<void> AsyncSharedMutex::lock_shared() {
  // Named: g++ 12 frees a capturing lambda built inside a co_await expression twice.
  auto enqueue = [this](std::move_only_function<void()> resume) {
    std::unique_lock guard(mutex_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      guard.unlock();
      resume();
      return;
    }
    waiters_.push_back(Waiter{false, std::move(resume)});
  };
  co_await suspend_until(std::move(enqueue));
}

std::vector<std::move_only_function<void()>> AsyncSharedMutex::admit() {
  std::vector<std::move_only_function<void()>> admitted;
  while (!waiters_.empty() && !writer_) {
    Waiter& front = waiters_.front();
    if (front.exclusive) {
      if (readers_ != 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    admitted.push_back(std::move(front.resume));
    waiters_.pop_front();
  }
  return admitted;
}

void AsyncSharedMutex::unlock() {
  std::vector<std::move_only_function<void()>> next;
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
    next = admit();
  }
  for (auto& resume : next) resume();
}

void AsyncSharedMutex::unlock_shared() {
  std::vector<std::move_only_function<void()>> next;
  {
    std::lock_guard guard(mutex_);
    --readers_;
    next = admit();
  }
  for (auto& resume : next) resume();
}

asio::awaitable<AsyncSharedMutex::Lock> AsyncSharedMutex::acquire() {
  co_await lock();
  co_return Lock(*this);
}

asio::awaitable<AsyncSharedMutex::SharedLock> AsyncSharedMutex::acquire_shared() {
  co_await lock_shared();
  co_return SharedLock(*this);
}

}  // namespace tamberlow::common
