#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace tamberlow::window_shell {

// The shell's multi-thread async runtime: one io_context run by one thread per core (at least
// two). Commands and background tasks run here; blocking work belongs on common::BlockingPool.
class AsyncRuntime {
 public:
  AsyncRuntime();
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  boost::asio::any_io_executor executor();

  // Runs `task` on the runtime and waits for its result on the calling thread, which must not be
  // one of the runtime's own threads. An exception of the task is rethrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(context_, std::move(task), boost::asio::use_future).get();
  }

  // Stops accepting work and joins the threads; idempotent.
  void stop();

 private:
  boost::asio::io_context context_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tamberlow::window_shell
