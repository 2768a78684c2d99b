#pragma once

// The update found by the last check, waiting to be installed, and the updater's configuration
// fixed at start-up. Registered before the window exists, kept for the life of the process.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tamberlow/common/poison_mutex.hpp"
#include "tamberlow/updater/updater.hpp"

namespace tamberlow::desktop {

struct PendingUpdate {
  explicit PendingUpdate(updater::UpdaterSettings updater_settings)
      : settings(std::move(updater_settings)) {}

  // The updater of one command, built from `settings` and kept here while its caller holds it;
  // once stop() has run it is stopped before it is handed out.
  std::expected<std::shared_ptr<const updater::Updater>, std::string> build_updater();
  // Stops every updater still held (see updater::Updater::stop) and those built later: called
  // before the loops the update commands run on go.
  void stop();

  // The endpoint, key, running version and executable path the update commands build their
  // updater from.
  const updater::UpdaterSettings settings;
  // Held only while it is read or written, never across the network.
  common::PoisonMutex<std::optional<updater::UpdateRecord>> slot;

 private:
  std::mutex updaters_mutex_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<const updater::Updater>> updaters_;
};

}  // namespace tamberlow::desktop
