#pragma once

// A deadline for I/O a coroutine waits on: when it passes, its action runs once (typically a
// close that ends every wait under it). The action runs only while the deadline is armed. A timer
// completion that was already queued when the wait ended, or when the waiting frame was destroyed,
// finds it disarmed and does nothing, so an action that points into the frame never runs after the
// frame is gone. Use it from the executor it was made on (a connection's loop or strand).

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tamberlow::proxy_core {

class ScopedDeadline {
 public:
  ScopedDeadline(const boost::asio::any_io_executor& executor,
                 std::chrono::steady_clock::duration after, std::function<void()> action);
  ~ScopedDeadline();
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

  // From now on the action never runs.
  void disarm();
  // Whether the action ran.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    std::function<void()> action;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  boost::asio::steady_timer timer_;
};

}  // namespace tamberlow::proxy_core
