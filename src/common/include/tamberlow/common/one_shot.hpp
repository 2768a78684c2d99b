#pragma once

// A channel that carries at most one value from one task to another, across threads.
//
// Either side may end it early: the sender by dropping it unsent (the receiver then sees no
// value), the receiver by going away (a later send reports that nobody took the value). The
// shared `OneShot` serves tasks that both hold it; `make_one_shot` gives a sending and a
// receiving handle that end their side when destroyed.
//
// Waiting and taking are apart (`wait`, then `try_receive`), so a task that races the wait against
// a timer can look once more after the timer won and still find a value sent at that moment:
// a sent value stays in the channel until it is taken. (Asio's channels hand a value to the
// waiting operation itself, where a lost race drops it.)

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamberlow::common {

template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  // Waiters still pending wake as if the channel had been abandoned.
  ~OneShot() { abandon(); }

  // Hands the value over; false when a value was sent already or the channel was abandoned, and
  // the value is then dropped.
  bool send(T value) {
    std::vector<Wake> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->phase != Phase::Open) return false;
      state_->phase = Phase::Sent;
      state_->value = std::move(value);
      woken = state_->take_waiters();
    }
    for (auto& wake : woken) wake();
    return true;
  }

  // Ends the channel unless a value was sent: waits end, later sends fail. True when the channel
  // is abandoned; false when a value had been sent (it stays receivable).
  bool abandon() {
    std::vector<Wake> woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->phase == Phase::Sent) return false;
      if (state_->phase == Phase::Abandoned) return true;
      state_->phase = Phase::Abandoned;
      woken = state_->take_waiters();
    }
    for (auto& wake : woken) wake();
    return true;
  }

  bool sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->phase == Phase::Sent;
  }

  // Resumes, on the awaiting task's executor, once a value was sent or the channel abandoned;
  // takes nothing. Honours per-operation cancellation of the awaiting task: a cancelled wait
  // simply ends.
  boost::asio::awaitable<void> wait() {
    auto token = boost::asio::use_awaitable;
    // Named first: g++ 12 frees a temporary with a non-trivial member inside co_await twice.
    WaitInitiation initiation{state_};
    co_await boost::asio::async_initiate<decltype(token), void()>(std::move(initiation), token);
  }

  // The value when it was sent and not taken yet; never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

  // The value, or nothing once the channel is abandoned or the wait cancelled (a value sent
  // after a cancelled receive stays receivable).
  boost::asio::awaitable<std::optional<T>> receive() {
    co_await wait();
    co_return try_receive();
  }

 private:
  enum class Phase { Open, Sent, Abandoned };
  using Wake = std::move_only_function<void()>;

  struct State {
    std::mutex mutex;
    Phase phase = Phase::Open;
    std::optional<T> value;
    std::uint64_t next_waiter = 0;
    std::map<std::uint64_t, Wake> waiters;

    std::vector<Wake> take_waiters() {
      std::vector<Wake> out;
      for (auto& [id, wake] : waiters) out.push_back(std::move(wake));
      waiters.clear();
      return out;
    }

    void cancel(std::uint64_t id) {
      Wake wake;
      {
        std::lock_guard lock(mutex);
        auto it = waiters.find(id);
        // Already woken: its resumption is on its way.
        if (it == waiters.end()) return;
        wake = std::move(it->second);
        waiters.erase(it);
      }
      wake();
    }
  };

  struct WaitInitiation {
    std::shared_ptr<State> state;

    template <class Handler>
    void operator()(Handler&& handler) const {
      auto executor = boost::asio::get_associated_executor(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      // The slot is cleared on the waiter's executor, where cancellation is also emitted, before
      // the handler runs; so a late cancellation never reaches a finished wait.
      Wake wake = [executor, slot, h = std::forward<Handler>(handler)]() mutable {
        boost::asio::post(executor, [slot, h = std::move(h)]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(h)();
        });
      };
      std::unique_lock lock(state->mutex);
      if (state->phase != Phase::Open) {
        lock.unlock();
        wake();
        return;
      }
      const auto id = state->next_waiter++;
      if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr(state), id](boost::asio::cancellation_type) {
          if (auto s = weak.lock()) s->cancel(id);
        });
      }
      state->waiters.emplace(id, std::move(wake));
    }
  };

  std::shared_ptr<State> state_;
};

// The sending side; destroyed unsent, it abandons the channel.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShot<T>> channel) : channel_(std::move(channel)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      end();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneShotSender() { end(); }

  // False when the receiver is gone (or this handle sent or was moved from already).
  bool send(T value) {
    auto channel = std::move(channel_);
    return channel && channel->send(std::move(value));
  }

 private:
  void end() {
    if (channel_) channel_->abandon();
  }

  std::shared_ptr<OneShot<T>> channel_;
};

// The receiving side; destroyed, it abandons the channel so that a later send fails.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShot<T>> channel) : channel_(std::move(channel)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      end();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~OneShotReceiver() { end(); }

  boost::asio::awaitable<void> wait() {
    auto channel = channel_;
    co_await channel->wait();
  }
  std::optional<T> try_receive() { return channel_->try_receive(); }
  boost::asio::awaitable<std::optional<T>> receive() {
    auto channel = channel_;
    co_return co_await channel->receive();
  }

 private:
  void end() {
    if (channel_) channel_->abandon();
  }

  std::shared_ptr<OneShot<T>> channel_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto channel = std::make_shared<OneShot<T>>();
  return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}

}  // namespace tamberlow::common
