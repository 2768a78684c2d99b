#pragma once

// The threads that run user scripts. Each thread owns one JavaScript engine, made on that thread
// and torn down there; a script never runs on an I/O thread. A whole chain or test run is one
// task, so a request costs one hop onto the pool and one back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tamberlow/common/task_outcome.hpp"

namespace tamberlow::scripting {

// The limits of one run. The three counted limits are fixed; the time budget is ours, so that a
// script stuck inside a built-in (a catastrophic regular expression, a sort) ends too.
inline constexpr unsigned kRecursionLimit = 64;
inline constexpr unsigned kLoopIterationLimit = 100000;
inline constexpr std::size_t kStackSizeLimit = 32768;
inline constexpr std::chrono::milliseconds kDefaultTimeBudget{5000};
// Garbage-collected heap of one engine; long strings and typed arrays live outside it.
inline constexpr std::size_t kHeapLimitBytes = std::size_t{256} << 20;

// One thread's JavaScript engine. Only a ScriptPool makes engines, and an engine is used only on
// its own thread, inside a task of that pool.
class ScriptEngine {
 public:
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  // Evaluates `source` as a classic script in a fresh global under the run limits and gives its
  // completion value converted to a string, or the engine's display text of the error (a
  // reached limit as "RuntimeLimitError: reached the maximum ... on this execution").
  std::expected<std::string, std::string> evaluate(std::string_view source);
  // The same, where `code` (a part of `source`) is the only code in it that may loop: the rest
  // is the caller's own loop-free text. Only the cost of a run depends on it: loops are counted
  // in frames that may loop, and a frame of the rest is not stepped.
  std::expected<std::string, std::string> evaluate(std::string_view source, std::string_view code);

  // Bytes of the engine's garbage-collected heap, for diagnostics.
  std::size_t gc_heap_bytes() const;

  // Impl is defined by the pool's implementation alone, so only the pool can make an engine.
  struct Impl;
  explicit ScriptEngine(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class ScriptPool {
 public:
  struct Options {
    // 0: one thread per hardware thread.
    std::size_t threads = 0;
    std::chrono::milliseconds time_budget = kDefaultTimeBudget;
  };

  // Starts the threads and makes their engines; throws std::runtime_error when an engine cannot
  // be made. The engine library is set up on first use and shut down at process exit, so every
  // pool must be destroyed before then.
  explicit ScriptPool(Options options);
  // Finishes the tasks already queued, then tears the engines down, each on its own thread.
  ~ScriptPool();
  // What the destructor does, for an owner that ends before every holder of the pool lets go
  // (the application at exit). Tasks submitted afterwards are dropped unrun. Idempotent.
  void stop();
  ScriptPool(const ScriptPool&) = delete;
  ScriptPool& operator=(const ScriptPool&) = delete;

  std::size_t threads() const;
  // Tasks running at this moment, for diagnostics (and tests that wait for a run to start).
  std::size_t running() const;

  // Runs `f(engine)` on a pool thread; the awaiting coroutine resumes on its own executor with
  // the result, or with the exception `f` threw. With g++ 12, name a task that owns values
  // before the co_await (`auto task = ...; co_await pool.run(std::move(task));`).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F, ScriptEngine&>> run(F f);

  // Runs `f(engine)` on a pool thread and blocks the caller until it has finished.
  template <class F>
  std::invoke_result_t<F, ScriptEngine&> call(F f);

  using Task = std::move_only_function<void(ScriptEngine&)>;
  // Queues a task; it must not throw.
  void submit(Task task);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;

  template <class F>
  struct Initiation {
    using Value = common::TaskValue<std::invoke_result_t<F, ScriptEngine&>>;
    ScriptPool* pool;
    F f;

    template <class Handler>
    void operator()(Handler&& handler) {
      auto work = common::task_work_guard(handler);
      pool->submit([task = std::optional<F>(std::move(f)), h = std::forward<Handler>(handler),
                    work = std::move(work)](ScriptEngine& engine) mutable {
        auto outcome = common::invoke_task<Value>(*task, engine);
        task.reset();
        common::deliver_task_outcome(std::move(work), std::move(h), std::move(outcome));
      });
    }
  };
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F, ScriptEngine&>> ScriptPool::run(F f) {
  using Result = std::invoke_result_t<F, ScriptEngine&>;
  static_assert(!std::is_reference_v<Result>, "a script task returns a value");
  // Named, not built inside the co_await: g++ 12 frees such temporaries twice.
  Initiation<F> initiation{this, std::move(f)};
  co_return co_await common::await_task<Result>(std::move(initiation));
}

template <class F>
std::invoke_result_t<F, ScriptEngine&> ScriptPool::call(F f) {
  using Result = std::invoke_result_t<F, ScriptEngine&>;
  using Value = common::TaskValue<Result>;
  std::promise<common::TaskOutcome<Value>> done;
  auto result = done.get_future();
  submit(
      [&f, &done](ScriptEngine& engine) { done.set_value(common::invoke_task<Value>(f, engine)); });
  auto outcome = result.get();
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<Result>) return std::move(*outcome.value);
}

}  // namespace tamberlow::scripting
