#pragma once

#include <atomic>
#include <cstddef>

namespace tamberlow::interceptor {

enum class InterceptorDecision { Allow, Block };

// The interceptor shared by the application and the engine. Holding requests arrives with the
// interceptor commands; until then it is disabled and holds nothing.
class InterceptorBroker {
 public:
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // Answers every held request with `decision`; returns how many there were.
  std::size_t release_all(InterceptorDecision decision);

 private:
  std::atomic<bool> enabled_{false};
};

}  // namespace tamberlow::interceptor
