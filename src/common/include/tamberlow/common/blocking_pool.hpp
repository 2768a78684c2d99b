#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tamberlow::common {

// Threads for blocking work (the store, files) so it never runs on an I/O thread. An awaiting
// coroutine resumes on its own executor with the task's result; an exception thrown by the task
// is rethrown there, as is the "blocking pool is stopped" error for work offered after stop().
class BlockingPool {
 public:
  // At least one thread is started, whatever `threads` says.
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
  template <class Value>
  struct Outcome {
    std::exception_ptr error;
    std::optional<Value> value;
  };

  template <class F, class Value>
  struct Initiation {
    BlockingPool* pool;
    F f;

    template <class Handler>
    void operator()(Handler&& handler) {
      auto work = boost::asio::make_work_guard(
          boost::asio::get_associated_executor(handler, boost::asio::system_executor{}));
      std::lock_guard lock(pool->mutex_);
      if (pool->stopped_) {
        Outcome<Value> refused;
        refused.error = std::make_exception_ptr(std::runtime_error("blocking pool is stopped"));
        deliver(std::move(work), std::forward<Handler>(handler), std::move(refused));
        return;
      }
      // The task is destroyed before its result is handed over, so nothing it owns outlives
      // the await on the pool's thread.
      boost::asio::post(pool->pool_,
                        [task = std::optional<F>(std::move(f)), h = std::forward<Handler>(handler),
                         work = std::move(work)]() mutable {
                          Outcome<Value> outcome;
                          try {
                            if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                              std::move (*task)();
                              outcome.value.emplace();
                            } else {
                              outcome.value.emplace(std::move(*task)());
                            }
                          } catch (...) {
                            outcome.error = std::current_exception();
                          }
                          task.reset();
                          deliver(std::move(work), std::move(h), std::move(outcome));
                        });
    }

    template <class Work, class Handler>
    static void deliver(Work work, Handler&& handler, Outcome<Value> outcome) {
      auto executor = work.get_executor();
      boost::asio::post(executor,
                        [h = std::forward<Handler>(handler), o = std::move(outcome)]() mutable {
                          std::move(h)(std::move(o));
                        });
    }
  };

  boost::asio::thread_pool pool_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::once_flag joined_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F f) {
  using Result = std::invoke_result_t<F>;
  static_assert(!std::is_reference_v<Result>, "a blocking task returns a value");
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

  // Named, not built inside the co_await: g++ 12 frees such temporaries twice.
  Initiation<F, Value> initiation{this, std::move(f)};
  Outcome<Value> outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(Outcome<Value>)>(std::move(initiation),
                                                                 boost::asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

}  // namespace tamberlow::common
