#include "tamberlow/common/clock.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tamberlow::common {

namespace asio = boost::asio;
using boost::system::error_code;

Clock::~Clock() = default;

Timestamp SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::chrono::steady_clock::time_point SystemClock::steady_now() const {
  return std::chrono::steady_clock::now();
}

asio::awaitable<void> SystemClock::sleep_for(std::chrono::nanoseconds duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(duration);
  auto token = asio::as_tuple(asio::use_awaitable);
  // Expiry and cancellation both simply end the sleep.
  auto [ec] = co_await timer.async_wait(token);
  (void)ec;
}

struct ManualClock::State {
  using Completion = std::move_only_function<void(error_code)>;
  // Ordered by deadline, then by a running number so equal deadlines keep arrival order.
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  mutable std::mutex mutex;
  Timestamp wall;
  std::chrono::steady_clock::time_point steady;
  uint64_t next_id = 0;
  std::map<Key, Completion> sleepers;

  void cancel(Key key) {
    Completion completion;
    {
      std::lock_guard lock(mutex);
      auto it = sleepers.find(key);
      // Already woken by advance: its completion is on its way.
      if (it == sleepers.end()) return;
      completion = std::move(it->second);
      sleepers.erase(it);
    }
    completion(asio::error::operation_aborted);
  }
};

namespace {

// Starts one sleep: registers the handler under its deadline, or completes it at once when the
// deadline has already passed.
struct SleepInitiation {
  std::shared_ptr<ManualClock::State> state;
  std::chrono::nanoseconds duration;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The slot is cleared on the sleeper's executor, where cancellation is also emitted, before
    // the handler runs; so a late cancellation never reaches a finished sleep.
    ManualClock::State::Completion completion =
        [executor, slot, h = std::forward<Handler>(handler)](error_code ec) mutable {
          asio::post(executor, [slot, h = std::move(h), ec]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };

    std::unique_lock lock(state->mutex);
    auto deadline = state->steady + std::max(duration, std::chrono::nanoseconds::zero());
    if (deadline <= state->steady) {
      lock.unlock();
      completion(error_code{});
      return;
    }
    ManualClock::State::Key key{deadline, state->next_id++};
    // Installed before the sleeper becomes visible to advance on other threads.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr(state), key](asio::cancellation_type) {
        if (auto s = weak.lock()) s->cancel(key);
      });
    }
    state->sleepers.emplace(key, std::move(completion));
  }
};

}  // namespace

ManualClock::ManualClock(Timestamp start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  // Any fixed origin serves; the steady value only has to move forward with advance.
  state_->steady = std::chrono::steady_clock::time_point{} + std::chrono::hours{24};
}

ManualClock::~ManualClock() {
  std::map<State::Key, State::Completion> pending;
  {
    std::lock_guard lock(state_->mutex);
    pending.swap(state_->sleepers);
  }
  for (auto& [key, completion] : pending) completion(asio::error::operation_aborted);
}

Timestamp ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

asio::awaitable<void> ManualClock::sleep_for(std::chrono::nanoseconds duration) {
  SleepInitiation initiation{state_, duration};
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      std::move(initiation), token);
  (void)ec;
}

void ManualClock::set(Timestamp now) {
  std::lock_guard lock(state_->mutex);
  state_->wall = now;
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
  duration = std::max(duration, std::chrono::nanoseconds::zero());
  std::vector<State::Completion> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->wall += duration;
    state_->steady += duration;
    auto end = state_->sleepers.upper_bound({state_->steady, UINT64_MAX});
    for (auto it = state_->sleepers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    state_->sleepers.erase(state_->sleepers.begin(), end);
  }
  for (auto& completion : due) completion(error_code{});
}

size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

}  // namespace tamberlow::common
