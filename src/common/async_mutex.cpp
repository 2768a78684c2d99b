#include "tamberlow/common/async_mutex.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamberlow::common {
namespace {

namespace asio = boost::asio;

// Suspends the caller; `enqueue` gets the resumption (which posts to the caller's executor) and
// either runs it at once or keeps it for later.
template <class Enqueue>
asio::awaitable<void> suspend(Enqueue enqueue) {
  auto initiation = [&enqueue](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    enqueue(
        std::move_only_function<void()>([h = std::move(handler), w = std::move(work)]() mutable {
          auto executor = w.get_executor();
          asio::post(executor, std::move(h));
        }));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation,
                                                                        asio::use_awaitable);
}

}  // namespace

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
  co_await suspend(std::move(enqueue));
}

bool AsyncMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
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
  co_await suspend(std::move(enqueue));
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
  co_await suspend(std::move(enqueue));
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
