#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tamberlow/common/elastic_threads.hpp"
#include "tamberlow/common/task_outcome.hpp"

namespace tamberlow::common {

// Threads for blocking work (the store, files) so it never runs on an I/O thread. An awaiting
// coroutine resumes on its own executor with the task's result; an exception thrown by the task
// is rethrown there, as is the "blocking pool is stopped" error for work offered after stop().
// Threads start as work needs them and end after a spell without work (`ElasticThreads`), so an
// idle pool holds none.
class BlockingPool {
 public:
  // Up to `threads` threads run at once (at least one, whatever `threads` says).
  explicit BlockingPool(size_t threads);
  // Stops the pool (see stop()).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on a pool thread. With g++ 12, give a task whose captures are not trivial (owning
  // values, not references) a name before the co_await: `auto task = [p = std::move(p)] {...};
  // co_await pool.run(std::move(task));`, as a temporary there is destroyed twice.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> run(F f);

  // Refuses new work, then blocks until the work already accepted has finished and its results
  // have been handed to the awaiting coroutines' executors. Safe to call more than once.
  void stop();

 private:
  template <class F>
  struct Initiation {
    using Value = TaskValue<std::invoke_result_t<F>>;
    BlockingPool* pool;
    F f;

    template <class Handler>
    void operator()(Handler&& handler) {
      auto work = task_work_guard(handler);
      std::lock_guard lock(pool->mutex_);
      if (pool->stopped_) {
        TaskOutcome<Value> refused;
        refused.error = std::make_exception_ptr(std::runtime_error("blocking pool is stopped"));
        deliver_task_outcome(std::move(work), std::forward<Handler>(handler), std::move(refused));
        return;
      }
      // The task is destroyed before its result is handed over, so nothing it owns outlives
      // the await on the pool's thread.
      pool->threads_.post([task = std::optional<F>(std::move(f)),
                           h = std::forward<Handler>(handler), work = std::move(work)]() mutable {
        auto outcome = invoke_task<Value>(std::move(*task));
        task.reset();
        deliver_task_outcome(std::move(work), std::move(h), std::move(outcome));
      });
    }
  };

  ElasticThreads threads_;
  // Held while work is offered, so that none reaches the threads after stop() began.
  std::mutex mutex_;
  bool stopped_ = false;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F f) {
  using Result = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<Result>, "a blocking task returns a value");
  // Named, not built inside the co_await: g++ 12 frees such temporaries twice.
  Initiation<F> initiation{this, std::move(f)};
  co_return co_await await_task<Result>(std::move(initiation));
}

}  // namespace tamberlow::common
