#pragma once

// The Android transparent relays as capture stop and exit see them.

#include <boost/asio/awaitable.hpp>

#include "tamberlow/common/async_mutex.hpp"

namespace tamberlow::platform {

// The Android transparent relays; none run until capture starts one.
class AndroidBridge {
 public:
  virtual ~AndroidBridge();
  // Takes the running relays out under the bridge's lock and stops them; nothing when none run.
  virtual boost::asio::awaitable<void> stop();

 protected:
  common::AsyncMutex relays_lock_;
};

}  // namespace tamberlow::platform
