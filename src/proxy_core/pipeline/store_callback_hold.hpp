#pragma once

#include <memory>

#include "tamberlow/proxy_core/capture.hpp"

namespace tamberlow::proxy_core {

// What a store callback holds for the loops, on a store thread. Members go in reverse order (a
// lambda's captures have none), so the recording count goes last: shutdown destroys the loops once
// it falls to zero, and the backlog entry (which opens its waiters' gates) and the gate touch their
// loop's channel service as they go.
struct StoreCallbackHold {
  std::shared_ptr<void> task;
  std::shared_ptr<void> backlog;
  std::shared_ptr<RowGate> gate;
};

}  // namespace tamberlow::proxy_core
