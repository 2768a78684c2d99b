#include "tamberlow/proxy_core/deadline.hpp"

namespace tamberlow::proxy_core {

ScopedDeadline::ScopedDeadline(const boost::asio::any_io_executor& executor,
                               std::chrono::steady_clock::duration after,
                               std::function<void()> action)
    : state_(std::make_shared<State>(State{std::move(action)})), timer_(executor, after) {
  timer_.async_wait([state = state_](boost::system::error_code ec) {
    if (ec || !state->action) return;
    state->expired = true;
    auto due = std::move(state->action);
    state->action = nullptr;
    due();
  });
}

ScopedDeadline::~ScopedDeadline() {
  disarm();
}

void ScopedDeadline::disarm() {
  state_->action = nullptr;
  timer_.cancel();
}

}  // namespace tamberlow::proxy_core
