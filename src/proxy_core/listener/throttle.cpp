#include "tamberlow/proxy_core/throttle.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

namespace tamberlow::proxy_core {

void SharedThrottle::store(const shared_types::NetworkSettings& settings) {
  std::unique_lock lock(mutex_);
  settings_ = settings;
  enabled_.store(settings.enabled, std::memory_order_release);
}

shared_types::NetworkSettings SharedThrottle::load() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

std::optional<shared_types::NetworkSettings> SharedThrottle::current() const {
  // Asked at every read and write of every connection: while off, no loop touches the lock.
  if (!enabled_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lock(mutex_);
  if (!settings_.enabled) return std::nullopt;
  return settings_;
}

std::uint64_t throttle_seed(common::Timestamp now) {
  const auto nanos = now.time_since_epoch().count();
  if (nanos < 0) return 0x9E3779B97F4A7C15ULL;
  return static_cast<std::uint64_t>(nanos) | 1;
}

bool LossRoll::lost(float percent) {
  // Also false for NaN.
  if (!(percent > 0.0f)) return false;
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  const double roll = static_cast<double>(state_ >> 11) / 9007199254740991.0 * 100.0;
  return roll < static_cast<double>(percent);
}

std::chrono::milliseconds bandwidth_pause(std::size_t bytes, std::uint32_t bandwidth_kbps) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t n = bytes;
  const std::uint64_t bits = n > kMax / 8 ? kMax : n * 8;
  // Validated settings never hold 0; read it as the slowest rate rather than divide by zero.
  const std::uint64_t ms = bits / std::max<std::uint64_t>(bandwidth_kbps, 1);
  const auto capped =
      std::min<std::uint64_t>(ms, std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(std::max<std::uint64_t>(1, capped));
}

std::chrono::milliseconds lost_chunk_pause(std::uint32_t latency_ms) {
  return std::chrono::milliseconds(
      std::max<std::uint64_t>(50, 2 * static_cast<std::uint64_t>(latency_ms)));
}

}  // namespace tamberlow::proxy_core
