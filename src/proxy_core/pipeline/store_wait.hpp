#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "tamberlow/common/task_outcome.hpp"

namespace tamberlow::proxy_core::detail {

// Awaits a store operation that tells its outcome on one of the store's threads: `start(done)`
// hands `done` to the store, which calls it once. The coroutine resumes on its own executor with
// the outcome, and no thread waits for the store meanwhile.
template <class Result, class Start>
boost::asio::awaitable<Result> await_store(Start start) {
  auto initiation = [start = std::move(start)](auto handler) mutable {
    auto work = common::task_work_guard(handler);
    // The store keeps its callbacks as copyable functions; the coroutine's handler only moves.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    start([held, work](Result result) {
      boost::asio::post(work.get_executor(), [held, result = std::move(result)]() mutable {
        std::move (*held)(std::move(result));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result)>(std::move(initiation),
                                                               boost::asio::use_awaitable);
}

}  // namespace tamberlow::proxy_core::detail
