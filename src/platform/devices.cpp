#include "tamberlow/platform/devices.hpp"

namespace tamberlow::platform {

AndroidBridge::~AndroidBridge() = default;

boost::asio::awaitable<void> AndroidBridge::stop() {
  common::AsyncMutex::Lock held = co_await relays_lock_.acquire();
}

}  // namespace tamberlow::platform
