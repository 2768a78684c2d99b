#pragma once

// The update found by the last check, waiting to be installed, and the updater's configuration
// fixed at start-up. Registered before the window exists, kept for the life of the process.

#include <optional>
#include <utility>

#include "tamberlow/common/poison_mutex.hpp"
#include "tamberlow/updater/updater.hpp"

namespace tamberlow::desktop {

struct PendingUpdate {
  explicit PendingUpdate(updater::UpdaterSettings updater_settings)
      : settings(std::move(updater_settings)) {}

  // The endpoint, key, running version and executable path the update commands build their
  // updater from.
  const updater::UpdaterSettings settings;
  // Held only while it is read or written, never across the network.
  common::PoisonMutex<std::optional<updater::UpdateRecord>> slot;
};

}  // namespace tamberlow::desktop
