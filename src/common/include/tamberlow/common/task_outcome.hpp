#pragma once

// What a task run on another thread hands back to the coroutine that awaits it: the task's value
// or the exception it threw, delivered on the awaiting coroutine's own executor.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tamberlow::common {

// A task's result type as an outcome holds it: void becomes std::monostate.
template <class Result>
using TaskValue = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

template <class Value>
struct TaskOutcome {
  std::exception_ptr error;
  std::optional<Value> value;
};

// Calls `f(args...)` and keeps what it returned or threw.
template <class Value, class F, class... Args>
TaskOutcome<Value> invoke_task(F&& f, Args&&... args) {
  TaskOutcome<Value> outcome;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Args...>>) {
      std::invoke(std::forward<F>(f), std::forward<Args>(args)...);
      outcome.value.emplace();
    } else {
      outcome.value.emplace(std::invoke(std::forward<F>(f), std::forward<Args>(args)...));
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

// The awaiting coroutine's executor, kept busy until the outcome has been handed to it.
template <class Handler>
auto task_work_guard(const Handler& handler) {
  return boost::asio::make_work_guard(
      boost::asio::get_associated_executor(handler, boost::asio::system_executor{}));
}

// Hands `outcome` to `handler` on the executor that `work` keeps.
template <class Work, class Handler, class Value>
void deliver_task_outcome(Work work, Handler&& handler, TaskOutcome<Value> outcome) {
  auto executor = work.get_executor();
  boost::asio::post(executor, [h = std::forward<Handler>(handler),
                               o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
}

// Awaits `initiation`, which completes with a TaskOutcome<TaskValue<Result>>, and gives the
// task's value or rethrows its exception.
template <class Result, class Initiation>
boost::asio::awaitable<Result> await_task(Initiation initiation) {
  using Value = TaskValue<Result>;
  TaskOutcome<Value> outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(TaskOutcome<Value>)>(std::move(initiation),
                                                                     boost::asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

}  // namespace tamberlow::common
