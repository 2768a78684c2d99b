#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "tamberlow/common/clock.hpp"
#include "tamberlow/shared_types/settings.hpp"

namespace tamberlow::proxy_core {

// The one throttle setting shared by the application state, the engine and every throttled
// connection. Whoever saves new settings stores them here; every connection reads them at each
// decision, so a change reaches open connections at their next chunk.
class SharedThrottle {
 public:
  SharedThrottle() = default;
  explicit SharedThrottle(const shared_types::NetworkSettings& settings)
      : settings_(settings), enabled_(settings.enabled) {}

  void store(const shared_types::NetworkSettings& settings);
  shared_types::NetworkSettings load() const;
  // A copy of the settings when the throttle is enabled, else nothing. The lock is held only
  // for the copy.
  std::optional<shared_types::NetworkSettings> current() const;

 private:
  mutable std::shared_mutex mutex_;
  shared_types::NetworkSettings settings_;
  // settings_.enabled, readable without the lock.
  std::atomic<bool> enabled_{false};
};

// The loss generator's seed: nanoseconds since the Unix epoch with the lowest bit set, or a fixed
// odd constant for a clock that reads before the epoch. Never zero.
std::uint64_t throttle_seed(common::Timestamp now);

// The packet-loss roll: xorshift64 (13, 7, 17) scaled to [0, 100].
class LossRoll {
 public:
  explicit LossRoll(std::uint64_t seed) : state_(seed) {}

  // Whether the next chunk counts as lost. A loss of 0 or less never consumes a generator step.
  bool lost(float percent);
  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

// The pause after moving `bytes` at `bandwidth_kbps`: max(1, bytes * 8 / kbps) milliseconds.
std::chrono::milliseconds bandwidth_pause(std::size_t bytes, std::uint32_t bandwidth_kbps);
// The extra pause of a lost chunk: max(50 ms, 2 * latency).
std::chrono::milliseconds lost_chunk_pause(std::uint32_t latency_ms);

// Wraps a client stream so that every byte read from and written to the client passes the
// throttle: latency before the first chunk of each direction, a bandwidth pause after every chunk
// (delaying the next call in that direction) and the simulated loss. Reads and writes keep
// independent pauses. All time comes from the injected clock.
//
// The clock outlives the stream. A read and a write may be in flight at once, but both must run
// on one strand: the loss generator is shared by the two directions.
template <typename Stream>
class ThrottledStream {
 public:
  using executor_type = typename Stream::executor_type;

  ThrottledStream(Stream stream, std::shared_ptr<const SharedThrottle> throttle,
                  common::Clock& clock, std::uint64_t seed)
      : stream_(std::move(stream)), throttle_(std::move(throttle)), clock_(&clock), loss_(seed) {}

  executor_type get_executor() { return stream_.get_executor(); }
  Stream& next_layer() { return stream_; }
  const Stream& next_layer() const { return stream_; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    if (passes_straight(read_)) return stream_.async_read_some(buffers, std::forward<Token>(token));
    return start(
        read_,
        [buffers](Stream& stream) {
          return stream.async_read_some(buffers, boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        std::forward<Token>(token));
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    if (passes_straight(write_)) {
      return stream_.async_write_some(buffers, std::forward<Token>(token));
    }
    return start(
        write_,
        [buffers](Stream& stream) {
          return stream.async_write_some(buffers,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        std::forward<Token>(token));
  }

  // No pause is pending in either direction and the throttle is off: bytes may go around the
  // stream for now.
  bool unthrottled() const { return passes_straight(read_) && passes_straight(write_); }

  // The stream has nothing buffered: flushing only waits out the write pause.
  boost::asio::awaitable<void> async_flush() { co_await wait_pause(write_); }

  // Waits out the write pause, then shuts down the sending side. "Not connected" counts as done.
  boost::asio::awaitable<boost::system::error_code> async_shutdown() {
    co_await wait_pause(write_);
    boost::system::error_code error;
    stream_.shutdown(boost::asio::socket_base::shutdown_send, error);
    if (error == boost::asio::error::not_connected) error = {};
    co_return error;
  }

 private:
  using Result = std::tuple<boost::system::error_code, std::size_t>;

  struct Direction {
    std::optional<std::chrono::steady_clock::time_point> resume_at;
    bool started = false;
  };

  // No pause pending and the throttle off: nothing to time.
  bool passes_straight(const Direction& direction) const {
    return !direction.resume_at && !throttle_->current();
  }

  template <typename Operation, typename Token>
  auto start(Direction& direction, Operation operation, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, &direction](auto handler, Operation op) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto handler_executor = boost::asio::get_associated_executor(handler, get_executor());
          boost::asio::co_spawn(get_executor(), throttled(direction, std::move(op)),
                                boost::asio::bind_cancellation_slot(
                                    slot, [handler = std::move(handler), handler_executor](
                                              std::exception_ptr failure, Result result) mutable {
                                      auto [error, bytes] = result;
                                      if (failure) {
                                        bytes = 0;
                                        error = boost::asio::error::operation_aborted;
                                        try {
                                          std::rethrow_exception(failure);
                                        } catch (const boost::system::system_error& e) {
                                          error = e.code();
                                        }
                                      }
                                      boost::asio::dispatch(
                                          handler_executor,
                                          boost::asio::append(std::move(handler), error, bytes));
                                    }));
        },
        token, std::move(operation));
  }

  template <typename Operation>
  boost::asio::awaitable<Result> throttled(Direction& direction, Operation operation) {
    co_await wait_pause(direction);
    if (!direction.started) {
      if (const auto params = throttle_->current()) {
        direction.started = true;
        auto pause = std::chrono::milliseconds(params->latency_ms);
        if (loss_.lost(params->packet_loss_percent)) pause += lost_chunk_pause(params->latency_ms);
        if (pause.count() != 0) {
          direction.resume_at = clock_->steady_now() + pause;
          co_await wait_pause(direction);
        }
      }
    }
    auto result = co_await operation(stream_);
    const auto bytes = std::get<1>(result);
    if (bytes > 0) {
      if (const auto params = throttle_->current()) {
        auto pause = bandwidth_pause(bytes, params->bandwidth_kbps);
        if (loss_.lost(params->packet_loss_percent)) pause += lost_chunk_pause(params->latency_ms);
        direction.resume_at = clock_->steady_now() + pause;
      }
    }
    co_return result;
  }

  boost::asio::awaitable<void> wait_pause(Direction& direction) {
    if (!direction.resume_at) co_return;
    const auto remaining = *direction.resume_at - clock_->steady_now();
    if (remaining.count() > 0) co_await clock_->sleep_for(remaining);
    // A cancelled sleep returns early and leaves the pause for the next call.
    if (clock_->steady_now() >= *direction.resume_at) direction.resume_at.reset();
  }

  Stream stream_;
  std::shared_ptr<const SharedThrottle> throttle_;
  common::Clock* clock_;
  LossRoll loss_;
  Direction read_;
  Direction write_;
};

}  // namespace tamberlow::proxy_core
