#pragma once

// A blocking mutex around a value that remembers a holder that left by an exception: the value
// may be half-changed then, so every later access is refused instead of seeing it.

#include <exception>
#include <expected>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tamberlow::common {

struct Poisoned {};

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Runs `fn` on the value under the lock and returns what it returns, or Poisoned without
  // running it. An exception out of `fn` poisons the mutex for good and goes on to the caller.
  template <class F>
  auto with(F&& fn) -> std::expected<std::invoke_result_t<F, T&>, Poisoned> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(Poisoned{});
    struct Mark {
      bool& poisoned;
      int exceptions = std::uncaught_exceptions();
      ~Mark() {
        if (std::uncaught_exceptions() > exceptions) poisoned = true;
      }
    } mark{poisoned_};
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::forward<F>(fn)(value_);
      return {};
    } else {
      return std::forward<F>(fn)(value_);
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tamberlow::common
