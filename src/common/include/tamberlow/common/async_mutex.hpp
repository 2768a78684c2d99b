#pragma once

// Locks for coroutines that may be held across suspension points: a waiter suspends instead of
// blocking its thread, and the lock passes to waiters in arrival order. A std::mutex or
// std::shared_mutex held across a co_await would block a runtime thread instead.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace tamberlow::common {

// Suspends the caller; `enqueue` gets the resumption (which posts to the caller's executor) and
// either runs it at once or keeps it for later. What the waiter waits for is checked again after
// it resumes, so a resumption may also be a plain wake-up.
template <class Enqueue>
boost::asio::awaitable<void> suspend_until(Enqueue enqueue) {
  namespace asio = boost::asio;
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

class AsyncMutex {
 public:
  // Releases the mutex when destroyed.
  class Lock {
   public:
    explicit Lock(AsyncMutex& mutex) : mutex_(&mutex) {}
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncMutex* mutex_;
  };

  // Resumes on the caller's executor once the mutex is the caller's.
  boost::asio::awaitable<void> lock();
  bool try_lock();
  void unlock();
  boost::asio::awaitable<Lock> acquire();
  // Callers queued behind the holder now; for tests that must see a caller wait.
  std::size_t waiting();

 private:
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::move_only_function<void()>> waiters_;
};

// Many readers or one writer. Arrival order holds across both kinds: a reader that comes after a
// waiting writer waits behind it, so writers are never starved.
class AsyncSharedMutex {
 public:
  class Lock {
   public:
    explicit Lock(AsyncSharedMutex& mutex) : mutex_(&mutex) {}
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (mutex_) mutex_->unlock();
    }

   private:
    AsyncSharedMutex* mutex_;
  };
  class SharedLock {
   public:
    explicit SharedLock(AsyncSharedMutex& mutex) : mutex_(&mutex) {}
    SharedLock(SharedLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    SharedLock& operator=(SharedLock&&) = delete;
    ~SharedLock() {
      if (mutex_) mutex_->unlock_shared();
    }

   private:
    AsyncSharedMutex* mutex_;
  };

  boost::asio::awaitable<void> lock();
  void unlock();
  boost::asio::awaitable<void> lock_shared();
  void unlock_shared();
  boost::asio::awaitable<Lock> acquire();
  boost::asio::awaitable<SharedLock> acquire_shared();

 private:
  struct Waiter {
    bool exclusive;
    std::move_only_function<void()> resume;
  };
  // Hands the lock to the waiters at the front that can have it now; called with mutex_ held,
  // returns what to resume after releasing it.
  std::vector<std::move_only_function<void()>> admit();

  std::mutex mutex_;
  bool writer_ = false;
  std::size_t readers_ = 0;
  std::deque<Waiter> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Lock lock_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Guard> lock() {
    AsyncMutex::Lock held = co_await mutex_.acquire();
    co_return Guard(std::move(held), value_);
  }
  std::size_t waiting() { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// A value behind an AsyncSharedMutex: read() shares it, write() has it alone.
template <class T>
class AsyncRwLocked {
 public:
  class ReadGuard {
   public:
    ReadGuard(AsyncSharedMutex::SharedLock lock, const T& value)
        : lock_(std::move(lock)), value_(&value) {}
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    AsyncSharedMutex::SharedLock lock_;
    const T* value_;
  };
  class WriteGuard {
   public:
    WriteGuard(AsyncSharedMutex::Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncSharedMutex::Lock lock_;
    T* value_;
  };

  AsyncRwLocked() = default;
  explicit AsyncRwLocked(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<ReadGuard> read() {
    AsyncSharedMutex::SharedLock held = co_await mutex_.acquire_shared();
    co_return ReadGuard(std::move(held), value_);
  }
  boost::asio::awaitable<WriteGuard> write() {
    AsyncSharedMutex::Lock held = co_await mutex_.acquire();
    co_return WriteGuard(std::move(held), value_);
  }

 private:
  AsyncSharedMutex mutex_;
  T value_{};
};

}  // namespace tamberlow::common
