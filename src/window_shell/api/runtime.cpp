#include "tamberlow/window_shell/runtime.hpp"

#include <algorithm>

namespace tamberlow::window_shell {

AsyncRuntime::AsyncRuntime()
    : work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          context_.get_executor())) {
  const unsigned count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { context_.run(); });
}

AsyncRuntime::~AsyncRuntime() {
  stop();
}

boost::asio::any_io_executor AsyncRuntime::executor() {
  return context_.get_executor();
}

void AsyncRuntime::stop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace tamberlow::window_shell
